/*
 * Publishes a running transfer's progress and periodically records how much of it is on disk. The
 * ticker loop sleeps on the shared TickerSignal, samples the run's byte counter, derives a speed
 * from recent samples, stores it in the job's cells and emits an event. On some ticks it also has
 * the checkpoint written from the chunk counters. stop_ticker ends the loop through the same
 * signal, whose mutex orders the stop against publishing.
 */
#include "models/download_ticker.hpp"

#include "core/io_ports.hpp"
#include "core/logging.hpp"
#include "models/part_manifest.hpp"

#include <chrono>
#include <deque>

namespace palisor::models {
namespace {

constexpr auto kTick = std::chrono::milliseconds(500);

// Waits one tick of the clock; false once the ticker is stopped, at once rather than at the tick.
bool wait_for_tick(const std::shared_ptr<TickerSignal>& signal, clock::Clock& clock) {
  // Shared with the timer's callback, which may still run after this function has returned.
  auto due = std::make_shared<bool>(false);  // under signal->mutex
  auto timer = clock.call_after(kTick, [signal, due] {
    std::lock_guard lock(signal->mutex);
    *due = true;
    signal->changed.notify_all();
  });
  std::unique_lock lock(signal->mutex);
  // The predicate catches a tick or stop that came before the wait began, and ignores spurious
  // wake-ups. If both have happened, the stop wins.
  signal->changed.wait(lock, [&] { return *due || signal->stopped; });
  const bool go_on = !signal->stopped;
  // Unlocked before the timer is cancelled, because its callback takes the same mutex.
  lock.unlock();
  timer.cancel();
  return go_on;
}

}  // namespace

void TransferCells::stop_ticker() {
  std::lock_guard lock(ticker_signal->mutex);
  ticker_signal->stopped = true;
  ticker_signal->changed.notify_all();
}

std::vector<std::uint64_t> TransferCells::written_counts() const {
  std::vector<std::uint64_t> counts;
  for (const auto& counter : chunk_written) counts.push_back(counter.load());
  return counts;
}

void emit_download_progress(const AppHandle& app, const DownloadProgress& progress) {
  app.emit(std::string(kDownloadProgressEvent), download_progress_json(progress));
}

void emit_download_status(const AppHandle& app, const DownloadStatus& status) {
  OrderedJson payload = OrderedJson::object();
  payload["name"] = status.name;
  payload["status"] = status.status;
  payload["bytes_completed"] = status.bytes_completed;
  app.emit(std::string(kDownloadStatusEvent), payload);
}

std::expected<void, std::string> write_part_checkpoint(TransferCells& cells, std::uint64_t total,
                                                       const std::filesystem::path& checkpoint, fs::FsOps& files) {
  // The counters must be read before the flush. Chunks may keep writing meanwhile, and counts
  // taken afterwards could name bytes that the flush did not cover.
  const PartManifest manifest{total, cells.written_counts()};
  // A failed flush leaves the previous checkpoint in place, as no new one is written.
  if (auto synced = files.sync_file(cells.part_file); !synced)
    return std::unexpected("Failed to sync part file: " + os_error_text(synced.error()));
  return write_part_manifest(manifest, checkpoint, files);
}

double mebibytes_per_second(std::uint64_t bytes, double seconds) {
  // Keeps a zero span from dividing by zero. For example, 10485760 bytes in 2 seconds give 5.0.
  if (seconds <= 0) return 0.0;
  return static_cast<double>(bytes) / 1024.0 / 1024.0 / seconds;
}

void run_download_ticker(const TickerJob& job, TransferCells& cells, const std::atomic<std::uint64_t>& run_downloaded,
                         clock::Clock& clock, fs::FsOps& files) {
  struct Sample {
    clock::SteadyTime at;
    std::uint64_t bytes;
  };
  // A sliding window of samples, oldest first. Those more than 5 seconds old are dropped, but the
  // newest stays, so front() is valid below.
  std::deque<Sample> samples;
  std::uint32_t ticks = 0;
  const auto signal = cells.ticker_signal;
  while (wait_for_tick(signal, clock)) {
    const std::uint64_t bytes = run_downloaded.load();
    const auto now = clock.now_steady();
    samples.push_back({now, bytes});
    while (samples.size() > 1 && now - samples.front().at > std::chrono::seconds(5)) samples.pop_front();
    // On the first tick the only sample is the current one, so the span is 0 and the speed is 0.
    // Later, 50 MiB gained over 5 seconds gives 10.
    const double span = std::chrono::duration<double>(now - samples.front().at).count();
    // A counter that has fallen since the oldest sample counts as no gain; the unsigned
    // subtraction would otherwise wrap to a huge speed.
    const std::uint64_t gained = bytes > samples.front().bytes ? bytes - samples.front().bytes : 0;
    const double speed = mebibytes_per_second(gained, span);
    {
      // Under the signal's lock: nothing is published once the stop has returned.
      std::lock_guard lock(signal->mutex);
      // Checked again because the stop may have come after the wait ended, while the sample was
      // being computed.
      if (signal->stopped) break;
      job.downloaded_cell->store(bytes);
      job.speed_cell->store(static_cast<float>(speed));
      emit_download_progress(job.app, DownloadProgress{job.name, bytes, job.total,
                                                       job.total == 0 ? 0.0
                                                                      : static_cast<double>(bytes) /
                                                                            static_cast<double>(job.total) * 100.0,
                                                       speed, false});
    }
    // Ten ticks of 500 ms make the 5 second interval, so changing kTick changes it too. The write
    // runs outside the signal's lock, so stop_ticker need not wait for the disk.
    if (++ticks % 10 == 0) {
      if (auto written = write_part_checkpoint(cells, job.total, job.checkpoint, files); !written)
        logging::warn("palisor_lib::model_manager", "[model download] checkpoint failed: {}", written.error());
    }
  }
}

}  // namespace palisor::models

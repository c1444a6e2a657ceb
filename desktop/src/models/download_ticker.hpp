// The progress of a running model download: the "download-progress" and "download-status"
// events, the checkpoint that makes the partial file durable before it names its bytes, and the
// ticker that publishes progress every 500 ms of the clock and writes a checkpoint every 5 s; its
// stop wakes it at once. Any thread.
#pragma once

#include "core/app_handle.hpp"
#include "models/download_progress.hpp"
#include "platform/clock/clock.hpp"
#include "platform/fs/fs_ops.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace palisor::models {

inline constexpr std::string_view kDownloadProgressEvent = "download-progress";
inline constexpr std::string_view kDownloadStatusEvent = "download-status";

void emit_download_progress(const AppHandle& app, const DownloadProgress& progress);

// The "download-status" payload: {"name","status","bytes_completed"}.
struct DownloadStatus {
  std::string name;
  std::string status;  // starting, resuming, cancelled, verifying, complete
  std::uint64_t bytes_completed = 0;
};
void emit_download_status(const AppHandle& app, const DownloadStatus& status);

// What wakes the ticker: the clock's tick, or its stop. Shared with the tick's timer, which may
// fire after the ticker has gone.
struct TickerSignal {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;  // under mutex
};

// The state one transfer's chunk tasks, ticker and checkpoint writer share.
struct TransferCells {
  explicit TransferCells(const std::vector<std::uint64_t>& written) : chunk_written(written.size()) {
    for (std::size_t i = 0; i < written.size(); ++i) chunk_written[i].store(written[i]);
  }
  // Ends the ticker: its wait ends at once, and once this returns it publishes nothing more (a
  // checkpoint it is writing still finishes).
  void stop_ticker();
  // The chunk counters, read one by one.
  std::vector<std::uint64_t> written_counts() const;

  std::vector<std::atomic<std::uint64_t>> chunk_written;  // bytes of each chunk in the file
  std::shared_ptr<TickerSignal> ticker_signal = std::make_shared<TickerSignal>();
  fs::File part_file;
};

// Snapshots the counters, flushes the partial file, then writes the checkpoint of that snapshot.
// "Failed to sync part file: {}" or the checkpoint's error.
std::expected<void, std::string> write_part_checkpoint(TransferCells& cells, std::uint64_t total,
                                                       const std::filesystem::path& checkpoint, fs::FsOps& files);

// What the ticker publishes into and where it writes checkpoints.
struct TickerJob {
  AppHandle app;
  std::string name;
  std::uint64_t total = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> downloaded_cell;
  std::shared_ptr<AtomicF32> speed_cell;
  std::filesystem::path checkpoint;
};

// Runs until cells.stop_ticker(): every 500 ms of the clock samples run_downloaded, publishes it
// with the speed over the last 5 s, and every 10th tick writes a checkpoint (a failure is logged).
void run_download_ticker(const TickerJob& job, TransferCells& cells, const std::atomic<std::uint64_t>& run_downloaded,
                         clock::Clock& clock, fs::FsOps& files);

// The speed in MiB/s of `bytes` over `seconds` (0 when no time passed).
double mebibytes_per_second(std::uint64_t bytes, double seconds);

}  // namespace palisor::models

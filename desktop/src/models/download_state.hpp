// DownloadState: the program's one model-download state, registered at start-up with no download
// running. Each cell is a shared object of its own, so a task (a chunk transfer, the progress
// ticker) can hold one cell without the rest. Every cell is safe from any thread; readers see
// each cell's old or new value, with no consistency between cells.
#pragma once

#include "core/poisonable.hpp"
#include "core/turn_queue.hpp"
#include "models/file_claims.hpp"

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace palisor::models {

// A 32-bit float kept as its bits in an atomic unsigned 32-bit integer.
class AtomicF32 {
 public:
  explicit AtomicF32(float value = 0.0f) : bits_(std::bit_cast<std::uint32_t>(value)) {}
  float load() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }
  void store(float value) { bits_.store(std::bit_cast<std::uint32_t>(value), std::memory_order_relaxed); }

 private:
  std::atomic<std::uint32_t> bits_;
};

struct DownloadState {
  static constexpr std::string_view state_name = "DownloadState";

  // Set when the user cancels, cleared when a download starts.
  std::shared_ptr<Poisonable<bool>> cancel_requested = std::make_shared<Poisonable<bool>>(false);
  // Bytes of the current file received so far, as last published.
  std::shared_ptr<std::atomic<std::uint64_t>> downloaded_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Size of the file being downloaded; 0 until its transfer is about to start.
  std::shared_ptr<std::atomic<std::uint64_t>> total_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The name the download runs under.
  std::shared_ptr<Poisonable<std::optional<std::string>>> active_name =
      std::make_shared<Poisonable<std::optional<std::string>>>();
  // Last published speed, in mebibytes per second.
  std::shared_ptr<AtomicF32> speed_mbps = std::make_shared<AtomicF32>(0.0f);
  // True while the integrity check and the move into place run.
  std::shared_ptr<std::atomic<bool>> verifying = std::make_shared<std::atomic<bool>>(false);
  // Held by a model download for its whole run: one download at a time.
  const std::shared_ptr<TurnQueue> download_lock = TurnQueue::make();
  // Every cancel adds 1.
  std::shared_ptr<std::atomic<std::uint64_t>> cancel_epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Held while a cancelled or failed transfer flushes its partial file and writes its last
  // checkpoint, after the download has answered; the next download waits for it before it reads
  // the checkpoint.
  const std::shared_ptr<TurnQueue> checkpoint_lock = TurnQueue::make();
  // The model files whose partial files a download uses (until its last checkpoint) or a
  // deletion removes.
  std::shared_ptr<FileClaims> file_claims = std::make_shared<FileClaims>();

  // Refuses every download queued now for download_lock or for the checkpoint before it (a
  // cancel ends them all; the program's stop closes both queues).
  void refuse_queued() const;
};

// The cancel flag; false when its lock is poisoned.
bool is_cancel_requested(Poisonable<bool>& cancel_requested);

// While it lives, the program's stop sets the flag as a cancel does (at once when the stop came
// first), so a download that clears its flag and then ties it to the stop cannot miss a stop
// asked before or meanwhile. Any thread; the stop's callback only takes the flag's lock.
class CancelOnStop {
 public:
  CancelOnStop(std::stop_token stop, std::shared_ptr<Poisonable<bool>> flag);
  CancelOnStop(const CancelOnStop&) = delete;
  CancelOnStop& operator=(const CancelOnStop&) = delete;

 private:
  struct SetFlag {
    std::shared_ptr<Poisonable<bool>> flag;
    void operator()() const;
  };
  std::stop_callback<SetFlag> callback_;
};

}  // namespace palisor::models

// The floor under which a download counts as stalled: fewer bytes than `bytes_per_second` on
// average over the last `window` (as shipped: under 1 KiB/s for 30 s). A download loop feeds a
// StallWatch each piece it receives and asks it after every wait slice, with its own clock's
// readings; a server that trickles a byte now and then fails the floor as surely as a silent one.
// A watch belongs to the one thread that drives its transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace palisor::http_client {

struct StallFloor {
  std::uint64_t bytes_per_second = 1024;
  std::chrono::milliseconds window{30000};

  // The bytes one window must bring.
  std::uint64_t window_bytes() const;
};

inline constexpr StallFloor kStallFloor{};

// The floor as a reader sees it: "under 1 KiB/s for 30s".
std::string stall_reading(const StallFloor& floor);

class StallWatch {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // Watches from `start` (the request's start, or the body's): nothing stalls before one whole
  // window has passed.
  StallWatch(const StallFloor& floor, Time start);

  void received(std::uint64_t bytes, Time now);
  // Whether the last window brought fewer bytes than the floor asks for.
  bool stalled(Time now);
  // Whether any byte has come since the start.
  bool heard() const { return heard_; }

 private:
  void advance(Time now);

  StallFloor floor_;
  Time start_;
  std::chrono::steady_clock::duration width_;
  // The window in tenths, plus the tenth under way: what they hold is the bytes of at least the
  // last whole window, so a flow that keeps to the floor is never flagged.
  std::vector<std::uint64_t> slots_;
  std::int64_t current_ = 0;
  bool heard_ = false;
};

}  // namespace palisor::http_client

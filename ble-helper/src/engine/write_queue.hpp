// The engine's ordered queue of phone-bound writes: first in, first out, with one coalesced
// state slot that sits behind every queued write and that a newer state update replaces, and at
// most one write outstanding. Each write gets an id when it is queued; the id travels with its
// hand-over, so an outcome is only credited to the write it belongs to. Engine task only.
#pragma once

#include "engine/messages.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace palisor::ble_helper::engine {

// The state text that ends a session on the phone.
inline constexpr std::string_view kSessionEndedState = R"({"v":2,"state":"ended"})";

class WriteQueue {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // Moves a coalesced state to the tail first, then appends the write.
  void push(WriteTarget target, Bytes bytes);
  // Replaces the coalesced state; queues nothing.
  void replace_latest_state(Bytes bytes);
  // Drops the coalesced state unwritten, then appends the manifest.
  void queue_manifest(Bytes bytes);
  // Drops the coalesced state unwritten, then appends the session-ended state.
  void queue_session_ended();
  // When `clear`: forgets every queued write, the coalesced state and the outstanding one.
  void clear(bool clear);

  // The write to hand over now, or nothing while one is outstanding or nothing waits. The
  // chosen write stays the outstanding one until finish() or clear(); call mark_handed_over()
  // once the link took it.
  std::optional<WriteRequest> next();
  void mark_handed_over() { handed_over_ = true; }
  // The link went away before the outcome came: the outstanding write goes to the next link.
  void link_lost() { handed_over_ = false; }
  // Ends the outstanding write when `write_id` is its id; false (nothing changed) otherwise.
  bool finish(std::uint64_t write_id);

  bool handed_over() const { return handed_over_; }
  // Whether anything is outstanding, queued or coalesced.
  bool pending() const { return in_flight_.has_value() || !queue_.empty() || latest_state_.has_value(); }

 private:
  void flush_latest();

  std::deque<WriteRequest> queue_;
  std::optional<Bytes> latest_state_;
  std::optional<WriteRequest> in_flight_;
  bool handed_over_ = false;
  std::uint64_t last_id_ = 0;
};

}  // namespace palisor::ble_helper::engine

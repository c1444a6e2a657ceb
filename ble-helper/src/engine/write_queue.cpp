/*
 * Numbers phone-bound writes and releases them one at a time. A write moves from the queue, or
 * else from the coalesced slot, to the outstanding place and stays there, even across a lost link,
 * until finish() or clear().
 */
#include "engine/write_queue.hpp"

namespace palisor::ble_helper::engine {

void WriteQueue::flush_latest() {
  if (!latest_state_) return;
  queue_.push_back(WriteRequest{++last_id_, std::move(*latest_state_), WriteTarget::StateIn});
  latest_state_.reset();
}

void WriteQueue::push(WriteTarget target, Bytes bytes) {
  // With state S waiting, push(A) gives S id 1 and A id 2, so the phone gets the older state
  // before A.
  flush_latest();
  queue_.push_back(WriteRequest{++last_id_, std::move(bytes), target});
}

void WriteQueue::replace_latest_state(Bytes bytes) { latest_state_ = std::move(bytes); }

void WriteQueue::queue_manifest(Bytes bytes) {
  latest_state_.reset();
  queue_.push_back(WriteRequest{++last_id_, std::move(bytes), WriteTarget::ManifestIn});
}

void WriteQueue::queue_session_ended() {
  latest_state_.reset();
  queue_.push_back(WriteRequest{++last_id_, Bytes(kSessionEndedState.begin(), kSessionEndedState.end()),
                                WriteTarget::StateIn});
}

void WriteQueue::clear(bool clear) {
  if (!clear) return;
  queue_.clear();
  latest_state_.reset();
  // last_id_ keeps counting, so a late outcome of a write forgotten here cannot match a newer
  // write's id.
  in_flight_.reset();
  handed_over_ = false;
}

std::optional<WriteRequest> WriteQueue::next() {
  if (handed_over_) return std::nullopt;
  if (!in_flight_) {
    if (!queue_.empty()) {
      in_flight_ = std::move(queue_.front());
      queue_.pop_front();
    } else if (latest_state_) {
      in_flight_ = WriteRequest{++last_id_, std::move(*latest_state_), WriteTarget::StateIn};
      latest_state_.reset();
    } else {
      return std::nullopt;
    }
  }
  // A copy: until mark_handed_over() or finish(), repeated calls answer the same write under the
  // same id.
  return *in_flight_;
}

bool WriteQueue::finish(std::uint64_t write_id) {
  if (!in_flight_ || !handed_over_ || in_flight_->write_id != write_id) return false;
  in_flight_.reset();
  handed_over_ = false;
  return true;
}

}  // namespace palisor::ble_helper::engine

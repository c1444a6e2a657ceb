// The per-link receive state of the data plane: reassembles one PLDP transfer at a time from the
// data_out frames, answers each with a DataControl reply (plain progress acknowledgements
// coalesced: the newest one kept and every 8th written), holds a few frames that came early
// until the one before them arrives, holds the completed transfer to answer
// its retransmits and its settle, and releases the delivery (audio, bundle chunk or abort) once
// the terminal reply is written or the settle arrives. The control write and the event sends
// are the caller's: each step answers the events to send and the reply to write, in that order.
// One task only.
#pragma once

#include "link/bundle_frames.hpp"
#include "link/pldp.hpp"
#include "wire/emit.hpp"

#include "platform/clock/clock.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace palisor::ble_helper::link {

inline constexpr std::uint64_t kAudioTransferLimit = 1048576;
inline constexpr std::uint64_t kBundleTransferLimit = kBundleHeaderBytes + kBundlePayloadLimit;
inline constexpr std::uint64_t kAcksPerWrite = 8;
// A phone's notifications can reach us out of its order: bluetoothd spreads them over its ATT
// bearers (EATT) and hands them on as it reads each bearer. A frame past the receive's position
// is held, at most kEarlyFrames of them, until the missing one arrives (a transfer's first frame
// too); the gap is nacked when the hold is full or the missing frame has not come within kGapWait.
inline constexpr std::size_t kEarlyFrames = 8;
inline constexpr clock::Duration kGapWait = std::chrono::milliseconds(250);

// What the caller does next: send the events in order, then write the reply (if any).
struct ReceiveStep {
  std::vector<wire::Emit> events;
  std::optional<std::vector<std::uint8_t>> write;
};

// The outcome of a control write: events to send, or the error that ends the session loop.
struct WrittenStep {
  std::vector<wire::Emit> events;
  std::optional<std::string> fatal;
};

// The transfer deadline the session loop owns; an armed deadline is never moved.
class TransferDeadline {
 public:
  // No timeout disarms; a timeout arms at now plus it unless armed already.
  void arm(const clock::Clock& clock, std::optional<clock::Duration> timeout);
  void disarm() { at_.reset(); }
  bool armed() const { return at_.has_value(); }
  std::optional<clock::SteadyTime> at() const { return at_; }
  bool passed(const clock::Clock& clock) const { return at_ && clock.now_steady() >= *at_; }

 private:
  std::optional<clock::SteadyTime> at_;
};

class DataPlaneReceiver {
 public:
  explicit DataPlaneReceiver(const clock::Clock& clock) : clock_(clock) {}

  // One data_out value of the current registration.
  ReceiveStep on_frame(std::span<const std::uint8_t> value);
  // When the data_out queue is empty: the deferred acknowledgement to write, if any.
  std::optional<std::vector<std::uint8_t>> flush();
  // The outcome of the control write the last step asked for (an error text, or none).
  WrittenStep on_control_written(const std::optional<std::string>& error);
  // The transfer deadline passed: the events of the timed-out transfer; everything is reset.
  std::vector<wire::Emit> expire();
  // A new value of the link's expectation channel; `gatt` whether the link's data plane is GATT.
  std::vector<wire::Emit> apply_expectation(const engine::TransferExpectation& value, bool gatt);
  void reset();
  // When the gap before the held early frames is due to be nacked; none without a gap.
  std::optional<clock::SteadyTime> gap_due() const;
  // The gap's wait is over: the nack to write (the early frames dropped; the phone sends them
  // again from the nacked offset), or none when there is no gap or a control write is under way.
  std::optional<std::vector<std::uint8_t>> nack_gap();

  std::optional<clock::Duration> timeout() const { return timeout_; }
  bool control_in_flight() const { return in_flight_; }

 private:
  struct Early {
    std::vector<std::uint8_t> payload;
    bool final = false;
  };
  struct Active {
    TransferId transfer_id{};
    std::uint8_t stream_kind = 0;
    std::uint64_t total_len = 0;
    std::uint64_t next_offset = 0;
    std::vector<std::uint8_t> buffer;
    clock::SteadyTime started_at{};
    bool complete = false;
    std::map<std::uint64_t, Early> early;       // by offset, every one past next_offset
    std::optional<clock::SteadyTime> gap_since;  // set while early frames are held
  };
  struct Held {
    TransferId transfer_id{};
    std::uint8_t stream_kind = 0;
    std::uint64_t total_len = 0;
    bool matches(const DataFrame& frame) const {
      return frame.transfer_id == transfer_id && frame.stream_kind == stream_kind && frame.total_len == total_len;
    }
  };
  struct HeldDelivery {
    wire::TransferDelivery delivery;
    std::optional<std::uint64_t> gatt_ms;
  };
  // What applying one frame gives; a delivery it produced waits in produced_ (kept out of this
  // per-frame value, which is then small and cheap to make).
  struct Applied {
    std::optional<DataControl> reply;  // none: the frame was refused and the receiver reset
    bool settled = false;
    std::vector<wire::Emit> events;  // sent before the reply
  };

  Applied apply(const DataFrame& frame);
  Applied apply_data(const DataFrame& frame);
  Applied append(const DataFrame& frame);
  Applied hold_early(const DataFrame& frame);
  void drop_early();
  void take_payload(std::span<const std::uint8_t> payload, bool final);
  Applied complete_active();
  std::optional<wire::Emit> release_delivery();
  ReceiveStep refuse(std::string reason);

  const clock::Clock& clock_;
  std::optional<ReceiveExpectation> expectation_;
  std::optional<ReceiveExpectation> snapshot_;
  std::optional<Active> active_;
  std::optional<Held> completed_;
  std::optional<std::uint64_t> last_gatt_ms_;
  std::optional<HeldDelivery> held_delivery_;
  std::optional<wire::TransferDelivery> produced_;  // by the frame being applied
  std::optional<DataControl> deferred_ack_;  // encoded only when written
  std::uint64_t deferred_count_ = 0;
  std::optional<clock::Duration> timeout_;
  bool in_flight_ = false;
  bool in_flight_is_settle_ = false;
};

}  // namespace palisor::ble_helper::link

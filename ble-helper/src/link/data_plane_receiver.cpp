/*
 * Turns each data frame into events and at most one encoded control reply. on_frame decodes the
 * frame and passes it through apply; payload goes on through apply_data and append to
 * complete_active, which leaves a delivery in produced_. on_frame moves that to held_delivery_,
 * and release_delivery lets it out on a successful write or a matching settle. A step that returns
 * a write sets in_flight_, and on_control_written has to follow before the next frame, or that
 * frame is refused and everything is reset. Completion consumes expectation_, while snapshot_
 * outlives it to rearm a bundle's next chunk and to name the bundle when a transfer expires.
 */
#include "link/data_plane_receiver.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace palisor::ble_helper::link {
namespace {

constexpr std::string_view kReceiveError = "GATT data-plane receive error: ";
constexpr std::string_view kTimedOut = "GATT data-plane transfer timed out";

wire::Emit error_event(std::string message) { return wire::Error{std::move(message)}; }

std::string_view delivery_kind(const wire::TransferDelivery& delivery) {
  return std::holds_alternative<wire::AudioDelivery>(delivery) ? "audio" : "bundle";
}

// A bundle chunk leaves snapshot_ in place, because the same member may send another chunk; audio
// and an abort clear it.
bool ends_expectation(const wire::TransferDelivery& delivery) {
  return !std::holds_alternative<wire::BundleChunkDelivery>(delivery);
}

DataControl ack(const TransferId& id, std::uint64_t offset) { return DataControl{DataControl::Kind::Ack, id, offset}; }
DataControl nack(const TransferId& id, std::uint64_t offset) { return DataControl{DataControl::Kind::Nack, id, offset}; }

}  // namespace

void TransferDeadline::arm(const clock::Clock& clock, std::optional<clock::Duration> timeout) {
  if (!timeout) {
    at_.reset();
  } else if (!at_) {
    // Armed at second 0 with 31 s, the deadline stays at second 31 when this is called again at
    // second 10, so steady progress does not extend a transfer.
    at_ = clock.now_steady() + *timeout;
  }
}

// produced_ needs no reset here: both places that set it also set a reply, so on_frame moves it
// out before it returns.
void DataPlaneReceiver::reset() {
  active_.reset();
  completed_.reset();
  expectation_.reset();
  snapshot_.reset();
  last_gatt_ms_.reset();
  held_delivery_.reset();
  timeout_.reset();
  deferred_ack_.reset();
  deferred_count_ = 0;
  in_flight_ = false;
  in_flight_is_settle_ = false;
}

// The expectation goes too. After a refusal a bundle frame is refused again until
// apply_expectation sets a new value, while an audio clip can start without one.
ReceiveStep DataPlaneReceiver::refuse(std::string reason) {
  ReceiveStep step;
  step.events.push_back(error_event(std::string(kReceiveError) + reason));
  reset();
  return step;
}

ReceiveStep DataPlaneReceiver::on_frame(std::span<const std::uint8_t> value) {
  if (in_flight_) return refuse("data-plane control write is still pending");
  auto frame = decode_data_frame(value);
  if (!frame) return refuse("invalid PLDP frame: " + frame.error());

  // Taken before apply, which may put another clip in active_; the comparison below then drops the
  // old clip's timeout so that the new one gets its own.
  const std::optional<TransferId> active_before =
      active_ ? std::optional<TransferId>(active_->transfer_id) : std::nullopt;
  Applied applied = apply(*frame);
  ReceiveStep step;
  step.events = std::move(applied.events);
  // No reply means either a refusal, with the receiver already reset, or an early frame that is
  // now held. In both cases there is nothing to write or to time.
  if (!applied.reply) return step;
  const DataControl& reply = *applied.reply;

  // Covers an audio clip that nobody announced: apply_data made its expectation just now, and the
  // snapshot is copied from it while the clip is still being received.
  if (!snapshot_) snapshot_ = expectation_;
  if (active_before && active_ && active_->transfer_id != *active_before) timeout_.reset();
  if (!timeout_ && reply.kind == DataControl::Kind::Ack && snapshot_) {
    // Counts 10240-byte blocks, a started one in full, without an addition that could overflow. A
    // total of 25000 gives 2 + 1 = 3 blocks and 33 s; 10240 gives 1 block and 31 s. Later acks of
    // the same transfer keep the first value.
    const std::uint64_t started_blocks = frame->total_len / 10240 + (frame->total_len % 10240 != 0 ? 1 : 0);
    timeout_ = std::chrono::seconds(30) + std::chrono::seconds(started_blocks);
  }
  const bool produced = produced_.has_value();
  if (produced_) {
    // An abort for an oversized bundle carries no time, since apply_data cleared last_gatt_ms_
    // before producing it.
    held_delivery_ = HeldDelivery{std::move(*produced_), last_gatt_ms_};
    produced_.reset();
  }
  // A delivery still held from an earlier frame means the write of its terminal reply failed. The
  // matching settle releases it without waiting for another write.
  if (applied.settled && held_delivery_) {
    if (auto event = release_delivery()) step.events.push_back(std::move(*event));
  }

  // The completed_ test makes the answer to a retransmit go out at once. That write, if it
  // succeeds, is the other way a held delivery is released.
  const bool plain_progress = reply.kind == DataControl::Kind::Ack && !produced && !frame->is_settle() && !completed_;
  if (plain_progress) {
    deferred_ack_ = reply;
    if (++deferred_count_ < kAcksPerWrite) return step;
  }
  // Cleared so that flush cannot later write an older position after this reply.
  deferred_ack_.reset();
  deferred_count_ = 0;
  in_flight_ = true;
  in_flight_is_settle_ = frame->is_settle();
  step.write = encode_data_control(reply);
  return step;
}

// Counts as a control write like any other: on_control_written must report its outcome before the
// next frame is handed in.
std::optional<std::vector<std::uint8_t>> DataPlaneReceiver::flush() {
  if (in_flight_ || !deferred_ack_) return std::nullopt;
  deferred_count_ = 0;
  in_flight_ = true;
  in_flight_is_settle_ = false;
  const DataControl reply = *deferred_ack_;
  deferred_ack_.reset();
  return encode_data_control(reply);
}

DataPlaneReceiver::Applied DataPlaneReceiver::apply(const DataFrame& frame) {
  Applied applied;
  // A receive started by a frame that came before its first holds nothing of its own yet: any
  // frame of another transfer finds no receive active, as if the early one had not come.
  if (active_ && active_->next_offset == 0 && !active_->early.empty() &&
      (frame.transfer_id != active_->transfer_id || frame.stream_kind != active_->stream_kind ||
       frame.total_len != active_->total_len)) {
    active_.reset();
  }
  if (frame.is_settle()) {
    // A settle counts only when id, stream kind and total length all equal those of the completed
    // transfer; otherwise it is nacked at 0.
    if (completed_ && completed_->matches(frame)) {
      applied.reply = DataControl{DataControl::Kind::Settled, completed_->transfer_id, completed_->total_len};
      applied.settled = true;
    } else {
      applied.reply = nack(frame.transfer_id, 0);
    }
    return applied;
  }
  // A probe carries no data to store and only asks where the receiver stands. With 4000 of 10000
  // bytes taken it gets a nack at 4000; after completion a matching probe gets an ack at 10000.
  // With a transfer active or completed, the reply names that transfer, even if the probe named
  // another.
  if (frame.is_probe()) {
    if (active_) {
      applied.reply = nack(active_->transfer_id, active_->next_offset);
    } else if (completed_) {
      applied.reply = completed_->matches(frame) ? ack(completed_->transfer_id, completed_->total_len)
                                                 : nack(completed_->transfer_id, completed_->total_len);
    } else {
      applied.reply = nack(frame.transfer_id, 0);
    }
    return applied;
  }
  return apply_data(frame);
}

DataPlaneReceiver::Applied DataPlaneReceiver::apply_data(const DataFrame& frame) {
  Applied applied;
  const bool audio = frame.stream_kind == kStreamAudio;
  if (completed_) {
    // The next clip replaces the completed one, from its first frame or from one that came before
    // it (held until the first arrives).
    const bool new_clip = frame.transfer_id != completed_->transfer_id && completed_->stream_kind == kStreamAudio && audio;
    // Frames of the completed transfer are acked again at its full length and not stored twice.
    // After a bundle chunk, frames of a different transfer are nacked until the settle's reply is
    // written and on_control_written clears completed_.
    if (!new_clip) {
      applied.reply = completed_->matches(frame) ? ack(completed_->transfer_id, completed_->total_len)
                                                 : nack(completed_->transfer_id, completed_->total_len);
      return applied;
    }
    completed_.reset();
  }
  // Only the first frame of another clip replaces an unfinished one; a later frame of that clip is
  // nacked below with the active clip's position. The expectation stays, as the unfinished clip
  // never consumed it.
  if (active_ && active_->stream_kind == kStreamAudio && audio && frame.transfer_id != active_->transfer_id &&
      frame.offset == 0) {
    active_.reset();
  }
  // Audio may start unannounced, a bundle may not: its token and member id come from the
  // expectation. refuse has already reset the receiver here, so only its events are passed on.
  if (!expectation_) {
    if (!audio || active_) {
      ReceiveStep refused = refuse("received PLDP frame without an expected transfer");
      applied.events = std::move(refused.events);
      return applied;
    }
    expectation_ = AudioExpectation{};
  }
  if (active_) {
    const bool same = frame.transfer_id == active_->transfer_id && frame.stream_kind == active_->stream_kind &&
                      frame.total_len == active_->total_len;
    if (!same) {
      applied.reply = nack(active_->transfer_id, active_->next_offset);
      return applied;
    }
    return append(frame);
  }
  const bool bundle_expected = std::holds_alternative<engine::BundleExpectation>(*expectation_);
  const std::uint8_t admitted = bundle_expected ? kStreamBundle : kStreamAudio;
  if (frame.stream_kind != admitted) {
    applied.reply = nack(frame.transfer_id, 0);
    return applied;
  }
  const std::uint64_t limit = bundle_expected ? kBundleTransferLimit : kAudioTransferLimit;
  // The limit itself is allowed: an audio total of 1048576 passes and 1048577 does not.
  if (frame.total_len > limit) {
    // Checked before anything is reserved for the transfer.
    const std::string text = fmt::format("{} transfer total {} exceeds {} byte limit", bundle_expected ? "bundle" : "audio",
                                         frame.total_len, limit);
    // Moved out before the resets, because the abort below still needs the token and member id.
    ReceiveExpectation expectation = std::move(*expectation_);
    active_.reset();
    completed_.reset();
    expectation_.reset();
    last_gatt_ms_.reset();
    applied.reply = nack(frame.transfer_id, 0);
    // The bundle's abort goes through produced_ and so waits until the nack is written, while the
    // audio error leaves with this step's events, ahead of the nack.
    if (auto* bundle = std::get_if<engine::BundleExpectation>(&expectation)) {
      produced_ = wire::BundleAbortDelivery{std::move(bundle->token), std::move(bundle->member_id), text};
    } else {
      applied.events.push_back(error_event(std::string(kReceiveError) + text));
    }
    return applied;
  }
  // A frame past offset 0 starts the receive too, held until the first one arrives (hold_early).
  Active started;
  started.transfer_id = frame.transfer_id;
  started.stream_kind = frame.stream_kind;
  started.total_len = frame.total_len;
  started.buffer.reserve(static_cast<std::size_t>(frame.total_len));
  // The reported duration runs from here, even when this frame is an early one and the first frame
  // is yet to come.
  started.started_at = clock_.now_steady();
  active_ = std::move(started);
  return append(frame);
}

DataPlaneReceiver::Applied DataPlaneReceiver::append(const DataFrame& frame) {
  Applied applied;
  Active& active = *active_;
  // A repeat of bytes already taken is dropped whole and answered with the current position: at
  // position 1000, a frame at 500 gets an ack at 1000.
  if (frame.offset < active.next_offset) {
    applied.reply = ack(active.transfer_id, active.next_offset);
    return applied;
  }
  if (frame.offset > active.next_offset) return hold_early(frame);
  take_payload(frame.payload, frame.is_final());
  // The frames that came early follow on from here as far as they reach.
  while (!active.complete && !active.early.empty() && active.early.begin()->first <= active.next_offset) {
    // With the position at 1500 and frames of 500 bytes held at 1500 and 2500, the first is taken
    // and moves the position to 2000; the second stays behind a new gap. A held frame that now
    // starts before the position is removed without being used.
    auto first = active.early.extract(active.early.begin());
    if (first.key() == active.next_offset) take_payload(first.mapped().payload, first.mapped().final);
  }
  if (active.early.empty() || active.complete) {
    active.early.clear();
    active.gap_since.reset();
  } else {
    active.gap_since = clock_.now_steady();  // a further gap, waited for afresh
  }
  if (!active.complete) {
    applied.reply = ack(active.transfer_id, active.next_offset);
    return applied;
  }
  return complete_active();
}

// A frame past the position: held without a reply, unless the hold is full, when the gap is
// nacked at once and the phone sends everything again from there.
DataPlaneReceiver::Applied DataPlaneReceiver::hold_early(const DataFrame& frame) {
  Applied applied;
  Active& active = *active_;
  // A second copy of an offset already held just overwrites it, even when the hold is full; only a
  // ninth distinct offset gives up the hold.
  if (active.early.size() >= kEarlyFrames && !active.early.contains(frame.offset)) {
    // Built before drop_early, which may reset active_ and leave the reference dangling.
    applied.reply = nack(active.transfer_id, active.next_offset);
    drop_early();
    return applied;
  }
  Early& early = active.early[frame.offset];
  early.payload.assign(frame.payload.begin(), frame.payload.end());
  early.final = frame.is_final();
  // Later early frames do not restart the wait, so the gap is due 250 ms after the first one was
  // held.
  if (!active.gap_since) active.gap_since = clock_.now_steady();
  return applied;
}

void DataPlaneReceiver::take_payload(std::span<const std::uint8_t> payload, bool final) {
  Active& active = *active_;
  active.buffer.insert(active.buffer.end(), payload.begin(), payload.end());
  active.next_offset += payload.size();
  // Both conditions are needed: three frames of 400 bytes complete a total of 1200 only if the
  // last is marked final, and a final mark at 800 completes nothing.
  if (final && active.next_offset == active.total_len) active.complete = true;
}

DataPlaneReceiver::Applied DataPlaneReceiver::complete_active() {
  Applied applied;
  Active done = std::move(*active_);
  active_.reset();
  last_gatt_ms_ = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now_steady() - done.started_at).count());
  // Only the identity is kept, enough to recognise retransmits, probes and the settle; the bytes
  // move on into the delivery.
  completed_ = Held{done.transfer_id, done.stream_kind, done.total_len};
  // apply_data made sure an expectation is set. It serves one transfer and is used up here, for
  // audio as well as for a bundle chunk.
  ReceiveExpectation expectation = std::move(*expectation_);
  expectation_.reset();
  produced_ = parse_bundle_chunk_frame(std::move(expectation), std::move(done.buffer));
  applied.reply = ack(done.transfer_id, done.total_len);
  return applied;
}

std::optional<clock::SteadyTime> DataPlaneReceiver::gap_due() const {
  if (!active_ || !active_->gap_since) return std::nullopt;
  return *active_->gap_since + kGapWait;
}

// The held frames go; a receive that had taken nothing goes with them, so the transfer starts
// afresh from its first frame.
void DataPlaneReceiver::drop_early() {
  active_->early.clear();
  active_->gap_since.reset();
  if (active_->next_offset == 0) active_.reset();
}

std::optional<std::vector<std::uint8_t>> DataPlaneReceiver::nack_gap() {
  if (in_flight_ || !active_ || !active_->gap_since) return std::nullopt;
  // The position is read first, since drop_early resets active_ when nothing had been taken yet.
  const DataControl reply = nack(active_->transfer_id, active_->next_offset);
  drop_early();
  // Written at once, as every reply that is not plain progress: a deferred ack goes with it.
  deferred_ack_.reset();
  deferred_count_ = 0;
  in_flight_ = true;
  in_flight_is_settle_ = false;
  return encode_data_control(reply);
}

std::optional<wire::Emit> DataPlaneReceiver::release_delivery() {
  if (!held_delivery_) return std::nullopt;
  HeldDelivery held = std::move(*held_delivery_);
  held_delivery_.reset();
  // The next transfer then computes a timeout from its own length.
  timeout_.reset();
  if (ends_expectation(held.delivery)) snapshot_.reset();
  return wire::build_l2cap_event(std::move(held.delivery), held.gatt_ms);
}

WrittenStep DataPlaneReceiver::on_control_written(const std::optional<std::string>& error) {
  WrittenStep step;
  in_flight_ = false;
  if (!error) {
    if (held_delivery_) {
      in_flight_is_settle_ = false;
      // The terminal reply is out, so the delivery may leave. For a bundle chunk the rearming
      // waits for the settle, whose reply takes the branch below.
      if (auto event = release_delivery()) step.events.push_back(std::move(*event));
    } else if (std::exchange(in_flight_is_settle_, false) && snapshot_ &&
               std::holds_alternative<engine::BundleExpectation>(*snapshot_)) {
      // Ready for the member's next chunk.
      active_.reset();
      completed_.reset();
      expectation_ = snapshot_;
    }
    return step;
  }
  in_flight_is_settle_ = false;
  // Once a transfer is complete, a failed write does not end the session, because a retransmit or
  // a settle will be answered again. Before completion the error is fatal.
  if (completed_ && held_delivery_) {
    step.events.push_back(wire::Log{
        wire::LogLevel::Warn,
        fmt::format("GATT terminal control write failed with a completed {} transfer held; awaiting settle or retransmit",
                    delivery_kind(held_delivery_->delivery))});
  } else if (completed_) {
    step.events.push_back(
        wire::Log{wire::LogLevel::Warn, "GATT data control write failed without dropping the link: " + *error});
  } else {
    step.fatal = "GATT data control write failed: " + *error;
  }
  return step;
}

std::vector<wire::Emit> DataPlaneReceiver::expire() {
  // Both are saved before reset wipes them: the held delivery only for its kind in the error text,
  // the snapshot for the bundle's abort.
  std::optional<ReceiveExpectation> snapshot = snapshot_;
  std::optional<HeldDelivery> held = std::move(held_delivery_);
  reset();
  std::vector<wire::Emit> events;
  if (held) {
    events.push_back(error_event(fmt::format(
        "GATT {} transfer was fully received but its terminal control write failed; the held completion timed out "
        "awaiting a retransmit or settle, and is discarded",
        delivery_kind(held->delivery))));
  }
  events.push_back(error_event(std::string(kTimedOut)));
  if (snapshot) {
    if (auto* bundle = std::get_if<engine::BundleExpectation>(&*snapshot)) {
      events.push_back(wire::build_l2cap_event(
          wire::BundleAbortDelivery{bundle->token, bundle->member_id, std::string(kTimedOut)}, std::nullopt));
    }
  }
  return events;
}

std::vector<wire::Emit> DataPlaneReceiver::apply_expectation(const engine::TransferExpectation& value, bool gatt) {
  // Runs for an empty value too, so withdrawing an expectation drops a half-received transfer and
  // a held delivery without an event.
  reset();
  std::vector<wire::Emit> events;
  if (!value) return events;
  if (!gatt) {
    events.push_back(error_event("GATT data plane became unavailable"));
    return events;
  }
  // Both start equal; completion empties expectation_, and snapshot_ refills it for the next
  // chunk.
  expectation_ = *value;
  snapshot_ = *value;
  return events;
}

}  // namespace palisor::ble_helper::link

/*
 * Holds the process's two turn queues, the deadline for waiting in one, and the pairing record's
 * load, save and delete as lane jobs. A store operation goes through run_in_vault_lane, which
 * queues with acquire_until and runs the job once a permit arrives. At start-up,
 * answer_keyring_waits_at_end also sets what the keyring commands answer when the program ends.
 */
#include "companion/vault_lane.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace palisor::companion {

// The static is made once, even when several threads make the first call together, so all callers
// share one line.
std::shared_ptr<TurnQueue> credential_vault_lane() {
  static const auto lane = TurnQueue::make();
  return lane;
}

// Take this one before the lane: with the order reversed, two callers could each hold one queue
// and wait for the other.
std::shared_ptr<TurnQueue> pairing_record_lock() {
  static const auto lock = TurnQueue::make();
  return lock;
}

TurnQueue::Ticket acquire_until(const std::shared_ptr<TurnQueue>& queue, Runtime& runtime, clock::SteadyTime deadline,
                                TurnQueue::Admitted admitted, std::function<void(std::string)> refused) {
  // Tells the deadline's cancel from any other, such as LaneCall::abandon: only a cancel with this
  // flag set gives the keyring's silent text.
  auto late = std::make_shared<std::atomic<bool>>(false);
  auto settled = std::make_shared<std::atomic<bool>>(false);  // let in or refused
  TurnQueue::Ticket ticket = queue->acquire(
      [settled, admitted = std::move(admitted)](TurnQueue::Permit permit) mutable {
        // Set before the callback runs, so a caller let in during acquire itself gets no timer.
        settled->store(true);
        admitted(std::move(permit));
      },
      [late, settled, refused = std::move(refused)](Refusal why) {
        settled->store(true);
        const bool timed_out = why == Refusal::Cancelled && late->load();
        refused(std::string(timed_out ? credentials::kKeyringSilentText : kLaneClosedText));
      });
  // Only a waiter in the line needs its deadline; one let in since finds nothing to cancel.
  if (settled->load()) return ticket;
  // A deadline that passed 2 s ago gives a wait of zero rather than a negative one.
  const clock::Duration left = std::max(deadline - runtime.clock().now_steady(), clock::Duration::zero());
  (void)runtime.call_after(left, [ticket, late] {
    // Has to come before the cancel, because the refusal that the cancel causes reads this flag.
    late->store(true);
    (void)ticket.cancel();
  });
  return ticket;
}

LaneCall store_pairing_record(const std::shared_ptr<TurnQueue>& lane, Runtime& runtime,
                              std::shared_ptr<PairingRecordStore> store, PairingRecord record,
                              std::function<void(std::expected<void, std::string>)> done,
                              std::optional<clock::SteadyTime> deadline) {
  // The store handle and the record move into the job, which may run after this function has
  // returned.
  return run_in_vault_lane<void>(
      lane, runtime,
      [store = std::move(store), record = std::move(record)](const credentials::CallLimit& limit) {
        return store->save(record, limit);
      },
      std::move(done), deadline);
}

LaneCall load_pairing_record(const std::shared_ptr<TurnQueue>& lane, Runtime& runtime,
                             std::shared_ptr<PairingRecordStore> store,
                             std::function<void(std::expected<std::optional<PairingRecord>, std::string>)> done,
                             std::optional<clock::SteadyTime> deadline) {
  // An empty optional is a successful answer with no record, apart from the error text of a failed
  // load.
  return run_in_vault_lane<std::optional<PairingRecord>>(
      lane, runtime, [store = std::move(store)](const credentials::CallLimit& limit) { return store->load(limit); },
      std::move(done), deadline);
}

LaneCall delete_pairing_record(const std::shared_ptr<TurnQueue>& lane, Runtime& runtime,
                               std::shared_ptr<PairingRecordStore> store,
                               std::function<void(std::expected<void, std::string>)> done,
                               std::optional<clock::SteadyTime> deadline) {
  return run_in_vault_lane<void>(
      lane, runtime, [store = std::move(store)](const credentials::CallLimit& limit) { return store->remove(limit); },
      std::move(done), deadline);
}

// Makes its own handle to the process's pairing entry, and with no deadline given the lane's
// default bound applies.
LaneCall load_companion_keys(Runtime& runtime,
                             std::function<void(std::expected<std::optional<PairingRecord>, std::string>)> done) {
  return load_pairing_record(credential_vault_lane(), runtime,
                             std::make_shared<OsPairingStore>(process_pairing_entry()), std::move(done));
}

void answer_keyring_waits_at_end(std::vector<command::CommandSpec>& commands) {
  for (std::string_view name : kKeyringCommands) {
    auto listed = std::find_if(commands.begin(), commands.end(),
                               [name](const command::CommandSpec& spec) { return spec.name == name; });
    // The order matters: the end check guards the iterator, and the answer is tested before its
    // failure form is read.
    const bool fits = listed != commands.end() && listed->answers_later && listed->answer &&
                      listed->answer->failure == command::failure_form(std::type_identity<std::string>{});
    if (!fits) {
      // Commands earlier in the table have already been given their ending words when this throws.
      throw std::logic_error(fmt::format("the keyring command {} is not a deferred command that fails with a text", name));
    }
    *listed = command::answered_at_end(std::move(*listed),
                                       command::error_text(std::string(credentials::kKeyringStoppedText)));
  }
}

}  // namespace palisor::companion

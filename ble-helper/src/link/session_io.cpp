/*
 * Runs one connection's session as a single coroutine: a pass handles the transfer deadline, the
 * link's signals, an overdue gap, the queued inputs and then at most one write request, and sleeps
 * when nothing is left. The sources share one notifier, so after waking the loop looks at them
 * again instead of inferring what woke it. A write repeats the same checks before each chunk and
 * keeps watching the link while a chunk is in flight. Whatever a wait takes from a queue is left
 * in the pending fields for the next pass.
 */
#include "link/session_io.hpp"

#include "link/data_plane_io.hpp"
#include "link/session_writes.hpp"
#include "link/watched.hpp"
#include "link/write_framing.hpp"

#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace palisor::ble_helper::link {
namespace {

using Ended = std::expected<void, std::string>;
struct Go {};        // carry on with the pass
struct NextPass {};  // a rediscovery ran: start the next pass
using Flow = std::variant<Go, NextPass, Ended>;

// False for both NextPass and Ended. Callers that return such a flow pass either one up; run()
// tests for Ended first, so what remains there is NextPass.
bool goes_on(const Flow& flow) { return std::holds_alternative<Go>(flow); }

// The target and the chunk are taken by value, so the coroutine's own frame keeps them alive while
// the write is suspended.
asio::awaitable<std::expected<void, WriteError>> write_chunk(ble::WaitContext wait, ble::CharacteristicPtr target,
                                                             std::vector<std::uint8_t> chunk) {
  std::expected<void, WriteError> written = co_await write_characteristic_value(std::move(wait), *target, std::move(chunk));
  co_return written;
}

class SessionLoop {
 public:
  SessionLoop(const LinkEnv& env, Connection& connection, LinkTaskState& state)
      : env_(env), connection_(connection), state_(state) {}

  asio::awaitable<Ended> run() {
    // Every source of the loop's waits wakes the link's one notifier.
    rt::Notifier wake = connection_.signals->wake;
    // Unregisters both watches on whichever exit run() takes, so no callback stays behind in the
    // state, which outlives this loop.
    struct Watches {
      LinkTaskState& state;
      std::uint64_t writes, expectation;
      ~Watches() {
        state.writes.unwatch(writes);
        state.expectation.taker().unwatch(expectation);
      }
    } watches{state_, state_.writes.watch([wake] { wake.notify_one(); }),
              state_.expectation.taker().watch([wake] { wake.notify_one(); })};
    for (;;) {
      co_await check_deadline();
      const LinkSignal signal = connection_.check_signals();
      Flow flow = co_await on_signal(signal);
      if (auto* ended = std::get_if<Ended>(&flow)) co_return std::move(*ended);
      if (!goes_on(flow)) continue;
      flow = co_await check_gap();
      if (auto* ended = std::get_if<Ended>(&flow)) co_return std::move(*ended);
      flow = co_await handle_batch();
      if (auto* ended = std::get_if<Ended>(&flow)) co_return std::move(*ended);
      // After a data frame the loop starts over before looking at writes, so frames already queued
      // go ahead of a new write request.
      if (!goes_on(flow) || progress_) continue;
      // wait_for_input may have taken a request already; receiving again would overwrite it. The
      // senders are asked about only once the queue gave nothing, so requests still queued are
      // served before the loop ends.
      if (!pending_write_) {
        pending_write_ = state_.writes.try_receive();
        if (!pending_write_ && state_.writes.senders_gone()) co_return Ended{};
      }
      if (pending_write_) {
        engine::WriteRequest request = std::move(*pending_write_);
        // Moving out of an optional leaves it engaged, so it is reset; otherwise the next pass
        // would see a request again.
        pending_write_.reset();
        // A request whose outcome was reported already is a second hand-over of the same write.
        if (request.write_id != 0 && request.write_id <= state_.last_reported_write) continue;
        flow = co_await write(std::move(request));
        if (auto* ended = std::get_if<Ended>(&flow)) co_return std::move(*ended);
        continue;
      }
      flow = co_await wait_for_input();
      if (auto* ended = std::get_if<Ended>(&flow)) co_return std::move(*ended);
    }
  }

 private:
  bool gatt() const { return connection_.link->data_plane() == wire::DataPlaneState::Gatt; }

  asio::awaitable<void> forward(std::vector<wire::Emit> events) {
    for (auto& event : events) {
      engine::SessionEventKind kind = engine::session::Forward{std::move(event)};
      co_await state_.send(std::move(kind));
    }
  }

  asio::awaitable<void> check_deadline() {
    if (!deadline_.passed(env_.wait.clock)) co_return;
    // Disarmed before the events are sent, because sending suspends and a later check must not
    // expire the same transfer twice.
    deadline_.disarm();
    std::vector<wire::Emit> events = state_.receiver.expire();
    co_await forward(std::move(events));
  }

  // Built anew for each use, since a rediscovery can change the epoch, the data-plane state and
  // the slots. The transfer_in pointer is borrowed from the slots, so the result must not be kept.
  DataPlaneLink data_plane() {
    return DataPlaneLink{env_.wait,     state_.receiver,  *connection_.data_out, state_.data_epoch,
                         gatt(),        connection_.link->slots.transfer_in.get(), state_.events,
                         state_.generation, deadline_};
  }

  bool gap_passed() const {
    const std::optional<clock::SteadyTime> due = state_.receiver.gap_due();
    return due && env_.wait.clock.now_steady() >= *due;
  }

  // A frame the data plane waited for in vain is nacked.
  asio::awaitable<Flow> check_gap() {
    if (!gap_passed()) co_return Flow(Go{});
    std::expected<void, std::string> nacked = co_await nack_data_gap(data_plane());
    if (!nacked) co_return Flow(Ended(std::unexpected(std::move(nacked.error()))));
    deadline_.arm(env_.wait.clock, state_.receiver.timeout());
    co_return Flow(Go{});
  }

  // The timer wakes the loop when the transfer deadline or the data plane's wait for a gap passes.
  void sync_timer() {
    std::optional<clock::SteadyTime> at = deadline_.at();
    // The earlier instant wins: with the deadline in 12 s and the gap due in 10 s, the timer is
    // set for 10 s.
    if (const std::optional<clock::SteadyTime> gap = state_.receiver.gap_due(); gap && (!at || *gap < *at)) at = gap;
    // An unchanged instant keeps the running timer, so calling this on each wake-up is cheap.
    if (at == timer_at_) return;
    timer_.cancel();
    timer_at_ = at;
    if (!timer_at_) return;
    const clock::SteadyTime now = env_.wait.clock.now_steady();
    // An instant already past gives a zero delay, never a negative one.
    const clock::Duration left = *timer_at_ > now ? *timer_at_ - now : clock::Duration::zero();
    rt::Notifier wake = connection_.signals->wake;
    timer_ = env_.wait.clock.call_after(left, [wake] { wake.notify_one(); });
  }

  asio::awaitable<Flow> on_signal(const LinkSignal& signal) {
    if (auto* lost = std::get_if<LinkLost>(&signal)) co_return Flow(Ended(std::unexpected(lost->message)));
    if (std::holds_alternative<Quiet>(signal)) co_return Flow(Go{});
    std::expected<void, std::string> replaced = co_await establish_subscriptions(env_, connection_, state_, true);
    if (!replaced) co_return Flow(Ended(std::unexpected("GATT rediscovery failed: " + replaced.error())));
    // What was gathered before the rediscovery is dropped, including the request already taken and
    // those still queued. The drain comes before the ready event, so that requests made in answer
    // to that event are kept.
    deadline_.disarm();
    pending_ = PendingInputs{};
    pending_write_.reset();
    state_.drain_writes();
    co_await state_.send_ready(*connection_.link, false);
    co_return Flow(NextPass{});
  }

  // Takes the pass's inputs and handles them: the expectation, the phone's commands, then one
  // data-plane frame.
  asio::awaitable<Flow> handle_batch() {
    // An expectation not seen yet replaces one still pending, so the latest is applied.
    if (std::optional<engine::TransferExpectation> value = state_.expectation.take_unseen()) pending_.expectation = std::move(*value);
    std::expected<SessionInputBatch, std::string> batch =
        collect_session_inputs(*connection_.cmd_out, connection_.cmd_out_epoch, *connection_.data_out, state_.data_epoch, pending_);
    if (!batch) {
      state_.receiver.reset();
      co_return Flow(Ended(std::unexpected(std::move(batch.error()))));
    }
    // Cleared for each batch and set again only once a data frame has been handled, which is what
    // run() tests.
    progress_ = false;
    if (batch->expectation) {
      std::vector<wire::Emit> events = state_.receiver.apply_expectation(*batch->expectation, gatt());
      co_await forward(std::move(events));
    }
    for (auto& item : batch->cmd_out) {
      std::optional<engine::SessionEventKind> command = forward_cmd_out_item(std::move(item), connection_.cmd_out_epoch);
      if (command) co_await state_.send(std::move(*command));
      if (!state_.receiver.timeout()) deadline_.disarm();
    }
    if (!batch->data_out) co_return Flow(Go{});
    // Sending the events above may have suspended for a while, so the deadline and the signals are
    // checked again before the frame is used. If a rediscovery runs here, the frame is dropped
    // with the batch.
    co_await check_deadline();
    const LinkSignal signal = connection_.check_signals();
    Flow flow = co_await on_signal(signal);
    if (!goes_on(flow)) co_return flow;
    std::expected<void, std::string> received = co_await receive_data_frame(data_plane(), std::move(*batch->data_out));
    if (!received) co_return Flow(Ended(std::unexpected(std::move(received.error()))));
    // The queue may have overflowed while the frame was being handled. Reading the record also
    // clears it, and one from another epoch is ignored: a record of 3 does not end a session at
    // epoch 4.
    const std::optional<std::uint64_t> overflow = connection_.data_out->take_overflow();
    if (overflow && *overflow == state_.data_epoch) {
      state_.receiver.reset();
      co_return Flow(Ended(std::unexpected(std::string("data_out notification queue overflow"))));
    }
    deadline_.arm(env_.wait.clock, state_.receiver.timeout());
    progress_ = true;
    co_return Flow(Go{});
  }

  asio::awaitable<void> report(engine::SessionEventKind outcome) {
    std::visit(
        [this](const auto& event) {
          // Outcomes that carry a write id raise the mark by which run() skips repeats: after 7 is
          // reported, a second 7 is skipped and 8 is written. The mark is set before the send
          // suspends, and max keeps it from falling.
          if constexpr (requires { event.write_id; }) {
            state_.last_reported_write = std::max(state_.last_reported_write, event.write_id);
          }
        },
        outcome);
    co_await state_.send(std::move(outcome));
  }

  // Writes one request chunk by chunk; a lost link or a services change abandons it unreported.
  asio::awaitable<Flow> write(engine::WriteRequest request) {
    // A missing target or an unframable request fails that request alone; the outcome is reported
    // and the session goes on.
    const ble::CharacteristicPtr target = target_slot(connection_.link->slots, request.target);
    if (!target) {
      engine::SessionEventKind outcome = write_outcome(request, unavailable_text(request.target));
      co_await report(std::move(outcome));
      co_return Flow(Go{});
    }
    std::vector<std::vector<std::uint8_t>> chunks = frame_write(request.bytes, chunk_size(connection_.link->max_write_len()));
    if (chunks.empty()) {
      engine::SessionEventKind outcome = write_outcome(request, unframable_text(request.bytes.size()));
      co_await report(std::move(outcome));
      co_return Flow(Go{});
    }
    for (auto& chunk : chunks) {
      co_await check_deadline();
      const LinkSignal signal = connection_.check_signals();
      Flow flow = co_await on_signal(signal);
      if (!goes_on(flow)) co_return flow;
      flow = co_await check_gap();
      if (!goes_on(flow)) co_return flow;
      // Handling a batch before each chunk keeps a long write from holding up the phone's commands
      // and frames. A NextPass from any of these steps abandons the remaining chunks.
      flow = co_await handle_batch();
      if (!goes_on(flow)) co_return flow;
      // While the chunk is written: the link's signals, the expectation and the deadline.
      std::optional<LinkSignal> interrupted;
      bool expectation_closed = false;
      // The callback can only answer whether to go on waiting, so it leaves its reason for
      // stopping in the two locals above, captured by reference.
      std::function<asio::awaitable<bool>()> keep_waiting = [this, &interrupted, &expectation_closed]() -> asio::awaitable<bool> {
        if (connection_.signalled()) {
          LinkSignal seen = connection_.check_signals();
          if (!std::holds_alternative<Quiet>(seen)) {
            // check_signals takes the signal, so it has to be carried out of the callback;
            // otherwise the later on_signal call would have nothing to act on.
            interrupted = std::move(seen);
            co_return false;
          }
        }
        state_.expectation.poll();
        if (state_.expectation.closed()) {
          expectation_closed = true;
          co_return false;
        }
        co_await check_deadline();
        // Comes after the deadline check, which may have disarmed the deadline the timer was set
        // for.
        sync_timer();
        co_return true;
      };
      asio::awaitable<std::expected<void, WriteError>> step = write_chunk(env_.wait, target, std::move(chunk));
      std::optional<std::expected<void, WriteError>> written =
          co_await run_beside(std::move(step), connection_.signals->wake, std::move(keep_waiting));
      // Both reasons for stopping are ruled out before the result is dereferenced, since a stopped
      // wait may have none. A closed expectation channel is an error here, while in wait_for_input
      // it ends the session normally.
      if (expectation_closed) co_return Flow(Ended(std::unexpected(std::string("expectation channel closed"))));
      if (interrupted) {
        flow = co_await on_signal(*interrupted);
        co_return flow;
      }
      // The first failed chunk ends the request: the rest are not sent, and one outcome stands for
      // the whole.
      if (!*written) {
        engine::SessionEventKind outcome = write_outcome(request, write_error_text(written->error()),
                                                         is_insufficient_authentication(written->error()));
        co_await report(std::move(outcome));
        co_return Flow(Go{});
      }
    }
    engine::SessionEventKind outcome = write_outcome(request, std::nullopt);
    co_await report(std::move(outcome));
    co_return Flow(Go{});
  }

  // Waits for the first of the six sources, looked at from a random one each time.
  asio::awaitable<Flow> wait_for_input() {
    constexpr std::size_t kSources = 6;
    for (;;) {
      sync_timer();
      // The sources are tried in a circle from the picked one, so a start of 4 looks at 4, 5, 0,
      // 1, 2, 3. Varying the start keeps a busy source from winning each time.
      const std::size_t start = env_.pick(kSources) % kSources;
      for (std::size_t k = 0; k < kSources; ++k) {
        switch ((start + k) % kSources) {
          case 0:
            if (connection_.signalled()) co_return Flow(Go{});
            break;
          case 1:
            // The item stays in pending_, from where the next pass's batch picks it up.
            if ((pending_.cmd_out = connection_.cmd_out->try_take())) co_return Flow(Go{});
            break;
          case 2:
            // Only polled here; handle_batch takes the value itself with take_unseen.
            if (state_.expectation.poll()) co_return Flow(Go{});
            if (state_.expectation.closed()) co_return Flow(Ended{});
            break;
          case 3:
            if ((pending_.data_out = connection_.data_out->try_take())) co_return Flow(Go{});
            break;
          case 4:
            if ((pending_write_ = state_.writes.try_receive())) co_return Flow(Go{});
            if (state_.writes.senders_gone()) co_return Flow(Ended{});
            break;
          default:
            // Nothing is expired or nacked here: returning starts a new pass, whose check_deadline
            // and check_gap do it.
            if (deadline_.passed(env_.wait.clock) || gap_passed()) co_return Flow(Go{});
            break;
        }
      }
      // Reached only when a full round found nothing. Waking up proves no particular input, so the
      // round is repeated.
      co_await connection_.signals->wake.async_wait(asio::use_awaitable);
    }
  }

  // These three are borrowed and must outlive the loop, including the time it spends suspended.
  const LinkEnv& env_;
  Connection& connection_;
  LinkTaskState& state_;
  TransferDeadline deadline_;
  clock::TimerHandle timer_;
  // The instant timer_ was last set for, or empty when none is; sync_timer compares against it.
  std::optional<clock::SteadyTime> timer_at_;
  PendingInputs pending_;
  std::optional<engine::WriteRequest> pending_write_;
  bool progress_ = false;
};

}  // namespace

asio::awaitable<std::expected<void, std::string>> run_session_io(const LinkEnv& env, Connection& connection,
                                                                 LinkTaskState& state) {
  // The loop lives in this coroutine's frame because run() uses it through each suspension.
  SessionLoop loop(env, connection, state);
  std::expected<void, std::string> ended = co_await loop.run();
  co_return ended;
}

}  // namespace palisor::ble_helper::link

/*
 * Runs a download's blocking waits in short rounds, each measured from a start time taken on the
 * steady clock when the wait begins. A round works out the time left, gives slice_of's share of it
 * to the transfer or the clock, and reads the cancel flag once that returns. An item or header
 * result that arrived in a round is returned before the flag or the limit is looked at, so it wins
 * over both. The StallWatch belongs to the caller and is fed by await_body_item.
 */
#include "models/download_wait.hpp"

#include "models/download_state.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace palisor::models {
namespace {

// With 700 ms left this gives 250 ms, with 90 ms left 90 ms. A remainder under one millisecond
// truncates to zero, so the last round asks without waiting.
std::chrono::milliseconds slice_of(clock::Duration remaining) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining);
  return std::clamp(ms, std::chrono::milliseconds(0), kWaitSlice);
}

}  // namespace

HeadersOutcome await_with_deadline(http_client::Transfer& transfer, clock::Duration limit,
                                   Poisonable<bool>& cancel_requested, clock::Clock& clock) {
  const auto start = clock.now_steady();
  while (true) {
    const auto elapsed = clock.now_steady() - start;
    // A limit of zero still asks the transfer once, with a zero slice, before the wait is reported
    // as timed out.
    const auto remaining = elapsed >= limit ? clock::Duration::zero() : limit - elapsed;
    if (auto got = transfer.wait_headers(slice_of(remaining))) {
      if (*got) return std::monostate{};
      return std::move(got->error());
    }
    if (is_cancel_requested(cancel_requested)) return WaitCancelled{};
    if (clock.now_steady() - start >= limit) return WaitTimedOut{};
  }
}

BodyWait await_body_item(http_client::Transfer& transfer, clock::Duration limit, Poisonable<bool>& cancel_requested,
                         clock::Clock& clock, http_client::StallWatch* watch) {
  const auto start = clock.now_steady();
  // Silence is the limit's to report, a trickle the floor's: the floor is asked once a byte has
  // come, before the wait and after every slice of it, so a trickle ends within a slice of its
  // window however far apart its bytes are.
  const auto trickled = [&](clock::SteadyTime now) {
    return watch != nullptr && watch->heard() && watch->stalled(now);
  };
  if (trickled(start)) return BodyWait{BodyWait::End::Stalled, {}};
  while (true) {
    const auto elapsed = clock.now_steady() - start;
    const auto remaining = elapsed >= limit ? clock::Duration::zero() : limit - elapsed;
    auto item = transfer.poll_body_chunk(slice_of(remaining));
    if (item.kind != http_client::Transfer::BodyItem::Kind::Pending) {
      // Only data feeds the watch; an end or an error is handed on without counting.
      if (watch != nullptr && item.kind == http_client::Transfer::BodyItem::Kind::Data)
        watch->received(item.data.size(), clock.now_steady());
      return BodyWait{BodyWait::End::Item, std::move(item)};
    }
    if (is_cancel_requested(cancel_requested)) return BodyWait{BodyWait::End::Cancelled, {}};
    const auto now = clock.now_steady();
    // The limit is tested before the floor, so when both are reached in one slice the answer is
    // TimedOut.
    if (now - start >= limit) return BodyWait{BodyWait::End::TimedOut, {}};
    if (trickled(now)) return BodyWait{BodyWait::End::Stalled, {}};
  }
}

bool sleep_unless_cancelled(clock::Duration duration, Poisonable<bool>& cancel_requested, clock::Clock& clock) {
  const auto start = clock.now_steady();
  while (true) {
    const auto elapsed = clock.now_steady() - start;
    // A zero duration returns true without reading the flag, but a cancel seen after the last
    // slice still gives false.
    if (elapsed >= duration) return true;
    clock.sleep_for(std::min<clock::Duration>(duration - elapsed, kWaitSlice));
    if (is_cancel_requested(cancel_requested)) return false;
  }
}

std::string short_duration(clock::Duration duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  // 30000 ms becomes "30s", 1500 ms stays "1500ms" and zero is "0s".
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

}  // namespace palisor::models

// The waits of a download: for response headers, for the next piece of a body and for a back-off,
// each in slices of at most 250 ms with the cancel flag read after every slice (so a cancel ends
// any of them within a quarter of a second), a body's also under the stall floor. Time is the
// clock's, so tests run a 30-second limit on a ManualClock. Any thread; a wait blocks its caller.
#pragma once

#include "core/poisonable.hpp"
#include "http_client/http_client.hpp"
#include "http_client/stall_floor.hpp"
#include "platform/clock/clock.hpp"

#include <chrono>
#include <string>
#include <variant>

namespace palisor::models {

inline constexpr std::chrono::milliseconds kWaitSlice{250};

struct WaitCancelled {};
struct WaitTimedOut {};
using HeadersOutcome = std::variant<std::monostate, http_client::HttpError, WaitTimedOut, WaitCancelled>;

// Waits for the response headers for at most `limit`: monostate when they are in, else the
// request's error, timed out, or cancelled.
HeadersOutcome await_with_deadline(http_client::Transfer& transfer, clock::Duration limit,
                                   Poisonable<bool>& cancel_requested, clock::Clock& clock);

// How a wait for the next body item ended: with the item (data, the end or an error), with the
// cancel flag found set after a slice, with `limit` reached without an item, or with the watch's
// floor missed.
struct BodyWait {
  enum class End { Item, Cancelled, TimedOut, Stalled };
  End end = End::Item;
  http_client::Transfer::BodyItem item;
};

// The next body item within `limit` (the timer starts at the call). With a watch, each data
// piece is counted in it, and once a byte has come its floor is checked when the wait begins and
// after every slice, so a trickle ends within a slice of falling under it; a silent body ends by
// the limit.
BodyWait await_body_item(http_client::Transfer& transfer, clock::Duration limit, Poisonable<bool>& cancel_requested,
                         clock::Clock& clock, http_client::StallWatch* watch = nullptr);

// Sleeps `duration` of the clock's time in slices; false when the cancel flag ended it.
bool sleep_unless_cancelled(clock::Duration duration, Poisonable<bool>& cancel_requested, clock::Clock& clock);

// A duration as a number and its unit: "30s", "250ms".
std::string short_duration(clock::Duration duration);

inline constexpr std::string_view kDownloadCancelled = "Download cancelled";

}  // namespace palisor::models

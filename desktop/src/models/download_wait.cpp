#include "models/download_wait.hpp"

#include "models/download_state.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace palisor::models {
namespace {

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
  // Asked once, before the wait: silence is the limit's to report, a trickle the floor's.
  if (watch != nullptr && watch->stalled(start)) return BodyWait{BodyWait::End::Stalled, {}};
  while (true) {
    const auto elapsed = clock.now_steady() - start;
    const auto remaining = elapsed >= limit ? clock::Duration::zero() : limit - elapsed;
    auto item = transfer.poll_body_chunk(slice_of(remaining));
    if (item.kind != http_client::Transfer::BodyItem::Kind::Pending) {
      if (watch != nullptr && item.kind == http_client::Transfer::BodyItem::Kind::Data)
        watch->received(item.data.size(), clock.now_steady());
      return BodyWait{BodyWait::End::Item, std::move(item)};
    }
    if (is_cancel_requested(cancel_requested)) return BodyWait{BodyWait::End::Cancelled, {}};
    if (clock.now_steady() - start >= limit) return BodyWait{BodyWait::End::TimedOut, {}};
  }
}

bool sleep_unless_cancelled(clock::Duration duration, Poisonable<bool>& cancel_requested, clock::Clock& clock) {
  const auto start = clock.now_steady();
  while (true) {
    const auto elapsed = clock.now_steady() - start;
    if (elapsed >= duration) return true;
    clock.sleep_for(std::min<clock::Duration>(duration - elapsed, kWaitSlice));
    if (is_cancel_requested(cancel_requested)) return false;
  }
}

std::string short_duration(clock::Duration duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

}  // namespace palisor::models

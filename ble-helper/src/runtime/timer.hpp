// Sleeping on the project clock (platform/clock): a task waits `delay` of the clock's time, so
// tests drive helper timers with ManualClock. The wait honours Asio cancellation
// (operation_aborted).
#pragma once

#include "platform/clock/clock.hpp"

#include <asio/awaitable.hpp>

namespace palisor::ble_helper::rt {

asio::awaitable<void> sleep_for(clock::Clock& clock, clock::Duration delay);

}  // namespace palisor::ble_helper::rt

// Waits until one of several sources is ready and answers its index. When several are ready the
// first one looked at wins, and where the looking starts is drawn afresh on every round, so no
// source starves another. The draw is injectable (tests fix it). Takes nothing from a source:
// the caller takes from the one answered, so a lost race never loses a value.
#pragma once

#include "runtime/notifier.hpp"
#include "runtime/readiness.hpp"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <random>
#include <vector>

namespace palisor::ble_helper::rt {

// Answers a start index in [0, count).
using PickStart = std::function<std::size_t(std::size_t count)>;

// A uniformly random start from a generator seeded by the system.
PickStart random_start();

asio::awaitable<std::size_t> select_ready(std::vector<Readiness*> sources, PickStart pick);

}  // namespace palisor::ble_helper::rt

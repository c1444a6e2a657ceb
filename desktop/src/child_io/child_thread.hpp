// The threads that serve a child's pipes: each reader and writer of a long-lived child runs on a
// thread of its own, never on the runtime's pools, so a child (or what it left running) that
// keeps a pipe open can hold up nothing but its own thread, and the runtime's shutdown never
// waits for one. Any thread may start one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

namespace palisor::child_io {

// Runs `body` on a new detached thread named `name` (cut to 15 bytes). A body that throws is
// reported as a panic and the thread ends. False (and `body` dropped) when no thread could be
// made. The body must own or share everything it touches and must end once its child has ended.
bool start_child_thread(std::string_view name, std::function<void()> body);

// How many threads started here are still running (for tests and benchmarks).
std::size_t running_child_threads();

// Waits until every thread started here has ended and dropped what its body held, or `limit`
// has passed (a wait of real threads at shutdown, after their children were ended); true when
// none runs.
bool wait_for_child_threads(std::chrono::steady_clock::duration limit);

}  // namespace palisor::child_io

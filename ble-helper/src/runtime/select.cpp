/*
 * Registers one shared signal with each source, then alternates between polling them from a drawn
 * start and sleeping on the signal, and unregisters however the coroutine ends, by an answer, an
 * exception or cancellation.
 */
#include "runtime/select.hpp"

#include <memory>
#include <mutex>

namespace palisor::ble_helper::rt {

PickStart random_start() {
  struct Source {
    std::mutex mutex;
    std::minstd_rand engine{std::random_device{}()};
  };
  auto source = std::make_shared<Source>();
  return [source](std::size_t count) {
    std::lock_guard lock(source->mutex);
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(source->engine);
  };
}

asio::awaitable<std::size_t> select_ready(std::vector<Readiness*> sources, PickStart pick) {
  // A source may still fire a watch it copied before unwatch(), so the lambdas hold copies of this
  // signal, not references into the frame.
  Notifier wake;
  std::vector<std::uint64_t> ids;
  ids.reserve(sources.size());
  // Watch before looking, so a change between the look and the wait leaves a permit.
  for (auto* source : sources) ids.push_back(source->watch([wake] { wake.notify_one(); }));
  struct Unwatch {
    std::vector<Readiness*>& sources;
    std::vector<std::uint64_t>& ids;
    ~Unwatch() {
      for (std::size_t i = 0; i < ids.size(); ++i) sources[i]->unwatch(ids[i]);
    }
  } unwatch{sources, ids};
  for (;;) {
    // The list must not be empty, as its size is the divisor. With three sources and start 2 the
    // order is 2, 0, 1.
    const std::size_t start = pick(sources.size()) % sources.size();
    for (std::size_t k = 0; k < sources.size(); ++k) {
      const std::size_t i = (start + k) % sources.size();
      if (sources[i]->ready()) co_return i;
    }
    co_await wake.async_wait(asio::use_awaitable);
  }
}

}  // namespace palisor::ble_helper::rt

/*
 * Finds a companion phone by its advertisements and removes the bond of a device, each as a task
 * that reports back through the engine event channel. In a scan, the watcher's handler filters
 * advertisements and offers addresses to a mutex-guarded gate; a resolver task takes them from the
 * queue and looks them up one by one. The scan ends on the first acceptable device, a failed
 * set-up or the end of the time window. Both tasks stamp their finishing event with the generation
 * they were given.
 */
#include "engine/scan.hpp"

#include "runtime/select.hpp"
#include "runtime/task.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <mutex>
#include <stdexcept>
#include <unordered_set>

namespace palisor::ble_helper::engine {

// Either the local name or one listed service UUID is enough. An advertisement whose UUIDs cannot
// be read counts as no match.
bool matches_companion(const ble::Advertisement& advert) {
  if (auto name = advert.local_name(); name && *name == kCompanionName) return true;
  auto uuids = advert.service_uuids();
  if (!uuids) return false;
  for (const auto& uuid : *uuids) {
    if (uuid == kCompanionServiceUuid) return true;
  }
  return false;
}

namespace {

// What the watcher's handler shares with the task: the address queue's sending end and the
// addresses waiting in it. An address is queued again once the task has taken it (so a failed
// lookup is retried at the device's next advertisement); only a waiting address is not queued
// twice, and at most kScanAddressLimit wait at a time.
struct AddressGate {
  std::mutex mutex;
  rt::Sender<std::uint64_t> tx;
  std::unordered_set<std::uint64_t> waiting;
  bool overflow_warned = false;
  ble::WarningSink warn;

  // Does nothing once close() has run, because tx is then empty. A full gate drops the address
  // without recording it, so a later advertisement can still get in.
  void offer(std::uint64_t address) {
    bool warn_now = false;
    {
      std::lock_guard lock(mutex);
      if (!tx || waiting.contains(address)) return;
      if (waiting.size() >= kScanAddressLimit) {
        // The exchange returns the old flag: false on the first overflow, which sets warn_now, and
        // true on later ones, so a scan warns once at most.
        warn_now = !std::exchange(overflow_warned, true);
      } else {
        // Recording and sending share one lock hold, so taken() cannot erase the address before it
        // is recorded.
        waiting.insert(address);
        tx.try_send(address);
      }
    }
    // The sink is called after the lock is released, so slow output does not hold up taken() or
    // close().
    if (warn_now && warn) {
      warn(fmt::format("warning: scan candidate limit of {} addresses reached; dropping further addresses",
                       kScanAddressLimit));
    }
  }
  // The task took the address from the queue to look it up.
  void taken(std::uint64_t address) {
    std::lock_guard lock(mutex);
    waiting.erase(address);
  }
  void close() {
    std::lock_guard lock(mutex);
    tx.reset();
  }
};

// Looks up queued addresses one at a time until one resolves to a device outside `forgotten`.
asio::awaitable<std::optional<ScanFound>> resolve_candidates(ble::Platform& platform, ble::WaitContext wait,
                                                             rt::Receiver<std::uint64_t> rx,
                                                             std::shared_ptr<AddressGate> gate,
                                                             std::set<std::string> forgotten) {
  for (;;) {
    std::optional<std::uint64_t> address = co_await rx.async_receive(asio::use_awaitable);
    if (!address) co_return std::nullopt;
    // Released before the lookup starts, so an advertisement arriving during the lookup can queue
    // the address again.
    gate->taken(*address);
    auto warn = [&](const std::string& text) {
      if (wait.warn) wait.warn(fmt::format("warning: failed to resolve scan candidate at address {:#x}: {}", *address, text));
    };
    ble::Result<ble::AsyncOpPtr<ble::DevicePtr>> started = platform.device_from_address(*address);
    if (!started) {
      warn(started.error().text());
      continue;
    }
    ble::WaitResult<ble::DevicePtr> device = co_await ble::await_bounded(wait, *started);
    if (!device) {
      warn(ble::wait_error_text(device.error()));
      continue;
    }
    ble::Result<std::string> id = (*device)->device_id();
    if (!id) {
      warn(id.error().text());
      continue;
    }
    // A missing name is tolerated and becomes "phone", whereas a missing id skips the candidate,
    // since the id is what the forgotten check and the result need.
    ble::Result<std::string> name = (*device)->name();
    if (forgotten.contains(*id)) continue;
    co_return ScanFound{*id, name ? *name : std::string("phone")};
  }
}

}  // namespace

asio::awaitable<void> scan_for_candidate(ScanInputs inputs) {
  auto gate = std::make_shared<AddressGate>();
  gate->warn = inputs.wait.warn;
  auto channel = rt::unbounded_channel<std::uint64_t>();
  gate->tx = std::move(channel.first);

  // Stands unless set-up fails or a device is found, so an aborted resolver needs no branch of its
  // own.
  ScanOutcome outcome = ScanTimedOut{};
  {
    // Undoes the set-up in every case: the queue first, then the watcher and its handler.
    struct Teardown {
      std::shared_ptr<AddressGate>& gate;
      ble::WatcherPtr watcher;
      std::optional<std::uint64_t> token;
      std::optional<rt::TaskHandle<std::optional<ScanFound>>> resolver;
      clock::TimerHandle window;
      // The timer goes first so it cannot fire into the teardown. Closing the gate before stopping
      // the watcher turns a late advertisement into a no-op.
      ~Teardown() {
        window.cancel();
        if (resolver) resolver->abort();
        gate->close();
        if (watcher) {
          (void)watcher->stop();
          if (token) (void)watcher->remove_received(*token);
        }
      }
    } teardown{gate, nullptr, std::nullopt, std::nullopt, {}};

    std::optional<ble::PlatformError> failed;
    ble::Result<ble::WatcherPtr> created = inputs.platform.create_watcher();
    if (!created) {
      failed = created.error();
    } else {
      teardown.watcher = *created;
      ble::Result<void> active = teardown.watcher->set_active_scanning();
      if (!active) failed = active.error();
    }
    if (!failed) {
      // The handler holds the gate weakly, so a watcher that keeps the handler does not keep the
      // gate alive.
      ble::Result<std::uint64_t> token =
          teardown.watcher->add_received([weak = std::weak_ptr<AddressGate>(gate)](const ble::AdvertisementReceived& event)
                                             -> ble::Result<void> {
            auto advert = event.advertisement();
            if (!advert) return std::unexpected(advert.error());
            if (!matches_companion(**advert)) return {};
            auto address = event.address();
            if (!address) return std::unexpected(address.error());
            if (auto g = weak.lock()) g->offer(*address);
            return {};
          });
      if (token) teardown.token = *token;
      else failed = token.error();
    }
    // Starting comes after the handler is registered, so no early advertisement is missed.
    if (!failed) {
      ble::Result<void> started = teardown.watcher->start();
      if (!started) failed = started.error();
    }
    if (failed) {
      outcome = ScanFailed{failed->text()};
    } else {
      const auto executor = co_await asio::this_coro::executor;
      auto resolver = rt::spawn_task(executor, resolve_candidates(inputs.platform, inputs.wait, std::move(channel.second),
                                                                  gate, std::move(inputs.forgotten)));
      teardown.resolver = resolver;
      // When the window ends, only the resolver is aborted; this task then wakes, joins it and
      // reports the timeout itself.
      teardown.window = inputs.wait.clock.call_after(kScanWindow, [resolver] { resolver.abort(); });
      // Waiting through a select keeps this task abortable while the resolver runs.
      std::vector<rt::Readiness*> sources{&*teardown.resolver};
      // There is a single source, so index 0 is the only possible pick.
      rt::PickStart first = [](std::size_t) { return std::size_t{0}; };
      std::size_t which = co_await rt::select_ready(std::move(sources), std::move(first));
      (void)which;
      rt::Outcome<std::optional<ScanFound>> ended = co_await resolver.async_join(asio::use_awaitable);
      // A panic in the resolver is rethrown here, which still runs the teardown but skips sending
      // ScanFinished; it surfaces through this task's own outcome instead.
      if (const auto* panicked = std::get_if<rt::Panicked>(&ended)) throw std::runtime_error(panicked->what);
      // Index 0 is normal completion. It may still hold nullopt, when the queue closed without a
      // match, and that also leaves the timeout in place.
      if (const auto* found = std::get_if<0>(&ended); found && *found) outcome = **found;
    }
  }  // the watcher is stopped and released before the outcome goes out
  ScanFinished finished{std::move(outcome), inputs.generation};
  inputs.engine_events.try_send(EngineEvent(std::move(finished)));
}

// Returns nullopt when the device ends up unpaired and the failure text otherwise. The platform's
// two asynchronous steps, lookup and unpair, each go through a bounded wait.
asio::awaitable<std::optional<std::string>> unpair_device(ble::Platform& platform, ble::WaitContext wait,
                                                          std::string device_id) {
  ble::Result<ble::AsyncOpPtr<ble::DevicePtr>> started = platform.device_from_id(device_id);
  if (!started) co_return started.error().text();
  ble::WaitResult<ble::DevicePtr> device = co_await ble::await_bounded(wait, *started);
  if (!device) co_return ble::wait_error_text(device.error());
  // Closes the device on every exit below, early error returns included. It is declared after
  // device, so it runs while that pointer is still valid.
  struct Close {
    ble::DevicePtr& device;
    ~Close() { device->close(); }
  } close{*device};
  ble::Result<bool> paired = (*device)->is_paired();
  if (!paired) co_return paired.error().text();
  // A device that is not paired already has the wanted state, so this counts as success.
  if (!*paired) co_return std::nullopt;
  ble::Result<ble::AsyncOpPtr<ble::UnpairStatus>> unpairing = (*device)->unpair();
  if (!unpairing) co_return unpairing.error().text();
  ble::WaitResult<ble::UnpairStatus> status = co_await ble::await_bounded(wait, *unpairing);
  if (!status) co_return ble::wait_error_text(status.error());
  // Statuses 0 and 1 both count as success; a status of 2, for example, returns "unpair failed:
  // DeviceUnpairingResultStatus(2)".
  if (*status == 0 || *status == 1) co_return std::nullopt;
  co_return fmt::format("unpair failed: DeviceUnpairingResultStatus({})", *status);
}

asio::awaitable<UnpairResult> run_unpair_task(ble::Platform& platform, ble::WaitContext wait, std::string device_id,
                                              rt::Sender<EngineEvent> engine_events, std::uint64_t generation) {
  std::optional<std::string> reason = co_await unpair_device(platform, wait, device_id);
  // The event carries only the generation and goes out before the task returns; the device id and
  // failure reason are obtained by joining the task.
  engine_events.try_send(EngineEvent(UnpairFinished{generation}));
  engine_events.reset();
  co_return UnpairResult{std::move(device_id), std::move(reason)};
}

}  // namespace palisor::ble_helper::engine

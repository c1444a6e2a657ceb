#include "sidecar_world.hpp"

#include "child_io/child_thread.hpp"
#include "sidecar/cancel_generation.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "sidecar/sidecar_state.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace palisor::testing {
namespace {

std::shared_ptr<StateRegistry> registry_with(const std::shared_ptr<SidecarProcessState>& state) {
  auto registry = std::make_shared<StateRegistry>();
  registry->manage(state);
  return registry;
}

// Stands in for the processor check, so a start doesn't depend on the machine the tests run on.
bool nothing_missing(std::string_view) { return false; }

}  // namespace

// The initializers build on each other in member order: the runtime takes the chosen clock, and
// app_ takes the state, shell and runtime made before it.
SidecarWorld::SidecarWorld(ClockKind kind, RuntimeOptions options)
    : clock_(kind == ClockKind::Manual ? static_cast<clock::Clock*>(&manual_) : &clock::system_clock()),
      shell_(std::make_shared<FakeShell>()),
      runtime_(std::make_shared<Runtime>(*clock_, options)),
      state_(std::make_shared<SidecarProcessState>()),
      app_(registry_with(state_), shell_, runtime_, std::make_shared<const config::AppContext>()) {
  const char* bin = std::getenv("PALISOR_TEST_BIN_DIR");
  state_->settings.program_folder = std::filesystem::path(bin ? bin : ".");
  state_->settings.pid_folder = folder_.path() / "run";
  state_->settings.feature_missing = nothing_missing;
  // Called from the child's pipe threads too, hence the lock. It captures this, so none of those
  // threads may outlive the world.
  state_->settings.diagnostic = [this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    changed_.notify_all();
  };
}

SidecarWorld::~SidecarWorld() {
  // A start in progress (an automatic restart, say) finishes first.
  auto permit = state_->start_queue->acquire_blocking(*runtime_);
  {
    // Not running: the reader of the child cleared here counts no crash and restarts nothing.
    std::lock_guard lock(state_->process_mutex);
    state_->process.run_state = sidecar::SidecarRunState::Stopped;
  }
  sidecar::clear_sidecar_process(*state_, nullptr);
  // The child's pipe threads use this world's diagnostic sink and clock: they end first.
  (void)child_io::wait_for_child_threads(std::chrono::seconds(10));
  ::unsetenv("PALISOR_STAND_IN_SCRIPT");
  // Last, because the wait for the start queue above still uses the runtime.
  runtime_->shutdown();
}

// The environment belongs to the whole process: a new script replaces the previous one.
void SidecarWorld::script(const std::string& steps) { ::setenv("PALISOR_STAND_IN_SCRIPT", steps.c_str(), 1); }

std::vector<std::string> SidecarWorld::diagnostics() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool SidecarWorld::wait_for_diagnostic(const std::string& text, int occurrences) {
  std::unique_lock lock(mutex_);
  // Lines that arrived before the call count as well, so a test can't miss one by asking late. The
  // limit is real time even with a manual clock.
  return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
    int seen = 0;
    for (const std::string& line : lines_) seen += line.find(text) != std::string::npos;
    return seen >= occurrences;
  });
}

std::vector<shell::OrderedJson> SidecarWorld::events(const std::string& name) const {
  std::vector<shell::OrderedJson> payloads;
  for (const auto& event : shell_->events()) {
    if (event.name == name) payloads.push_back(event.payload);
  }
  return payloads;
}

bool SidecarWorld::wait_for_events(const std::string& name, std::size_t count) {
  // 6000 rounds of 5 ms make about 30 s.
  for (int i = 0; i < 6000; ++i) {
    if (events(name).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

sidecar::SidecarRunState SidecarWorld::run_state() {
  std::lock_guard lock(state_->process_mutex);
  return state_->process.run_state;
}

std::future<std::expected<void, std::string>> SidecarWorld::start_later(models::SidecarRuntime runtime) {
  // Shared, since a promise can't be copied and the callback holding it may be. A second answer
  // would throw from set_value.
  auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto future = promise->get_future();
  sidecar::start_inference_sidecar(app_, runtime, [promise](std::expected<void, std::string> outcome) {
    promise->set_value(std::move(outcome));
  });
  return future;
}

std::expected<void, std::string> SidecarWorld::start(models::SidecarRuntime runtime) {
  return answer_of<void>([&](StartAnswer done) { sidecar::start_inference_sidecar(app_, runtime, std::move(done)); });
}

bool SidecarWorld::blocking_job_runs() {
  // Shared with the job, which may still run after the wait here has given up.
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  if (!runtime_->spawn_blocking([ran] { ran->set_value(); })) return false;
  return done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

std::future<std::expected<void, std::string>> SidecarWorld::cancel(std::optional<std::string> id) {
  auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto future = promise->get_future();
  sidecar::cancel_generation(state_, app_, id, [promise](std::expected<void, std::string> outcome) {
    promise->set_value(std::move(outcome));
  });
  return future;
}

}  // namespace palisor::testing

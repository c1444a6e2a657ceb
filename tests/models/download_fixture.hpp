// A model download against the loopback server: a data folder, a catalogue with one test base
// model served by the server, a ManualClock moved forward by a pump thread, the recorded events
// and helpers to read them. For the download tests.
#pragma once

#include "core/app_handle.hpp"
#include "fake_shell.hpp"
#include "holding_fs.hpp"
#include "loopback_server.hpp"
#include "models/download_state.hpp"
#include "models/model_catalogue.hpp"
#include "models/model_download.hpp"
#include "models_world.hpp"
#include "platform/clock/manual_clock.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "temp_dir.hpp"
#include "test_certificate.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace palisor::models::testing {

// Moves the clock forward by `step` every 10 ms of real time while it runs.
class ClockPump {
 public:
  ClockPump(clock::ManualClock& clock, std::chrono::milliseconds step) : clock_(clock), step_(step) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        clock_.advance(step_);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~ClockPump() {
    stop_.store(true);
    thread_.join();
  }

 private:
  clock::ManualClock& clock_;
  std::chrono::milliseconds step_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class DownloadFixture {
 public:
  // A base model "test-base" of `size` pattern bytes as "test-base.gguf", served over TLS (with a
  // certificate the client alone trusts) when `over_tls`.
  explicit DownloadFixture(std::size_t size, std::optional<std::string> sha256 = std::nullopt, bool over_tls = false);
  ~DownloadFixture();

  ModelEntry base;
  std::string bytes;
  palisor::testing::TempDir tls_folder;
  std::optional<palisor::testing::TlsFiles> tls;
  palisor::testing::LoopbackServer server;
  fs::FaultyFs faulty;
  HoldingFs held{faulty};
  ModelsWorld world{held};
  clock::ManualClock clock;
  IoPorts io{held, clock, world.io.env};
  std::shared_ptr<palisor::testing::FakeShell> shell = std::make_shared<palisor::testing::FakeShell>();
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<StateRegistry> registry = std::make_shared<StateRegistry>();
  std::optional<AppHandle> app;
  std::optional<ModelCatalogue> catalogue;
  DownloadState state;

  DownloadEnv env() const;
  // The download as its command runs it, then the wait for the last checkpoint that a cancelled
  // or failed transfer writes after its answer.
  std::expected<void, std::string> download(std::string_view name = "test-base");
  // Waits for the last checkpoint that a cancelled or failed transfer writes after its answer.
  void wait_for_checkpoint();
  // Whether no last checkpoint is being written now. After the program's stop, which closes the
  // checkpoint's queue, one is written without the turn and holds only the file's claim.
  bool checkpoint_settled();

  std::filesystem::path final_path() const { return world.models_dir() / "test-base.gguf"; }
  std::filesystem::path part_path() const { return world.models_dir() / "test-base.gguf.part"; }
  std::filesystem::path checkpoint_path() const { return world.models_dir() / "test-base.gguf.part.json"; }

  // "status <word> <bytes>" for each "download-status", "progress" for a run of
  // "download-progress", "ai" for "ai-generation-status"; then forgets the events.
  std::vector<std::string> take_events();
  std::vector<palisor::testing::FakeShell::Event> events_seen;

 private:
  std::size_t consumed_ = 0;
};

std::string sha256_hex(std::string_view bytes);

// Waits (real time, bounded) until the condition holds.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace palisor::models::testing

// A companion bridge for the live-session tests: the bridge state registered in an application
// with a recording shell, a driver inbox the test reads, a fake sleep inhibitor and host name, an
// in-memory pairing record store, and the phone's side of an established session (the keys are
// fixed bytes, so the test can seal what the phone sends and open what the desktop sends).
#pragma once

#include "companion/ble_bridge_state.hpp"
#include "companion/driver_supervisor.hpp"
#include "companion/pairing_store.hpp"
#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "fake_shell.hpp"
#include "platform/clock/manual_clock.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace palisor::testing {

class FakeSleepInhibitor final : public power::SleepInhibitor {
 public:
  struct Held final : power::SleepInhibition {
    explicit Held(FakeSleepInhibitor& owner) : owner_(owner) { ++owner_.held; }
    ~Held() override { --owner_.held; }
    FakeSleepInhibitor& owner_;
  };
  std::expected<std::unique_ptr<power::SleepInhibition>, std::string> acquire(std::string_view reason) override {
    ++attempts;
    last_reason = std::string(reason);
    if (refuse) return std::unexpected(std::string("logind Inhibit failed: Access denied"));
    return std::unique_ptr<power::SleepInhibition>(new Held(*this));
  }
  bool refuse = false;
  int attempts = 0;
  int held = 0;  // inhibitions alive now
  std::string last_reason;
};

class FakeHostNames final : public sysinfo::HostNameSource {
 public:
  std::expected<std::string, std::string> read() override { return answer; }
  std::expected<std::string, std::string> answer = std::string("classroom-pc\n");
};

class MemoryPairingStore final : public companion::PairingRecordStore {
 protected:
  std::expected<void, std::string> save_within(const companion::PairingRecord& record,
                                               const credentials::CallLimit&) override {
    std::lock_guard lock(mutex);
    if (fail_save) return std::unexpected(std::string("keyring locked"));
    stored = record;
    ++saves;
    return {};
  }
  std::expected<std::optional<companion::PairingRecord>, std::string> load_within(
      const credentials::CallLimit&) override {
    std::lock_guard lock(mutex);
    if (fail_load) return std::unexpected(std::string("keyring unreadable"));
    return stored;
  }
  std::expected<void, std::string> remove_within(const credentials::CallLimit&) override {
    std::lock_guard lock(mutex);
    stored.reset();
    return {};
  }

 public:
  std::mutex mutex;
  std::optional<companion::PairingRecord> stored;
  bool fail_save = false;
  bool fail_load = false;
  int saves = 0;
};

// The pairing key of the tests: 32 bytes 0x41 …
std::array<std::uint8_t, 32> test_pairing_key();
companion::PairingRecord test_pairing_record(std::uint64_t epoch = 0, bool confirmed = true);
inline constexpr std::string_view kTestPairingId = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

struct SealedLine {
  std::string type;
  std::uint64_t seq = 0;
  std::string payload;
};

class SessionWorld {
 public:
  SessionWorld();
  ~SessionWorld();

  // Installs session keys as a confirmed handshake would (fixed bytes, the given epoch).
  void establish(std::uint64_t epoch = 1);
  // A frame from the phone under the phone-to-desktop key (or another 32-byte key).
  std::vector<std::uint8_t> phone_frame(std::string_view payload, std::uint64_t seq, std::uint64_t epoch = 1,
                                        std::uint8_t plane = 1) const;
  // The helper's cmd event for these bytes.
  static Json cmd_event(std::span<const std::uint8_t> bytes);
  static Json cmd_event(std::string_view clear_text);
  // Feeds a helper line to the dispatcher as the current helper's.
  void dispatch(const Json& event);

  // Every driver message posted so far, taken out of the inbox.
  std::vector<companion::DriverMessage> posted();
  // The sealed lines among them, opened with the desktop-to-phone key (the fixed one of establish()
  // unless given; non-sealed lines skipped).
  std::vector<SealedLine> sealed_lines(std::optional<std::array<std::uint8_t, 32>> key = std::nullopt);
  // The same from messages already taken.
  static std::vector<SealedLine> sealed_lines_of(const std::vector<companion::DriverMessage>& messages,
                                                 const std::array<std::uint8_t, 32>& key);
  // The plain texts of the Line messages among `messages`.
  static std::vector<std::string> plain_lines(const std::vector<companion::DriverMessage>& messages);
  std::vector<std::string> event_payloads(std::string_view name) const;

  clock::ManualClock clock;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(clock);
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<StateRegistry> registry = std::make_shared<StateRegistry>();
  std::shared_ptr<BleBridgeState> bridge = std::make_shared<BleBridgeState>();
  std::shared_ptr<FakeSleepInhibitor> inhibitor = std::make_shared<FakeSleepInhibitor>();
  std::shared_ptr<FakeHostNames> host_names = std::make_shared<FakeHostNames>();
  std::shared_ptr<MemoryPairingStore> store = std::make_shared<MemoryPairingStore>();
  std::optional<AppHandle> app;
  std::optional<Channel<companion::DriverMessage>::Receiver> inbox;
  std::optional<Channel<companion::DriverMessage>::Sender> supervisor_side;
};

}  // namespace palisor::testing

// A bridge for the pairing tests: BleBridgeState in a registry with a fake shell, a runtime on a
// manual clock, the supervisor's inbox held by the test (what the pairing code posts is read back
// as text) and the pairing record in an in-memory credential store. Helper lines go through the
// real dispatcher; phone messages through the protocol reader and phone_pairing_event.
#pragma once

#include "companion/ble_bridge_state.hpp"
#include "companion/bridge_driver.hpp"
#include "companion/pairing/pairing_commands.hpp"
#include "companion/pairing/pairing_driver.hpp"
#include "companion/protocol/command.hpp"
#include "core/overloaded.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "fake_shell.hpp"
#include <gtest/gtest.h>
#include "memory_credential_store.hpp"
#include "pipe_threads.hpp"
#include "platform/clock/manual_clock.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace palisor::companion {

class PairingWorld {
 public:
  using Inbox = Channel<DriverMessage>;

  explicit PairingWorld(RuntimeOptions options = {}) : runtime(std::make_shared<Runtime>(clock, options)) {
    registry->manage(bridge);
    app.emplace(registry, shell, runtime, std::make_shared<const config::AppContext>());
    auto [sender, receiver] = Inbox::make();
    bridge->driver.emplace(sender);
    inbox_sender.emplace(std::move(sender));
    inbox.emplace(std::move(receiver));
    auto held = credentials;
    auto entry = std::make_shared<PairingCredentialEntry>(
        [held]() -> std::expected<std::shared_ptr<credentials::CredentialStore>, std::string> { return held; });
    set_pairing_record_store(*bridge, std::make_shared<OsPairingStore>(entry));
  }
  ~PairingWorld() {
    runtime->shutdown();
    // A helper's link threads (a test that starts the supervisor) use this world's clock.
    testing::expect_pipe_threads_ended();
  }

  // What was posted to the supervisor since the last call: lines as their text, a start as "<start>".
  std::vector<std::string> posted() {
    std::vector<std::string> out;
    while (auto message = inbox->try_recv()) {
      if (auto* line = std::get_if<driver::Line>(&*message)) out.push_back(line->text);
      else if (std::holds_alternative<driver::Start>(*message)) out.push_back("<start>");
      // The session reset's request to drop queued sealed lines is not the pairing's.
      else if (std::holds_alternative<driver::DropSealedLines>(*message)) continue;
      else out.push_back("<other>");
    }
    return out;
  }

  // The payloads of the events with this name, compact, in order.
  std::vector<std::string> events(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& event : shell->events()) {
      if (event.name == name) out.push_back(event.payload.dump());
    }
    return out;
  }
  // The "phase" member of the last "companion:pairing" event.
  nlohmann::json last_phase() const {
    const auto all = events("companion:pairing");
    if (all.empty()) return "none";
    return nlohmann::json::parse(all.back())["phase"];
  }

  // One helper line through the dispatcher, as the current helper's.
  void helper_says(const std::string& line) { dispatch_helper_line(*app, line, 0, *inbox_sender); }
  void candidate(const std::string& id = "phone-1", const std::string& name = "Palisor") {
    helper_says(R"({"type":"candidate","device_id":")" + id + R"(","name":")" + name + R"("})");
  }
  // One clear phone message: read as the phone's message, then its pairing event, if any.
  void phone_says(const std::string& message) {
    auto read = parse_command(message);
    if (!read) return;
    if (auto event = phone_pairing_event(read->body)) handle_pairing_event(*app, std::move(*event));
  }

  // The paired-phone operations, their answers waited for.
  std::expected<OrderedJson, std::string> list() {
    return answer_of<OrderedJson>("the list", [&](ListDone done) { list_paired(*bridge, *runtime, std::move(done)); });
  }
  std::expected<void, std::string> forget(const std::string& device_id) {
    return answer_of<void>("the forget", [&](ForgetDone done) { forget_phone(*app, bridge, device_id, std::move(done)); });
  }

  std::optional<PairingRecord> stored() const {
    auto text = credentials->peek(std::string(kPairingService), std::string(kPairingAccount));
    if (!text) return std::nullopt;
    auto record = read_pairing_record(*text);
    if (!record) return std::nullopt;
    return *record;
  }
  void store(const std::string& device_id, const std::string& name = "Phone") {
    PairingRecord record;
    record.k_pair_b64 = std::string(43, 'A') + "=";
    record.pairing_id = std::string(64, 'a');
    record.device_id = device_id;
    record.device_name = name;
    (void)credentials->set(std::string(kPairingService), std::string(kPairingAccount), write_pairing_record(record));
  }

  template <class T, class Start>
  static std::expected<T, std::string> answer_of(const char* what, Start start) {
    auto answered = std::make_shared<std::promise<std::expected<T, std::string>>>();
    auto future = answered->get_future();
    start([answered](std::expected<T, std::string> answer) { answered->set_value(std::move(answer)); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << what << " was not answered";
      return std::unexpected(std::string("no answer"));
    }
    return future.get();
  }

  clock::ManualClock clock;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>();
  std::shared_ptr<StateRegistry> registry = std::make_shared<StateRegistry>();
  std::shared_ptr<BleBridgeState> bridge = std::make_shared<BleBridgeState>();
  std::shared_ptr<testing::MemoryCredentialStore> credentials = std::make_shared<testing::MemoryCredentialStore>();
  std::optional<AppHandle> app;
  std::optional<Inbox::Sender> inbox_sender;
  std::optional<Inbox::Receiver> inbox;
};

// The payload of a pair_msg line, or null for any other line.
inline nlohmann::json pair_payload(const std::string& line) {
  nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
  if (!parsed.is_object() || parsed.value("type", "") != "pair_msg") return nullptr;
  return parsed["payload"];
}

// A posted line in short: the pair_msg kind (with a cancel's reason), else the line itself.
inline std::string short_line(const std::string& line) {
  const nlohmann::json payload = pair_payload(line);
  if (payload.is_null()) return line;
  std::string kind = payload["kind"];
  if (kind == "pair_cancel") kind += " " + payload["reason"].get<std::string>();
  return kind;
}

inline std::vector<std::string> short_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(short_line(line));
  return out;
}

}  // namespace palisor::companion

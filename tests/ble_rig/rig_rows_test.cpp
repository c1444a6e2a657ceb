// The built helper on the real Linux Bluetooth stack of the rig (run-rig.sh): bluetoothd 5.66 and
// the kernel's LE stack over two virtual controllers, the helper on hci0 as on a user's machine,
// the simulated phone on hci1 through the rig's phone (a BlueZ GATT application, advertisement and
// agent). Each row reads the helper's events exactly, as the fake BlueZ's rows do; the rows run
// only inside the rig.
#include "helper_child.hpp"
#include "helper_with_phone.hpp"
#include "rig_phone.hpp"
#include "rig_stack.hpp"
#include "sim_phone.hpp"
#include "sim_phone_data_plane.hpp"

#include "core/base64.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace palisor::testing {
namespace on_rig {

using rig::Advertised;
using rig::RigPhone;
using rig::RigStack;

const std::string kRigDevice = RigStack::kPhoneId;
const std::string kReady = R"({"type":"ready"})";
const std::string kScanning = R"({"type":"log","level":"info","msg":"start_pairing requested — scanning"})";

std::string rig_status(const std::string& state, bool capable = false, bool device = true) {
  const bool connected = state == "connected" || state == "ready";
  return std::string(R"({"type":"status","connected":)") + (connected ? "true" : "false") + R"(,"device_id":)" +
         (device ? "\"" + kRigDevice + "\"" : std::string("null")) + R"(,"helper_state":")" + state +
         R"(","checkout_capable":)" + (capable ? "true" : "false") + R"(,"transfer_capable":)" +
         (capable ? "true" : "false") + R"(,"data_plane":")" + (capable ? "gatt" : "pending") + R"("})";
}
std::string nobody(const std::string& state) { return rig_status(state, false, false); }
const std::string kRigCandidate = R"({"type":"candidate","device_id":")" + kRigDevice + R"(","name":"Palisor"})";

std::vector<std::string> joined(std::vector<std::string> lines, const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}
const std::vector<std::string> kUntilCeremony = {kReady, kScanning, nobody("scanning"), rig_status("scanning"),
                                                 rig_status("connecting")};
const std::vector<std::string> kRigPairedAndReady =
    joined(kUntilCeremony, {rig_status("connected"), kRigCandidate, rig_status("connected", true),
                            rig_status("ready", true)});
std::vector<std::string> warned(const std::string& type, const std::string& message) {
  return {R"({"type":"log","level":"warn","msg":")" + message + R"("})",
          R"({"type":")" + type + R"(","message":")" + message + R"("})"};
}

// The lines that end a ceremony whatever its outcome: a row waiting for "ready" stops there too.
const std::vector<std::string> kCeremonyEnds = {R"("type":"pairing_failed")", R"("type":"bond_refused")",
                                                 "pairing scan timed out"};

// The helper's lines up to the one containing `marker` (or one of `or_ends`), that one last; a
// helper that has not written it within `guard` (a guard against a hang, not a timing check: a
// helper that keeps writing other lines is stopped too) fails the row.
std::vector<std::string> lines_to(HelperChild& helper, const std::string& marker,
                                  std::chrono::seconds guard = std::chrono::seconds(120),
                                  const std::vector<std::string>& or_ends = {}) {
  std::vector<std::string> lines;
  const auto give_up = std::chrono::steady_clock::now() + guard;
  auto left = [&give_up] {
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      give_up - std::chrono::steady_clock::now()));
  };
  for (auto line = helper.next_line_within(left()); line; line = helper.next_line_within(left())) {
    lines.push_back(*line);
    if (line->find(marker) != std::string::npos) return lines;
    for (const std::string& end : or_ends) {
      if (line->find(end) != std::string::npos) return lines;
    }
  }
  ADD_FAILURE() << "no line with " << marker << " after " << lines.size() << " lines"
                << (lines.empty() ? std::string() : ", the last " + lines.back());
  return lines;
}

// Ends the helper and tells what it wrote: `lines`, the lines after them and its stderr, for a
// row's failure message.
std::string ended_helper_report(HelperChild& helper, const std::vector<std::string>& lines) {
  helper.close_input();
  const std::vector<std::string> rest = helper.finish();
  return fmt::format("the helper's lines:\n{}\nafter them:\n{}\nits stderr:\n{}", fmt::join(lines, "\n"),
                     fmt::join(rest, "\n"), helper.error_text());
}

// The helper's CPU time (user and system) so far, from /proc.
std::chrono::duration<double> cpu_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return std::chrono::duration<double>(ticks / static_cast<double>(sysconf(_SC_CLK_TCK)));
}

std::vector<std::uint8_t> rig_bytes(std::size_t n, unsigned seed) {
  std::mt19937 engine(seed);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(engine());
  return bytes;
}

SimPhoneScript rig_script() {
  SimPhoneScript script;
  script.address = "0x00aa01010001";  // hci1's address
  return script;
}

// The phone on hci1 and the helper on hci0, the helper on the rig's system bus.
struct RigWorld {
  SimPhone phone;
  RigPhone stage;
  HelperChild helper;
  explicit RigWorld(SimPhoneScript script = rig_script(), Advertised advertised = Advertised::NameAndService)
      : phone(std::move(script)),
        stage(phone.env(), advertised),
        helper({std::string("DBUS_SYSTEM_BUS_ADDRESS=") + rig::kSystemBus}) {}

  // start_pairing; the phone advertises once the helper scans; the helper's lines up to `marker`.
  std::vector<std::string> pair(const std::string& marker) {
    EXPECT_TRUE(phone.accept());
    helper.write_line(R"({"type":"start_pairing"})");
    EXPECT_EQ(phone.next_event(), "scan on");
    phone.advertise();
    return lines_to(helper, marker, std::chrono::seconds(120), kCeremonyEnds);
  }
  std::vector<std::string> finish() {
    helper.close_input();
    return helper.finish();
  }
};

class RigRows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig::inside_rig()) << "the rig's rows run inside the rig: tests/ble_rig/run-rig.sh";
    ASSERT_TRUE(RigStack::get().ready()) << RigStack::get().failure();
    RigStack::get().forget_devices();
  }
  void TearDown() override {
    if (RigStack::get().privacy()) RigStack::get().restart(false);
  }
};

// The lines of a pairing with LE privacy on: until the ceremony hands over the phone's IRK, BlueZ
// knows the phone by its resolvable private address, and the helper names it so ("…/random", shown
// here as kRpa); from the bond on, by its identity address.
const std::string kRpa = "bluez/00:AA:01:00:00:00/<private>/random";
const std::vector<std::string> kRigPairedAndReadyPrivately = [] {
  std::vector<std::string> lines = {kReady, kScanning, nobody("scanning")};
  for (const char* state : {"scanning", "connecting", "connected"}) {
    std::string line = rig_status(state);
    line.replace(line.find(kRigDevice), kRigDevice.size(), kRpa);
    lines.push_back(line);
  }
  return joined(lines, {rig_status("connected"), kRigCandidate, rig_status("connected", true), rig_status("ready", true)});
}();

// `lines` with each resolvable private address of the phone written as kRpa.
std::vector<std::string> rpa_hidden(std::vector<std::string> lines) {
  const std::string prefix = "bluez/00:AA:01:00:00:00/";
  for (std::string& line : lines) {
    const std::size_t at = line.find(prefix);
    if (at == std::string::npos || line.compare(at + prefix.size() + 17, 7, "/random") != 0) continue;
    // A resolvable private address: its two top bits 01.
    const int top = std::stoi(line.substr(at + prefix.size(), 2), nullptr, 16);
    if ((top & 0xc0) == 0x40) line.replace(at, prefix.size() + 24, kRpa);
  }
  return lines;
}

// A helper paired with its phone; `ready` says whether the link got there (the row stops if not).
struct ReadyRig : RigWorld {
  bool ready = false;
  explicit ReadyRig(SimPhoneScript script = rig_script(), bool privacy = false) : RigWorld(std::move(script)) {
    const std::vector<std::string> lines = pair(R"("helper_state":"ready")");
    if (privacy) EXPECT_EQ(rpa_hidden(lines), kRigPairedAndReadyPrivately);
    else EXPECT_EQ(lines, kRigPairedAndReady);
    ready = !lines.empty() && lines.back() == kRigPairedAndReady.back();
  }
};

// A powered adapter is the idle start: the helper reports no status until something changes.
TEST_F(RigRows, TheAdapterIsPresentAndPowered) {
  RigWorld world;
  EXPECT_EQ(world.finish(), std::vector<std::string>{kReady});
  EXPECT_EQ(world.helper.exit_code(), 0);
}

TEST_F(RigRows, PairsByNumericComparisonThroughTheHelpersAgent) {
  RigWorld world;
  EXPECT_EQ(world.pair(R"("helper_state":"ready")"), kRigPairedAndReady);
  EXPECT_EQ(world.stage.agent_calls(), std::vector<std::string>{"RequestConfirmation"});
  world.finish();
  EXPECT_NE(world.helper.error_text().find("PairingRequested fired with kind DevicePairingKinds(8)\n"), std::string::npos)
      << world.helper.error_text();
  EXPECT_EQ(world.stage.problems(), std::vector<std::string>{});
}

TEST_F(RigRows, ThePhoneRejectsTheBond) {
  SimPhoneScript script = rig_script();
  script.pairing_status = 19;
  RigWorld world(script);
  // bluetoothd answers Pair with AuthenticationFailed for the phone's refusal.
  EXPECT_EQ(world.pair("bond_refused"),
            joined(kUntilCeremony, warned("bond_refused", "pairing failed: pairing ceremony failed: DevicePairingResultStatus(9)")));
}

struct AdvertRow {
  const char* name;
  Advertised advertised;
};

class RigAdverts : public RigRows, public ::testing::WithParamInterface<AdvertRow> {};

// The engine's own match takes a phone by its name or by its service alone.
TEST_P(RigAdverts, APhoneIsFoundByEither) {
  RigWorld world(rig_script(), GetParam().advertised);
  EXPECT_EQ(world.pair(R"("helper_state":"ready")"), kRigPairedAndReady);
  EXPECT_EQ(world.stage.problems(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Rows, RigAdverts,
                         ::testing::Values(AdvertRow{"NameOnly", Advertised::NameOnly},
                                           AdvertRow{"ServiceOnly", Advertised::ServiceOnly}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RigRows, ASessionCarriesACommandEachWayAndCoalescesState) {
  ReadyRig world;
  ASSERT_TRUE(world.ready);
  world.helper.write_line(R"({"type":"open_session","payload_b64":"eyJzZXNzaW9uIjoxfQ=="})");
  EXPECT_EQ(world.phone.next_write("manifest_in"), (std::vector<std::uint8_t>{'{', '"', 's', 'e', 's', 's', 'i', 'o', 'n', '"', ':', '1', '}'}));
  world.phone.notify("cmd_out", {'{', '"', 'o', 'k', '"', ':', '1', '}'});
  EXPECT_EQ(lines_to(world.helper, R"("type":"cmd")").back(), R"({"type":"cmd","payload_b64":"eyJvayI6MX0="})");
  // "3" goes out at once; "1" waits behind it and is replaced by "2" before it is written.
  world.helper.write_line(R"({"type":"update_state_queued","payload_b64":"Mw=="})");
  world.helper.write_line(R"({"type":"update_state","payload_b64":"MQ=="})");
  world.helper.write_line(R"({"type":"update_state","payload_b64":"Mg=="})");
  EXPECT_EQ(world.phone.next_framed_write("state_in"), std::vector<std::uint8_t>{'3'});
  EXPECT_EQ(world.phone.next_framed_write("state_in"), std::vector<std::uint8_t>{'2'});
  EXPECT_EQ(world.stage.problems(), std::vector<std::string>{});
}

// Pair, a session with a command each way, a 1 MiB clip with a lost frame resumed at its nack,
// the phone out of range and back, unpair; the helper's CPU time per MiB of the clip.
TEST_F(RigRows, EndToEndWithALostFrameOutOfRangeAndForget) {
  ReadyRig world;
  ASSERT_TRUE(world.ready);
  world.helper.write_line(R"({"type":"open_session","payload_b64":"eyJzZXNzaW9uIjoxfQ=="})");
  ASSERT_TRUE(world.phone.next_write("manifest_in"));
  world.phone.notify("cmd_out", {'{', '}'});
  EXPECT_EQ(lines_to(world.helper, R"("type":"cmd")").back(), R"({"type":"cmd","payload_b64":"e30="})");

  PhoneTransferId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x40 + i);
  PhoneTransfer clip = phone_transfer(kPhoneAudioStream, id, rig_bytes(1 << 20, 7));
  clip.drop_once_at = 244 * 10;
  const auto cpu_before = cpu_of(world.helper.pid());
  const auto wall_before = std::chrono::steady_clock::now();
  // The clip streams on a thread of its own while the helper's lines are read here (its audio event
  // is larger than a pipe holds). A helper quiet for two minutes (a guard against a hang, not a
  // timing check) or one that ends the clip without its audio hangs up the phone, so the rows
  // after it still run.
  PhoneTransferResult result;
  std::thread streamer([&] { result = stream_transfer(world.phone, clip); });
  const std::vector<std::string> during = lines_to(world.helper, R"("type":"l2cap_audio")", std::chrono::seconds(120),
                                                   {R"("type":"error")", R"("helper_state":"reconnecting")"});
  const bool heard = !during.empty() && during.back().find(R"("type":"l2cap_audio")") != std::string::npos;
  if (!heard) world.stage.hang_up();
  streamer.join();
  if (!heard) {
    const std::vector<std::string> rest = world.finish();
    FAIL() << "the 1 MiB clip stopped moving (" << result.failure << "); the helper's lines during it:\n"
           << fmt::format("{}", fmt::join(during, "\n")) << "\nafter it:\n" << fmt::format("{}", fmt::join(rest, "\n"))
           << "\nits stderr:\n" << world.helper.error_text();
  }
  ASSERT_EQ(result.end, PhoneTransferResult::End::Settled) << result.failure;
  const std::string id_text = transfer_id_text(id);
  std::vector<std::uint64_t> nacked;
  for (const PhoneDataControl& reply : result.replies) {
    if (reply.kind == "data_nack") nacked.push_back(reply.offset);
  }
  EXPECT_NE(std::find(nacked.begin(), nacked.end(), 244 * 10), nacked.end()) << fmt::format("nacks at {}", fmt::join(nacked, ", "));
  EXPECT_EQ(result.replies.back(), (PhoneDataControl{"data_settled", id_text, 1 << 20}));
  const auto audio = nlohmann::json::parse(during.back(), nullptr, false);
  const auto cpu = cpu_of(world.helper.pid()) - cpu_before;
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_before;
  EXPECT_EQ(audio["byte_count"], 1 << 20);
  EXPECT_EQ(audio["data"], base64::encode(clip.bytes));
  std::printf("ble-rig: 1 MiB clip: helper CPU %.3f s per MiB, %.1f s wall, nacks at %s\n", cpu.count(), wall.count(),
              fmt::format("{}", fmt::join(nacked, ", ")).c_str());
  RecordProperty("helper_cpu_ms_per_mib", static_cast<int>(cpu.count() * 1000));
  RecordProperty("clip_wall_ms", static_cast<int>(wall.count() * 1000));

  // bluetoothd drops the link's services before its connection: the helper first reports the GATT
  // capabilities gone, then the disconnect.
  world.stage.leave();
  std::vector<std::string> gone = lines_to(world.helper, "reconnecting");
  if (!gone.empty() && gone.front() == rig_status("ready")) gone.erase(gone.begin());
  EXPECT_EQ(gone, (std::vector<std::string>{R"({"type":"log","level":"warn","msg":"Bluetooth device disconnected"})",
                                            rig_status("reconnecting")}));
  world.stage.come_back();
  const std::vector<std::string> back = lines_to(world.helper, R"("helper_state":"ready")");
  EXPECT_EQ(back.back(), rig_status("ready", true));

  world.helper.write_line(R"({"type":"forget","device_id":")" + kRigDevice + R"("})");
  EXPECT_TRUE(contains(lines_to(world.helper, "paired_devices"), nobody("idle")));
  // The engine writes those lines before its unpair runs: what counts is bluetoothd. RemoveDevice
  // takes the desktop's device object off the bus (a guard of 20 s against a hang, not a timing
  // check) ...
  const std::string kUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
  std::string answer = RigStack::get().phone_connected_on_desktop();
  for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       answer != kUnknownObject && std::chrono::steady_clock::now() < give_up;
       answer = RigStack::get().phone_connected_on_desktop()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(answer, kUnknownObject) << "the forgotten phone's Device1 on the desktop's adapter";
  // ... and the phone, still advertising, is not connected again: watched for five seconds, no
  // Device1 of its address reads Connected.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       answer != "true" && std::chrono::steady_clock::now() < until;
       answer = RigStack::get().phone_connected_on_desktop()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(answer, "true") << "the forgotten phone connected again";
  world.finish();
  EXPECT_EQ(world.helper.exit_code(), 0);
  EXPECT_EQ(world.stage.problems(), std::vector<std::string>{});
}

// A checkout write the phone refuses for lack of authentication. A GATT application cannot answer
// ATT 0x05: bluetoothd answers the phone's NotPermitted with "write not permitted" (0x03), which
// the helper reports as a failed write, not as a refused pairing.
TEST_F(RigRows, ARefusedCheckoutIsAFailedWrite) {
  ReadyRig world;
  ASSERT_TRUE(world.ready);
  world.phone.refuse_writes("checkout_in", 2, 0x05);
  world.helper.write_line(R"({"type":"send_checkout","payload_b64":"e30="})");
  const std::string text =
      "write to checkout_in failed: GATT write failed: status=GattCommunicationStatus(2), protocol_error=Some(3)";
  EXPECT_EQ(lines_to(world.helper, R"("type":"error")"),
            (std::vector<std::string>{R"({"type":"log","level":"error","msg":")" + text + R"("})",
                                      R"({"type":"error","message":")" + text + R"("})"}));
}

// A write the phone refuses with an application ATT error reaches the desktop with that code.
TEST_F(RigRows, AWriteRefusedWithAnApplicationErrorCarriesItsCode) {
  ReadyRig world;
  ASSERT_TRUE(world.ready);
  world.phone.refuse_writes("state_in", 2, 0x80);
  world.helper.write_line(R"({"type":"update_state_queued","payload_b64":"e30="})");
  const std::string text =
      "write to state_in failed: GATT write failed: status=GattCommunicationStatus(2), protocol_error=Some(128)";
  EXPECT_EQ(lines_to(world.helper, R"("type":"error")"),
            (std::vector<std::string>{R"({"type":"log","level":"error","msg":")" + text + R"("})",
                                      R"({"type":"error","message":")" + text + R"("})"}));
}

// bluetoothd restarting under a running session with the phone pinned, as the program pins it
// once paired: the helper finds the phone again, with no ceremony. Over EATT the old bluetoothd's
// bearers close as it stops and the kernel drops the link; the helper reports the disconnect, the
// adapter going and coming back, and reconnects the pinned phone.
TEST_F(RigRows, BluetoothdRestartsUnderARunningSession) {
  ReadyRig world;
  ASSERT_TRUE(world.ready);
  world.helper.write_line(R"({"type":"set_pin","device_id":")" + kRigDevice + R"("})");
  EXPECT_EQ(lines_to(world.helper, R"("helper_state")"),
            (std::vector<std::string>{R"({"type":"log","level":"info","msg":"Pin set to )" + kRigDevice + R"("})",
                                      rig_status("ready", true)}));
  RigStack::get().restart();
  ASSERT_TRUE(RigStack::get().ready()) << RigStack::get().failure();
  const std::vector<std::string> lines = lines_to(world.helper, rig_status("ready", true), std::chrono::seconds(90),
                                                  {R"("type":"pairing_failed")", R"("helper_state":"idle")"});
  if (lines.empty() || lines.back() != rig_status("ready", true)) {
    FAIL() << "the session did not come back; " << ended_helper_report(world.helper, lines);
  }
  std::printf("ble-rig: the helper's lines after the restart:\n%s\n", fmt::format("{}", fmt::join(lines, "\n")).c_str());
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("pairing"), std::string::npos) << line;
    EXPECT_EQ(line.find(R"("type":"candidate")"), std::string::npos) << line;
  }
  world.helper.write_line(R"({"type":"update_state_queued","payload_b64":"e30="})");
  const std::optional<std::vector<std::uint8_t>> written = world.phone.next_write("state_in");
  if (written != std::vector<std::uint8_t>{'{', '}'}) {
    FAIL() << "the write after the restart did not reach the phone; " << ended_helper_report(world.helper, lines);
  }
  // The stopped bluetoothd releases the phone's agent; no second comparison is asked.
  EXPECT_EQ(world.stage.agent_calls(), (std::vector<std::string>{"RequestConfirmation", "Release"}));
}

// bluetoothd restarting during the pairing scan: the new bluetoothd knows no discovery session of
// the helper's, and the helper discovers again (its own scan once the engine has seen the adapter
// go and come back, or its discovery session following the new bluetoothd) and pairs the phone
// with no failed scan.
TEST_F(RigRows, BluetoothdRestartsDuringThePairingScan) {
  RigWorld world;
  EXPECT_TRUE(world.phone.accept());
  world.helper.write_line(R"({"type":"start_pairing"})");
  EXPECT_EQ(world.phone.next_event(), "scan on");
  RigStack::get().restart();
  ASSERT_TRUE(RigStack::get().ready()) << RigStack::get().failure();
  world.phone.advertise();
  const std::vector<std::string> lines =
      lines_to(world.helper, R"("helper_state":"ready")", std::chrono::seconds(120), kCeremonyEnds);
  std::printf("ble-rig: the helper's lines across the restart:\n%s\n", fmt::format("{}", fmt::join(lines, "\n")).c_str());
  if (lines.empty() || lines.back() != rig_status("ready", true)) {
    FAIL() << "the helper did not pair after the restart; " << ended_helper_report(world.helper, lines);
  }
  world.finish();
  EXPECT_EQ(world.helper.error_text().find("Bluetooth discovery"), std::string::npos) << world.helper.error_text();
}

// Pairs the phone with LE privacy on (turned on before pairing, so the bond carries the phone's
// IRK): the lines name its private address until the bond, its identity address after it. With
// `leave`, the phone then goes out of range before it stops, as a phone does: its application
// does not go away under a live link (see the reconnect row below).
void pair_privately(bool leave = false) {
  RigStack::get().restart(true);
  ASSERT_TRUE(RigStack::get().ready()) << RigStack::get().failure();
  ReadyRig world(rig_script(), true);
  ASSERT_TRUE(world.ready);
  if (leave) {
    world.stage.leave();
    EXPECT_EQ(lines_to(world.helper, "Bluetooth device disconnected").back(),
              R"({"type":"log","level":"warn","msg":"Bluetooth device disconnected"})");
  }
  world.finish();
}

TEST_F(RigRows, APhoneWithAPrivateAddressIsNamedByItsIdentityOnceBonded) { pair_privately(); }

// With LE privacy on and bluetoothd restarted, the pinned phone's device id still finds it: it
// reconnects and no ceremony runs. The phone leaves before the restart: here the phone and the
// desktop share one bluetoothd, and one that stops with the phone's application registered under
// a live link removes the companion's service from the desktop's cache of the phone's table but
// keeps the table's old database hash, so the next connection skips discovery ("DB Hash match")
// and finds no companion service (docs/ble-helper.md).
TEST_F(RigRows, ThePinnedPhoneReconnectsUnderPrivacyAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(pair_privately(true));
  RigStack::get().restart(true);
  ASSERT_TRUE(RigStack::get().ready()) << RigStack::get().failure();
  SimPhoneScript script = rig_script();
  script.paired = true;
  RigWorld world(script);
  ASSERT_TRUE(world.phone.accept());
  world.phone.advertise();
  world.helper.write_line(R"({"type":"set_pin","device_id":")" + kRigDevice + R"("})");
  const std::vector<std::string> lines = lines_to(world.helper, R"("helper_state":"ready")", std::chrono::seconds(60));
  if (lines.empty() || lines.back() != rig_status("ready", true)) {
    FAIL() << "the pinned phone did not come back; " << ended_helper_report(world.helper, lines);
  }
  EXPECT_EQ(world.stage.agent_calls(), std::vector<std::string>{});
  world.finish();
}

}  // namespace on_rig
}  // namespace palisor::testing

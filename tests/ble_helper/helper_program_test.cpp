// The built helper driven through its standard streams, as the desktop program drives it.
#include "helper_child.hpp"
#include "sim_radio_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace palisor::testing {
namespace {

const std::string kReady = R"({"type":"ready"})";
const std::string kTagList =
    "`open_session`, `update_state`, `update_state_queued`, `close_session`, `send_checkout`, `revoke_checkout`, "
    "`checkout_delete_ack`, `pair_msg`, `send_bundle`, `l2cap_mode`, `set_pin`, `start_pairing`, `cancel_pairing`, "
    "`list_paired`, `forget`, `shutdown`";

// The engine's start without a Bluetooth adapter.
const std::string kNoAdapter =
    R"x({"type":"log","level":"error","msg":"Bluetooth adapter unavailable: get default Bluetooth adapter: no result object (0x00000000)"})x";
const std::string kAdapterWaitElapsed =
    R"({"type":"log","level":"error","msg":"Bluetooth radio initialization failed: get default Bluetooth adapter: deadline has elapsed"})";
std::string status(const std::string& state) {
  return R"({"type":"status","connected":false,"device_id":null,"helper_state":")" + state +
         R"(","checkout_capable":false,"transfer_capable":false,"data_plane":"pending"})";
}

// The line loop's own lines: the engine's two start lines, which interleave with them, taken out
// once each (in their order).
std::vector<std::string> loop_lines(std::vector<std::string> lines) {
  auto log = std::find(lines.begin(), lines.end(), kNoAdapter);
  auto unsupported = std::find(lines.begin(), lines.end(), status("bt_unsupported"));
  EXPECT_TRUE(log != lines.end() && unsupported != lines.end() && log < unsupported);
  if (log == lines.end() || unsupported == lines.end()) return lines;
  lines.erase(unsupported);
  lines.erase(std::find(lines.begin(), lines.end(), kNoAdapter));
  return lines;
}

std::string warn(const std::string& text) {
  return R"({"type":"log","level":"warn","msg":"unrecognized stdin line: )" + text + R"("})";
}
std::string bogus_warn(int column) {
  return warn("unknown variant, expected one of " + kTagList + " at line 1 column " + std::to_string(column));
}

struct Script {
  const char* name;
  std::string input;  // the whole of standard input, closed after it
  std::vector<std::string> output;
  int exit_code;
  std::string error_text;
};

class HelperScript : public ::testing::TestWithParam<Script> {};

TEST_P(HelperScript, WritesTheseLinesAndEnds) {
  const Script& script = GetParam();
  HelperChild helper;
  helper.write_input(script.input, true);
  EXPECT_EQ(loop_lines(helper.finish()), script.output);
  EXPECT_EQ(helper.exit_code(), script.exit_code);
  EXPECT_EQ(helper.error_text(), script.error_text);
}

std::vector<Script> scripts() {
  const std::string bogus = R"({"type":"bogus"})";
  const std::string huge(17 * 1024 * 1024, 'a');
  return {
      {"ready_first_and_end_of_input_is_shutdown", "", {kReady}, 0, ""},
      {"blank_and_space_only_lines_are_silent", "\n   \n\t\r\n\xe3\x80\x80\n", {kReady}, 0, ""},
      // The column shows the reader saw the bare command: trimmed of spaces, CR, U+3000 and U+00A0.
      {"spaced_and_crlf_commands_read_as_bare",
       "   " + bogus + " \t\r\n\xe3\x80\x80" + bogus + "\xc2\xa0\n",
       {kReady, bogus_warn(15), bogus_warn(15)}, 0, ""},
      {"a_bogus_type_is_reported_and_reading_goes_on",
       bogus + "\n" + R"({"type":"List_paired"})" + "\n",
       {kReady, bogus_warn(15), bogus_warn(21)}, 0, ""},
      {"two_objects_on_a_line_run_neither",
       R"({"type":"list_paired"}{"type":"shutdown"})" "\n" + bogus + "\n",
       {kReady, warn("trailing characters at line 1 column 23"), bogus_warn(15)}, 0, ""},
      {"field_faults_carry_no_position",
       R"({"type":"open_session","payload_b64":null})" "\n" R"({"type":"forget","device_id":"a","device_id":"b"})" "\n",
       {kReady, warn("invalid type: null, expected a string"), warn("duplicate field `device_id`")}, 0, ""},
      // A value of the rejected line never reaches the log, whichever part of the line was bad.
      {"a_rejected_line_is_logged_without_its_values",
       R"({"type":"k_pair=c2VjcmV0LWtleQ"})" "\n" R"({"type":"forget","device_id":8615553})" "\n"
       R"(["pair_msg"] )" "\n" R"("k_pair=c2VjcmV0LWtleQ")" "\n" R"({"type":"set_pin","device_id":true})" "\n",
       {kReady, bogus_warn(31), warn("invalid type: integer, expected a string"),
        warn("invalid length 0, expected struct variant HelperCommand::PairMsg with 1 element"),
        warn("invalid type: string, expected internally tagged enum HelperCommand at line 1 column 23"),
        warn("invalid type: boolean, expected a string")},
       0, ""},
      {"array_forms_of_the_wrong_length",
       R"(["shutdown",5])" "\n" R"(["l2cap_mode","audio"])" "\n",
       {kReady, warn("invalid length 1, expected 0 elements in sequence"),
        warn("invalid length 1, expected struct variant HelperCommand::L2capMode with 3 elements")},
       0, ""},
      {"lines_after_shutdown_are_never_read", "  {\"type\":\"shutdown\"}\r\n" + bogus + "\n\xff\n", {kReady}, 0, ""},
      {"array_shutdown_ends_too", R"(["shutdown"])" "\n" + bogus + "\n", {kReady}, 0, ""},
      {"a_line_that_is_not_utf8_ends_with_the_report_after_queued_events",
       bogus + "\n{\"type\":\"\xff\"}\n" + bogus + "\n",
       {kReady, bogus_warn(15)}, 1,
       "Error: failed reading helper stdin\n\nCaused by:\n    stream did not contain valid UTF-8\n"},
      {"an_encoded_surrogate_is_not_utf8", "{\"type\":\"\xed\xa0\x80\"}\n", {kReady}, 1,
       "Error: failed reading helper stdin\n\nCaused by:\n    stream did not contain valid UTF-8\n"},
      {"an_overlong_line_is_refused_and_the_next_runs", huge + "\n" + bogus + "\n",
       {kReady, warn("line is longer than 16777216 bytes"), bogus_warn(15)}, 0, ""},
      {"a_last_line_without_lf_is_still_read", bogus, {kReady, bogus_warn(15)}, 0, ""},
  };
}

INSTANTIATE_TEST_SUITE_P(Scripts, HelperScript, ::testing::ValuesIn(scripts()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HelperProgram, AClosedStdoutEndsTheHelperQuietlyAtTheNextEvent) {
  HelperChild helper;
  ASSERT_EQ(helper.next_line(), kReady);
  helper.close_output();
  // Standard input stays open: the broken pipe alone must end the helper.
  helper.write_input("{\"type\":\"list_paired\"}\n{\"type\":\"bogus\"}\n", false);
  helper.finish();
  EXPECT_EQ(helper.exit_code(), 0);
  EXPECT_EQ(helper.error_text(), "");
}

// SIGTERM is taken as the end of input: the engine ends as it does then (so a forget it has taken
// still gets its bounded wait) and the helper exits 0; standard input stays open throughout.
TEST(HelperProgram, SigtermEndsTheHelperAsTheEndOfItsInputDoes) {
  HelperChild helper;
  ASSERT_EQ(helper.next_line(), kReady);
  helper.write_line(R"({"type":"list_paired"})");
  std::vector<std::string> lines;
  for (auto line = helper.next_line(); line; line = helper.next_line()) {
    lines.push_back(*line);
    if (line->find("paired_devices") != std::string::npos) break;
  }
  ASSERT_EQ(::kill(helper.pid(), SIGTERM), 0);
  for (std::string& line : helper.finish()) lines.push_back(std::move(line));
  EXPECT_EQ(loop_lines(std::move(lines)), std::vector<std::string>{R"({"type":"paired_devices","devices":[]})"});
  EXPECT_EQ(helper.exit_code(), 0);
  EXPECT_EQ(helper.error_text(), "");
}

// Without a simulated radio the helper asks the system bus for BlueZ; with no bus there it reports
// no adapter at once, as quietly as a machine without one.
TEST(HelperProgram, WithoutASimulatedRadioOrASystemBusTheAdapterIsAbsent) {
  HelperChild helper;
  helper.close_input();
  EXPECT_EQ(helper.finish(), (std::vector<std::string>{kReady, kNoAdapter, status("bt_unsupported")}));
  EXPECT_EQ(helper.error_text(), "");
}

TEST(HelperProgram, AnUnreachableSimulatedRadioIsWarnedAndTheAdapterIsAbsent) {
  TempDir dir;
  HelperChild helper({"PALISOR_BLE_SIM=" + (dir / "nobody.sock").string()});
  helper.close_input();
  EXPECT_EQ(helper.finish(), (std::vector<std::string>{kReady, kNoAdapter, status("bt_unsupported")}));
  EXPECT_EQ(helper.error_text(),
            "warning: simulated Bluetooth radio unavailable: connect: No such file or directory (os error 2)\n");
}

// "ready" comes before the engine waits for the simulated radio's adapter line: within a second
// with a peer that says nothing and with one that trickles bytes without ending its line. That
// wait is the engine's bounded one, 10 s in all however the bytes trickle (this test's one real
// wait); a peer that goes away meanwhile leaves no adapter at once.
TEST(HelperProgram, ReadyComesFirstWhateverTheSimulatedRadioSendsAndTheAdapterWaitIsBounded) {
  using namespace std::chrono_literals;
  {
    auto silent = std::make_unique<SimRadioPeer>();
    HelperChild helper({silent->env()});
    ASSERT_TRUE(silent->accept());
    EXPECT_EQ(helper.next_line_within(1s), kReady);
    silent.reset();  // gone without an adapter line
    helper.close_input();
    EXPECT_EQ(helper.finish(), (std::vector<std::string>{kNoAdapter, status("bt_unsupported")}));
    EXPECT_EQ(helper.error_text(), "warning: simulated Bluetooth radio unavailable: peer sent no adapter line\n");
  }
  SimRadioPeer trickling;
  HelperChild helper({trickling.env()});
  ASSERT_TRUE(trickling.accept());
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop.load()) {
      trickling.send_bytes("a");
      std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_EQ(helper.next_line_within(1s), kReady);
  EXPECT_EQ(helper.next_line(), kAdapterWaitElapsed);
  EXPECT_EQ(helper.next_line(), status("bt_unknown"));
  stop.store(true);
  trickle.join();
  helper.close_input();
  EXPECT_EQ(helper.finish(), std::vector<std::string>{});
  EXPECT_EQ(helper.exit_code(), 0);
}

// The helper scans the peer's radio while pairing: the peer sees the watcher start, answers with
// an advert the helper looks up, and sees the watcher stop when pairing is cancelled.
TEST(HelperProgram, PairingScansTheSimulatedRadioUntilCancelled) {
  SimRadioPeer peer;
  HelperChild helper({peer.env()});
  ASSERT_TRUE(peer.accept());
  peer.send_line("adapter present 0");
  EXPECT_EQ(helper.next_line(), kReady);
  helper.write_line(R"({"type":"start_pairing"})");
  EXPECT_EQ(helper.next_line(), R"({"type":"log","level":"info","msg":"start_pairing requested — scanning"})");
  EXPECT_EQ(helper.next_line(), status("scanning"));
  EXPECT_EQ(peer.next_line(), "scan on");
  peer.send_line("advert 0xa1b2c3 - Palisor");
  EXPECT_EQ(peer.next_line(), "lookup 0xa1b2c3");
  helper.write_line(R"({"type":"cancel_pairing"})");
  EXPECT_EQ(helper.next_line(), R"({"type":"log","level":"info","msg":"cancel_pairing requested"})");
  EXPECT_EQ(helper.next_line(), status("idle"));
  EXPECT_EQ(helper.next_line(), R"({"type":"paired_devices","devices":[]})");
  EXPECT_EQ(peer.next_line(), "scan off");
  helper.close_input();
  EXPECT_EQ(helper.finish(), std::vector<std::string>{});
  EXPECT_EQ(helper.exit_code(), 0);
}

}  // namespace
}  // namespace palisor::testing

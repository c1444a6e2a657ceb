/*
 * Runs a copy of the program as a child process and plays the phone against it from the test.
 * Commands go out as numbered JSON lines, and waits consume the program's output in order: a line
 * that one wait passes over is gone for the next unless it was collected in `seen`. What the
 * helpers were sent is read from the log file at helper_input instead. SetUp comes first, then
 * pair, whose derived key connect_session needs; next_sealed_write answers only once that session
 * exists.
 */
#include "companion_e2e_world.hpp"

#include "companion/pairing_store.hpp"
#include "platform/credentials/secret_service_store.hpp"
#include "test_files.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

namespace palisor::testing {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that does not exist yet gives an empty list, so the log can be polled before a helper has
// started. A last line without its newline is returned too, which means a poll can see a line half
// written.
std::vector<std::string> file_lines(const stdfs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The recorder's line in front of each helper's input: "start <pid>".
constexpr std::string_view kStartMarker = "start ";

}  // namespace

std::optional<std::string> CompanionE2eWorld::skip_reason() {
  const char* with_service = std::getenv("PALISOR_SECRET_SERVICE_TEST");
  if (with_service == nullptr || std::string(with_service) != "1" || ProgramProcess::program_path().empty()) {
    return "needs the built program and a private Secret Service (ctest: companion.*_e2e)";
  }
  return std::nullopt;
}

std::string CompanionE2eWorld::call_line(int id, const std::string& command, const nlohmann::json& args) {
  // nlohmann::json keeps object members sorted by name, so id 3 with companion_status is sent as
  // {"args":{},"call":3,"cmd":"companion_status","window":"main"}.
  return nlohmann::json{{"call", id}, {"window", "main"}, {"cmd", command}, {"args", args}}.dump();
}

CompanionE2eWorld::LineTest CompanionE2eWorld::reply_to(int id) {
  // The object check comes first because read_until also hands over lines that are not JSON, as a
  // discarded value.
  return [id](const nlohmann::json& line) { return line.is_object() && line.contains("reply") && line["reply"] == id; };
}

std::string CompanionE2eWorld::ok_of(const std::optional<std::string>& reply) {
  if (!reply) return "no reply";
  const nlohmann::json parsed = nlohmann::json::parse(*reply, nullptr, false);
  return parsed.is_object() && parsed.contains("ok") ? parsed["ok"].dump() : *reply;
}

CompanionE2eWorld::LineTest CompanionE2eWorld::event_is(const std::string& name, const std::string& payload) {
  // Parsing both sides compares values, so spacing and member order in `payload` do not matter.
  // Text that is not JSON throws here, before a line is read.
  const nlohmann::json wanted = nlohmann::json::parse(payload);
  return [name, wanted](const nlohmann::json& line) {
    return line.is_object() && line.value("event", "") == name && line.contains("payload") && line["payload"] == wanted;
  };
}

CompanionE2eWorld::LineTest CompanionE2eWorld::pairing_phase_is(const std::string& phase) {
  return [phase](const nlohmann::json& line) {
    return line.is_object() && line.value("event", "") == "companion:pairing" && line["payload"]["phase"].is_object() &&
           line["payload"]["phase"]["phase"] == phase;
  };
}

void CompanionE2eWorld::SetUp() { start_with_helper("recording_helper.sh"); }

void CompanionE2eWorld::start_with_helper(const std::string& script) {
  if (auto reason = skip_reason()) GTEST_SKIP() << *reason;
  for (const char* folder : {"data", "state", "tmp", "bin"}) stdfs::create_directories(temp / folder);
  const stdfs::path program = ProgramProcess::program_path();
  // copy_file without options throws when the target exists, so this can run once per fixture; a
  // restart goes through start_program instead. The script takes the helper's name beside the
  // copied program.
  stdfs::copy_file(program, temp / "bin" / "palisor");
  stdfs::copy_file(test_file_path("fixtures/stand_in_ble_helper") / script, temp / "bin" / "palisor-ble-helper");
  helper_input = temp / "helper-input.txt";
  start_program("stderr.txt");
}

void CompanionE2eWorld::start_program(const std::string& stderr_name, const std::string& radio_env) {
  const std::string sim = radio_env.empty() ? phone.env() : radio_env;
  // The radio setting is split at its first '=', so PALISOR_BLE_SIM=/a=b gives the value /a=b. In
  // the shell wrapper $0 is the copied program, shift drops the first argument after it, and exec
  // replaces the shell, so the program keeps the child's process id.
  palisor.emplace(std::vector<std::string>{"--headless"},
                  std::map<std::string, std::string>{
                      {"XDG_DATA_HOME", (temp / "data").string()},
                      {"XDG_STATE_HOME", (temp / "state").string()},
                      {"TMPDIR", (temp / "tmp").string()},
                      {sim.substr(0, sim.find('=')), sim.substr(sim.find('=') + 1)},
                      {"PALISOR_STAND_IN_LOG", helper_input.string()},
                      {"PALISOR_REAL_BLE_HELPER", (ProgramProcess::program_path().parent_path() / "palisor-ble-helper").string()}},
                  temp / stderr_name,
                  std::vector<std::string>{"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", (temp / "bin" / "palisor").string()});
  ASSERT_TRUE(palisor->line_starting(R"({"window_created":"main")")) << palisor->error_text();
}

int CompanionE2eWorld::call(const std::string& command, const nlohmann::json& args) {
  const int id = next_call++;
  palisor->send(call_line(id, command, args));
  return id;
}

std::optional<std::string> CompanionE2eWorld::call_and_wait(const std::string& command, const nlohmann::json& args) {
  // read_until stores a line before testing it, so the last one seen is the reply. Events that
  // came before it are dropped, so a test that needs them uses call and read_until, as pair does.
  std::vector<std::string> seen;
  if (!read_until(reply_to(call(command, args)), &seen)) return std::nullopt;
  return seen.back();
}

std::optional<nlohmann::json> CompanionE2eWorld::read_until(const LineTest& done, std::vector<std::string>* seen) {
  std::string last = "none";
  // The bound starts afresh with each line, so a program that keeps writing can hold the wait for
  // longer than kLineBound in all.
  for (auto line = palisor->next_line(kLineBound); line; line = palisor->next_line(kLineBound)) {
    if (seen) seen->push_back(*line);
    nlohmann::json parsed = nlohmann::json::parse(*line, nullptr, false);
    if (done(parsed)) return parsed;
    last = *line;
  }
  // Only silence fails the test here; at the end of the output the caller gets nothing and has to
  // judge that itself.
  if (palisor->timed_out()) {
    ADD_FAILURE() << "the program wrote no line for " << kLineBound.count() << " ms while the test waited; its last line: "
                  << last;
  }
  return std::nullopt;
}

std::string CompanionE2eWorld::store_a_paired_phone() {
  companion::PairingRecord record;
  record.k_pair_b64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  record.pairing_id = "e4ea7364";
  record.device_id = "phone-1";
  record.device_name = "Phone";
  record.confirmed = true;
  credentials::SecretServiceStore store;
  const bool stored = store.set(std::string(companion::kPairingService), std::string(companion::kPairingAccount),
                                companion::write_pairing_record(record))
                          .has_value();
  EXPECT_TRUE(stored) << "the pairing record could not be stored";
  const std::string listed = R"([{"confirmed":true,"id":"phone-1","name":"Phone"}])";  // as ok_of writes it
  const std::string answered = ok_of(call_and_wait("companion_list_paired"));
  EXPECT_EQ(answered, listed);
  return stored && answered == listed ? listed : std::string();
}

// The ASSERT macros leave only this function, so a test body goes on after a failed step unless it
// checks HasFatalFailure.
void CompanionE2eWorld::pair(std::vector<std::string>* seen) {
  call("companion_start_pairing");
  ASSERT_TRUE(read_until(pairing_phase_is("scanning"), seen));
  ASSERT_TRUE(phone.accept()) << palisor->error_text();
  ASSERT_EQ(phone.next_event(), "scan on");
  phone.advertise();

  const auto init = next_desktop_message(phone);
  ASSERT_TRUE(init);
  ASSERT_EQ((*init)["kind"], "pair_init");
  const auto desktop_key = PhonePairing::field_bytes(*init, "pub_key");
  // A span of fixed extent 32 over fewer bytes is undefined behaviour, hence the size check before
  // the key is used.
  ASSERT_EQ(desktop_key.size(), 32u);
  send_phone_message(phone, pairing.respond(std::span<const std::uint8_t, 32>(desktop_key.data(), 32)));

  // The code on the desktop is the code on the phone.
  const auto shown = read_until(pairing_phase_is("code"), seen);
  ASSERT_TRUE(shown) << palisor->error_text();
  ASSERT_EQ((*shown)["payload"]["phase"]["code"], pairing.code());

  call("companion_confirm_pairing");
  ASSERT_TRUE(read_until(pairing_phase_is("waiting"), seen));
  const auto confirm = next_desktop_message(phone);
  ASSERT_TRUE(confirm);
  ASSERT_EQ((*confirm)["kind"], "pair_confirm");
  ASSERT_TRUE(pairing.confirm_matches(PhonePairing::field_bytes(*confirm, "mac")));
  send_phone_message(phone, pairing.commit());

  ASSERT_TRUE(read_until(pairing_phase_is("committed"), seen)) << palisor->error_text();
  const auto ack = next_desktop_message(phone);
  ASSERT_TRUE(ack);
  ASSERT_EQ((*ack)["kind"], "pair_commit_ack");
  ASSERT_TRUE(pairing.ack_matches(PhonePairing::field_bytes(*ack, "mac")));
}

void CompanionE2eWorld::connect_session(bool new_helper) {
  if (new_helper) {
    ASSERT_TRUE(phone.accept()) << palisor->error_text();
  }
  // The phone speaks once the desktop has its link: companion_status shows the phone connected.
  bool linked = false;
  // 200 rounds with a 50 ms pause give the link at least 10 s, plus the time the replies take.
  for (int attempt = 0; attempt < 200 && !linked; ++attempt) {
    const auto reply = call_and_wait("companion_status");
    ASSERT_TRUE(reply) << palisor->error_text();
    linked = nlohmann::json::parse(*reply)["ok"].value("connected", false);
    if (!linked) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(linked) << "the phone never linked";

  session.emplace(pairing.derived().k_pair.view(), pairing.derived().pairing_id);
  send_phone_message(phone, session->hello());
  const auto ack = next_desktop_message(phone);
  ASSERT_TRUE(ack);
  ASSERT_EQ((*ack)["kind"], "hello_ack") << ack->dump();
  const auto confirm = session->confirm(*ack);
  ASSERT_TRUE(confirm) << "the phone refused the hello_ack " << ack->dump();
  send_phone_message(phone, *confirm);
  ASSERT_TRUE(read_until(event_is("companion:connected", R"({"connected":true})"))) << palisor->error_text();
}

std::vector<std::vector<std::string>> CompanionE2eWorld::helper_inputs() const {
  std::vector<std::vector<std::string>> out;
  for (std::string& line : file_lines(helper_input)) {
    // A marker opens a new list and other lines join the latest one: "start 41", "a", "b", "start
    // 57", "c" gives {a, b} and {c}. Lines before the first marker are dropped.
    if (line.starts_with(kStartMarker)) {
      out.emplace_back();
    } else if (!out.empty()) {
      out.back().push_back(std::move(line));
    }
  }
  return out;
}

std::vector<pid_t> CompanionE2eWorld::helper_pids() const {
  std::vector<pid_t> out;
  for (const std::string& line : file_lines(helper_input)) {
    if (line.starts_with(kStartMarker)) out.push_back(static_cast<pid_t>(std::stol(line.substr(kStartMarker.size()))));
  }
  return out;
}

std::vector<std::vector<std::string>> CompanionE2eWorld::wait_for_helper_inputs(
    const std::function<bool(const std::vector<std::vector<std::string>>&)>& done, const std::string& what) const {
  const auto deadline = std::chrono::steady_clock::now() + kLineBound;
  auto inputs = helper_inputs();
  while (!done(inputs) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    inputs = helper_inputs();
  }
  // The condition is tested once more on the last reading, so input that shows up just as the time
  // runs out still counts. The lines are returned after a failure too.
  if (!done(inputs)) {
    std::string lines;
    for (const auto& helper : inputs) lines += "\n  helper: " + std::to_string(helper.size()) + " lines" +
                                               (helper.empty() ? "" : ", the last " + helper.back());
    ADD_FAILURE() << "the helpers' input never showed " << what << " within " << kLineBound.count() << " ms;"
                  << lines;
  }
  return inputs;
}

// An empty answer stands for three cases alike: no session yet, no framed write, or a frame the
// session did not open.
std::optional<std::string> CompanionE2eWorld::next_sealed_write(const std::string& characteristic) {
  if (!session) return std::nullopt;
  const auto frame = phone.next_framed_write(characteristic);
  if (!frame) return std::nullopt;
  return session->open(*frame);
}

void CompanionE2eWorld::restart_program() {
  // The old process object is destroyed before the new one starts. next_call is not reset, so call
  // ids stay unique across the restart, and session still holds the old link's state until
  // connect_session replaces it.
  palisor.reset();
  start_program("stderr-restarted.txt");
}

}  // namespace palisor::testing

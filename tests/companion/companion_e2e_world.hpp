// The world of the companion end-to-end runs: the built `palisor --headless` in a private set of
// folders, the real helper behind a recorder of its standard input, and the simulated phone on the
// helper's radio socket, played from the test thread. The runs need a private Secret Service for
// the pairing record (run_with_secret_service.sh) and are skipped elsewhere. A test derives from
// the fixture, pairs the phone with pair() and opens a live link with connect_session().
#pragma once

#include "ended_process.hpp"
#include "program_process.hpp"
#include "sim_phone.hpp"
#include "sim_phone_pairing.hpp"
#include "sim_phone_session.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace palisor::testing {

class CompanionE2eWorld : public ::testing::Test {
 public:
  using LineTest = std::function<bool(const nlohmann::json&)>;

  // How long a wait for one line of a program, or for the helpers' input to show something, may
  // take: every step of these runs takes seconds at most, also on a loaded machine, and the
  // helper's own restarts (its ready bound is 30 s) fit in it.
  static constexpr std::chrono::milliseconds kLineBound{60000};

  // Why the runs cannot happen here, or nothing when they can.
  static std::optional<std::string> skip_reason();

  // A command call line of the main window.
  static std::string call_line(int id, const std::string& command, const nlohmann::json& args = nlohmann::json::object());
  static LineTest reply_to(int id);
  // The "ok" member of a reply line as JSON text; the whole line for an error, "no reply" for none.
  static std::string ok_of(const std::optional<std::string>& reply);
  static LineTest event_is(const std::string& name, const std::string& payload);
  static LineTest pairing_phase_is(const std::string& phase);

 protected:
  // Skips without the program or the Secret Service; otherwise starts the program and waits for
  // its window.
  void SetUp() override;
  // The same with the stand-in helper `script` of tests/fixtures/stand_in_ble_helper.
  void start_with_helper(const std::string& script);

  // Sends a command and answers its call id.
  int call(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
  // Sends a command and reads to its reply line (nothing at the end of the output).
  std::optional<std::string> call_and_wait(const std::string& command,
                                           const nlohmann::json& args = nlohmann::json::object());
  // Reads the program's lines until one satisfies `done` (each line read goes to `seen`); answers
  // it, or nothing at the end of the output or when no line comes within kLineBound (which fails
  // the test).
  std::optional<nlohmann::json> read_until(const LineTest& done, std::vector<std::string>* seen = nullptr);

  // Stores the pairing record of one confirmed phone in the session's Secret Service, as a
  // pairing leaves it, and answers the program's list of it (empty, and the test failed, when the
  // program does not list it).
  std::string store_a_paired_phone();
  // The whole pairing road: the scan, the ceremony with matching codes, the user's confirmation
  // and the phone's commitment, up to the committed phase and the phone's check of the ack. Every
  // program line read on the way goes to `seen`.
  void pair(std::vector<std::string>* seen = nullptr);
  // After pair(): once companion_status shows the phone linked, the phone's hello, its check of
  // the hello_ack and its hello_confirm, then "companion:connected" true. A new helper links the phone again first when `new_helper` is
  // set (after a kill of the old one; the helper gives up on a radio that says nothing for ten
  // seconds, so accept before anything slow). The desktop's replay stays unread on the phone.
  void connect_session(bool new_helper = false);

  // The lines the desktop wrote to each helper started so far, one list per helper.
  std::vector<std::vector<std::string>> helper_inputs() const;
  // The process ids of the helpers started so far, in order.
  std::vector<pid_t> helper_pids() const;
  // Waits (at most kLineBound) until `done` holds for the helpers' input lines; answers them. A
  // wait that passes its bound fails the test, saying it never saw `what`.
  std::vector<std::vector<std::string>> wait_for_helper_inputs(
      const std::function<bool(const std::vector<std::vector<std::string>>&)>& done,
      const std::string& what = "what the test waited for") const;

  // The next framed value the helper wrote to `characteristic`, opened by the phone's session.
  std::optional<std::string> next_sealed_write(const std::string& characteristic);

  // Starts the program again in the same folders, once the last one has ended (a kill -9 of the
  // desktop), and waits for its window.
  void restart_program();
  // Starts the program in the world's folders, its standard error into `stderr_name`, and waits
  // for its window. Its helper's radio is the world's phone, or the one `radio_env`
  // ("PALISOR_BLE_SIM=…") names.
  void start_program(const std::string& stderr_name, const std::string& radio_env = "");

  TempDir temp;
  std::filesystem::path helper_input;
  SimPhone phone;
  PhonePairing pairing;
  std::optional<PhoneSession> session;
  std::optional<ProgramProcess> palisor;
  int next_call = 1;
};

}  // namespace palisor::testing

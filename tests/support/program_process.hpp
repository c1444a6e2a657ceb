// The built program `palisor` as a child process for end-to-end tests: started with arguments and
// a changed environment, fed lines on its standard input, read line by line on its standard
// output; its standard error goes to a file. The program runs in a process group of its own. A
// read without a bound of its own waits for a line up to kFaultBound, then fails the test saying
// so (a program that hangs ends the test with a message, not at ctest's time-out); a read with
// one answers nothing once it has passed. Test thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::testing {

// The lines the headless shell writes as a start opens its main window or its recovery window.
inline constexpr const char* kMainWindowLine =
    R"({"window_created":"main","page":"index.html","title":"Palisor","width":1200.0,"height":800.0,)"
    R"("min_width":680.0,"min_height":540.0,"resizable":true,"centered":true})";
inline constexpr const char* kRecoveryWindowLine =
    R"({"window_created":"recovery","page":"recovery.html","title":"Palisor","width":560.0,"height":440.0,)"
    R"("min_width":null,"min_height":null,"resizable":false,"centered":true})";

class ProgramProcess {
 public:
  // How long the program may stay silent while a line is awaited, and how long its output may
  // stay open after its input has ended: far past any step of a working program.
  static constexpr std::chrono::seconds kFaultBound{60};

  // The program beside the test binaries (PALISOR_TEST_BIN_DIR), or empty when ctest did not say.
  static std::filesystem::path program_path();
  // What an end-to-end test lacks here, for GTEST_SKIP: the built program or the private Secret
  // Service that its ctest entry `entry` sets up (the message names `needs` and the entry);
  // nothing when it can run.
  static std::optional<std::string> missing_for_e2e(std::string_view entry,
                                                    std::string_view needs = "the built program and a private Secret Service");
  // The environment of a program whose data, state and temporary files lie below `root`, in the
  // folders "data", "state" and "tmp" (made here when missing).
  static std::map<std::string, std::string> folders_below(const std::filesystem::path& root);
  // The launcher that starts `program` (a copy of the program, a test program) in place of the
  // built one, in the same process.
  static std::vector<std::string> in_place_of(const std::filesystem::path& program);
  // Copies the program and the tests' stand-in child `stand_in` (a file of the tests folder) into
  // `folder`/"bin", where the program looks for its children; answers the program's copy.
  static std::filesystem::path copy_beside_stand_in(const std::filesystem::path& folder, const std::string& stand_in);

  // Starts the program; `env` replaces or adds variables of this process's environment, and
  // standard error is written to `stderr_file`. A `launcher` (a program and its first arguments)
  // is started instead, with the program's path and `args` after its own words; it must end by
  // executing the program in its own process.
  ProgramProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                 std::filesystem::path stderr_file, const std::vector<std::string>& launcher = {});
  // The process id (the program's own once a launcher has executed it), -1 after finish().
  pid_t pid() const { return pid_; }
  ~ProgramProcess();  // finish()
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  // Writes one line (a line feed is added) to the program's standard input.
  void send(const std::string& line);
  // Ends the program's standard input.
  void close_input();
  // The next line of standard output, or nothing once the program closed it (or, with a failure
  // of the test, once it has written nothing for kFaultBound). The application
  // menu line that every start writes before its window line is set aside, not answered, and so
  // are the companion bridge's status events, which its supervisor posts on its own schedule
  // (its shutdown report may come before or after a quit's answer and exit line).
  std::optional<std::string> next_line();
  // The same, waiting at most `bound` for the line: nothing, with timed_out() true, when none has
  // come by then (the program is left running and its output open, for the next read).
  std::optional<std::string> next_line(std::chrono::milliseconds bound);
  // Whether the last read answered nothing because its bound passed.
  bool timed_out() const { return timed_out_; }
  // From now on next_line() answers the application menu lines too, in their place.
  void keep_app_menu_lines() { keep_app_menu_lines_ = true; }
  // The application menu lines set aside so far, one per start of the program.
  const std::vector<std::string>& app_menu_lines() const { return app_menu_lines_; }
  // The companion bridge's status events set aside so far.
  const std::vector<std::string>& bridge_status_lines() const { return bridge_status_lines_; }
  // Reads until a line starts with `prefix`; answers it, or nothing at the end of the output.
  std::optional<std::string> line_starting(const std::string& prefix);
  // Closes the input, reads the rest of the output and waits: answers the remaining lines. An
  // output still open kFaultBound after the input's end fails the test, and the program's
  // process group is killed.
  std::vector<std::string> finish();
  // Waits at most `limit` for the process to end, without touching its streams; answers whether
  // it ended (its exit code is then kept). A process still running then is killed with SIGKILL,
  // so that the test goes on.
  bool ended_within(std::chrono::milliseconds limit);
  // The exit code after finish() (128 + signal for a killed program).
  int exit_code() const { return exit_code_; }
  // What the program wrote to standard error.
  std::string error_text() const;

 private:
  std::optional<std::string> next_line_until(std::optional<std::chrono::steady_clock::time_point> deadline);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::string last_line_;  // the last line read, for the message of a read that timed out
  std::vector<std::string> app_menu_lines_;
  std::vector<std::string> bridge_status_lines_;
  std::filesystem::path stderr_file_;
  int exit_code_ = -1;
  bool keep_app_menu_lines_ = false;
  bool timed_out_ = false;
};

// Runs the program to its end with these input lines; answers its output lines.
std::vector<std::string> run_to_end(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                                    const std::vector<std::string>& input, const std::filesystem::path& stderr_file,
                                    int* exit_code = nullptr);

}  // namespace palisor::testing

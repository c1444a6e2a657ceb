/*
 * Runs the program through posix_spawn with a pipe on each side and cuts its output into lines.
 * Reading goes through next_line_until(), which keeps the unread text, sets some lines aside and
 * tells a passed deadline from the end of the output by timed_out_. finish() closes the input,
 * drains the output and then reaps the child. A pid_ of -1 means that there is no child left to
 * reap, and both finish() and ended_within() go by it.
 */
#include "program_process.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace palisor::testing {

std::filesystem::path ProgramProcess::program_path() {
  const char* tests_dir = std::getenv("PALISOR_TEST_BIN_DIR");
  if (tests_dir == nullptr) return {};
  // With PALISOR_TEST_BIN_DIR=/b/tests this is /b/desktop/palisor. The variable must not end in a
  // slash, because parent_path() would then strip just the slash.
  return std::filesystem::path(tests_dir).parent_path() / "desktop" / "palisor";
}

std::optional<std::string> ProgramProcess::missing_for_e2e(std::string_view entry, std::string_view needs) {
  const char* with_service = std::getenv("PALISOR_SECRET_SERVICE_TEST");
  if (with_service != nullptr && std::string_view(with_service) == "1" && !program_path().empty()) return std::nullopt;
  return "needs " + std::string(needs) + " (ctest: " + std::string(entry) + ")";
}

std::map<std::string, std::string> ProgramProcess::folders_below(const std::filesystem::path& root) {
  for (const char* folder : {"data", "state", "tmp"}) std::filesystem::create_directories(root / folder);
  return {{"XDG_DATA_HOME", (root / "data").string()},
          {"XDG_STATE_HOME", (root / "state").string()},
          {"TMPDIR", (root / "tmp").string()}};
}

std::vector<std::string> ProgramProcess::in_place_of(const std::filesystem::path& program) {
  // The shell takes the word after its script as $0, here `program`. The constructor appends the
  // built program's path as $1, which the shift drops, and then the arguments. So "/t/copy" with
  // the argument "--x" ends in exec "/t/copy" "--x", and exec keeps the process id.
  return {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", program.string()};
}

std::filesystem::path ProgramProcess::copy_beside_stand_in(const std::filesystem::path& folder,
                                                           const std::string& stand_in) {
  const std::filesystem::path program = program_path();
  std::filesystem::create_directories(folder / "bin");
  // copy_file throws when the destination exists, so each call needs a folder that holds no
  // earlier copy.
  std::filesystem::copy_file(program, folder / "bin" / "palisor");
  // The program loads its modules and starts its figure drawing program only from its own folder.
  for (const auto& entry : std::filesystem::directory_iterator(program.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.starts_with("palisor-") && (name.ends_with(".so") || name == "palisor-figure-render")) {
      std::filesystem::copy_file(entry.path(), folder / "bin" / name);
    }
  }
  std::filesystem::copy_file(program.parent_path().parent_path() / "tests" / stand_in, folder / "bin" / stand_in);
  return folder / "bin" / "palisor";
}

ProgramProcess::ProgramProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                               std::filesystem::path stderr_file, const std::vector<std::string>& launcher)
    : stderr_file_(std::move(stderr_file)) {
  int in[2], out[2];
  // Close-on-exec keeps this process's pipe ends out of the child. A child that inherited the
  // writing end of its own input would never see that input end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves close-on-exec off on the new descriptor, so the child's standard streams survive
  // the exec.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Appending lets several runs share one file without the later ones erasing what the earlier
  // ones wrote.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // A group of its own, so that a program that never ends is killed with whatever it started in it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's process id its group id as well, which finish() needs to kill the
  // group by -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<std::string> argv_text = launcher;
  argv_text.push_back(program_path().string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // Without a launcher the first word is the program itself; with one, the program's path becomes
  // an argument to it.
  const std::string path = argv_text.front();
  std::vector<char*> argv;
  // These pointers lead into the strings of argv_text, which must therefore stay unchanged until
  // the spawn. The same holds for envp and env_text.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // An inherited entry is dropped when `env` names it, so that the child doesn't get the same
    // variable twice. "HOME=/x" is looked up as "HOME".
    if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // posix_spawn doesn't search PATH, so a launcher's first word has to be a path such as
  // "/bin/sh".
  const int spawned = posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  // The child's ends had to be closed here first: while this process held the writing end of the
  // output, a read could never reach its end.
  in_ = in[1];
  out_ = out[0];
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << path;
    // The process id is unspecified after a failed spawn; -1 keeps finish() from waiting for it or
    // signalling it.
    pid_ = -1;
  }
}

ProgramProcess::~ProgramProcess() {
  if (pid_ > 0) finish();
  if (out_ >= 0) ::close(out_);
}

void ProgramProcess::send(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t written = 0;
  // A pipe may take only part of the text, so the rest is offered again. After close_input() or a
  // write error the remaining text is dropped without a failure.
  while (in_ >= 0 && written < text.size()) {
    const ssize_t n = ::write(in_, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
}

void ProgramProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

namespace {
// Both prefixes are compared with the raw text, so they match only while the program writes these
// keys first and without spaces.
constexpr std::string_view kAppMenuPrefix = "{\"app_menu\":";
constexpr std::string_view kBridgeStatusPrefix = "{\"event\":\"companion:driver_status\",";
}  // namespace

std::optional<std::string> ProgramProcess::next_line() {
  std::optional<std::string> line = next_line_until(std::chrono::steady_clock::now() + kFaultBound);
  if (timed_out_) {
    ADD_FAILURE() << "the program wrote no line for " << kFaultBound.count()
                  << " s; its last line: " << (last_line_.empty() ? "none" : last_line_);
  }
  return line;
}

std::optional<std::string> ProgramProcess::next_line(std::chrono::milliseconds bound) {
  return next_line_until(std::chrono::steady_clock::now() + bound);
}

// Complete lines in the buffer are answered before the deadline is looked at, so "a\nb\n" yields
// both even when it has passed. Lines set aside don't extend the deadline. Without a deadline the
// read blocks.
std::optional<std::string> ProgramProcess::next_line_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
  timed_out_ = false;
  for (;;) {
    const std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      last_line_ = line;
      if (line.starts_with(kAppMenuPrefix) && !keep_app_menu_lines_) {
        app_menu_lines_.push_back(std::move(line));
        continue;
      }
      if (line.starts_with(kBridgeStatusPrefix)) {
        bridge_status_lines_.push_back(std::move(line));
        continue;
      }
      return line;
    }
    if (out_ < 0) return std::nullopt;
    if (deadline) {
      // Rounding up turns 0.3 ms into 1 ms; rounding down would report a time-out before the
      // deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      pollfd ready{out_, POLLIN, 0};
      const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
      // A signal cut the wait short; the next round works out the remaining time afresh.
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 0) {
        timed_out_ = true;
        return std::nullopt;
      }
    }
    char chunk[4096];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    // The end of the output and a read error are handled alike. Text without a final line feed is
    // answered once as a last line, unchecked against the prefixes, and later calls answer
    // nothing.
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      if (buffer_.empty()) return std::nullopt;
      std::string rest;
      rest.swap(buffer_);
      return rest;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> ProgramProcess::line_starting(const std::string& prefix) {
  while (auto line = next_line()) {
    // Lines before the match are discarded. The bound applies to each awaited line, not to the
    // whole search.
    if (line->starts_with(prefix)) return line;
  }
  return std::nullopt;
}

std::vector<std::string> ProgramProcess::finish() {
  close_input();
  std::vector<std::string> lines;
  // One deadline covers all the remaining output, so a program that keeps writing can't prolong it
  // line by line.
  const auto deadline = std::chrono::steady_clock::now() + kFaultBound;
  while (auto line = next_line_until(deadline)) lines.push_back(*line);
  if (timed_out_) {
    ADD_FAILURE() << "the program's output was still open " << kFaultBound.count()
                  << " s after its input ended; its last line: " << (last_line_.empty() ? "none" : last_line_)
                  << "; its process group is killed";
    // The child has not been reaped yet, so its id can't have passed to another process.
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    // What the killed group still wrote; a descendant outside it may hold the output open, so
    // this read is bounded too.
    const auto killed = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (auto line = next_line_until(killed)) lines.push_back(*line);
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // A program killed by SIGKILL, signal 9, gives 128 + 9 = 137.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
  }
  return lines;
}

// Answers true at once when no child is left. The process is checked before the clock, so even a
// limit of zero takes one look.
bool ProgramProcess::ended_within(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      // pid_ stays set after the kill, so that finish() or the destructor still reaps the process
      // and records its exit code.
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string ProgramProcess::error_text() const {
  // A file that can't be opened gives an empty text, not a failure.
  std::ifstream in(stderr_file_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> run_to_end(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                                    const std::vector<std::string>& input, const std::filesystem::path& stderr_file,
                                    int* exit_code) {
  ProgramProcess program(args, env, stderr_file);
  // All input is sent before any output is read, so this suits input and output small enough for
  // the pipes to hold.
  for (const auto& line : input) program.send(line);
  std::vector<std::string> lines = program.finish();
  // finish() is what sets the exit code; it stays -1 when the program never started.
  if (exit_code != nullptr) *exit_code = program.exit_code();
  return lines;
}

}  // namespace palisor::testing

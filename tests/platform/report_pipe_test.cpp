// A program started with its standard streams closed: the pipes of a child then land on 0, 1 and
// 2, and the child's own moves of its descriptors must not overwrite one before it is used. The
// test runs itself again in a child process with 0, 1 and 2 closed; that run's findings come
// back in a file.
#include "platform/process/child_process.hpp"
#include "platform/process/long_lived_child.hpp"

#include "platform/clock/manual_clock.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace palisor::process {
namespace {

constexpr const char* kInnerVariable = "PALISOR_REPORT_PIPE_FINDINGS";

// What the run with closed standard streams finds; each line a fault, none when all is well.
std::string closed_stream_findings() {
  std::ostringstream faults;
  // A program that cannot be started, with six descriptors passed (as 3 … 8, where the start's
  // own pipes lie): the failure comes back as the system's error, never as an exit status.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<int> passed;
  for (int i = 0; i < 6; ++i) passed.push_back(::fcntl(null, F_DUPFD_CLOEXEC, 50));
  ::close(null);
  ChildRequest request;
  request.program = "/etc/hostname";  // not executable
  request.passed_fds = passed;
  const auto refused = run_child(request);
  if (refused) {
    faults << "run_child: a program that cannot start ran, ending with " << refused->exit_status << "\n";
  } else if (refused.error().stage != ChildError::Stage::Start) {
    faults << "run_child: not a start error\n";
  }
  // A long-lived child's standard input and output are its pipes even when they were 0 and 1 here.
  auto cat = spawn_long_lived(LongLivedRequest{"/bin/cat", std::nullopt, false, true});
  if (!cat) {
    faults << "spawn_long_lived: " << cat.error().message << "\n";
  } else {
    const int in = (*cat)->take_stdin();
    const int out = (*cat)->take_stdout();
    (void)!::write(in, "echo\n", 5);
    ::close(in);
    std::string got;
    char buffer[64];
    for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    ::close(out);
    if (got != "echo\n") faults << "spawn_long_lived: the child's input or output was lost: \"" << got << "\"\n";
  }
  auto missing = spawn_long_lived(LongLivedRequest{"/nonexistent/program", std::nullopt, false, true});
  if (missing || missing.error().error_number != ENOENT) faults << "spawn_long_lived: a missing program was not ENOENT\n";
  return faults.str();
}

TEST(ReportPipeTest, WithItsStandardStreamsClosedAProgramStillLearnsWhyAChildCouldNotStart) {
  if (const char* findings = std::getenv(kInnerVariable)) {
    std::ofstream(findings) << closed_stream_findings() << "done\n";
    return;
  }
  testing::TempDir dir;
  const std::string findings = (dir / "findings").string();
  const std::string variable = std::string(kInnerVariable) + "=" + findings;
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.push_back(*entry);
  env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=ReportPipeTest.*";
  char* const argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(0);
    ::close(1);
    ::close(2);
    ::execve(self.c_str(), argv, env.data());
    ::_exit(126);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::ifstream in(findings);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "done\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace palisor::process

#include "platform/process/process_liveness.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <sstream>

namespace palisor::process {

bool process_exists(long pid) {
  if (pid < 1 || pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 only asks: EPERM means a process of someone else holds the id.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

namespace {

// The fields of /proc/<pid>/stat after the command name (state, ppid, …), or none.
std::optional<std::string> stat_fields(long pid) {
  if (pid < 1 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return std::nullopt;
  char buffer[1024];
  const std::size_t size = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  // The command name, in parentheses, may hold spaces and parentheses itself: the fields that
  // follow begin after its last ')'.
  const std::string text(buffer, size);
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  return text.substr(name_end + 1);
}

}  // namespace

std::optional<std::string> process_start_token(long pid) {
  const auto text = stat_fields(pid);
  if (!text) return std::nullopt;
  // "starttime" is the 20th field after the name.
  std::istringstream fields(*text);
  std::string field;
  for (int index = 0; index < 20; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return field;
}

bool process_stopped(long pid) {
  const auto text = stat_fields(pid);
  if (!text) return false;
  std::istringstream fields(*text);
  std::string state;
  // T: stopped by a signal; t: stopped by a tracer.
  return fields >> state && (state == "T" || state == "t");
}

long own_process_id() { return static_cast<long>(::getpid()); }

unsigned own_user_id() { return static_cast<unsigned>(::geteuid()); }

}  // namespace palisor::process

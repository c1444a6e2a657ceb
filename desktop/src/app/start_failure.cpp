/*
 * Reports a failed start in three places, then returns the exit code without ending the process
 * itself. The log and standard error come first, so the text is already recorded when the shell is
 * asked for a box.
 */
#include "app/start_failure.hpp"

#include "build_settings.hpp"
#include "core/logging.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace palisor {

namespace {

constexpr int kStartFailureExit = 1;

// The line is an argument, not the format, so a percent sign in an error text prints as it stands.
void print_start_failure_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

int start_failed(shell::ShellPort& shell, const std::string& text) {
  logging::error("palisor_lib", "app failed to start: {}", text);
  print_start_failure_line("[palisor] app failed to start: " + text);
  print_start_failure_line(
      "[palisor] if the error mentions logging or a log directory, check write permissions on the OS app-log dir");
  shell.show_error_box("Palisor couldn't start",
                       fmt::format("{}\n\nEmail {} with the error message above. Do not attach log files; they can "
                                   "contain student names, notes, or observations. Support will explain what to "
                                   "send if more information is needed.",
                                   text, build::kSupportEmail));
  return kStartFailureExit;
}

}  // namespace palisor

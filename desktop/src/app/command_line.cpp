/*
 * Sorts the argument list into one request and words the help and version texts. The forms that
 * must stand alone are tested first, then the checking form, which takes whatever follows it; what
 * remains is a start only if each argument is "--headless".
 */
#include "app/command_line.hpp"

#include "build_settings.hpp"

#include <fmt/format.h>

namespace palisor::app {

CommandLine read_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  // The size test makes "--help --headless" fall through to the loop below, which refuses it.
  if (args.size() == 1 && args[0] == "--help") {
    line.request = CommandLineRequest::Help;
    return line;
  }
  if (args.size() == 1 && args[0] == "--version") {
    line.request = CommandLineRequest::Version;
    return line;
  }
  if (!args.empty() && args[0] == "--check-arguments") {
    line.request = CommandLineRequest::CheckArguments;
    // With nothing after the option, the list is empty.
    line.checked.assign(args.begin() + 1, args.end());
    return line;
  }
  for (const std::string& arg : args) {
    if (arg != "--headless") {
      // headless may already be true here, as for "--headless --other", so a caller has to look at
      // request first.
      line.request = CommandLineRequest::Refused;
      return line;
    }
    line.headless = true;
  }
  return line;
}

std::string help_text() {
  const std::string docs = std::string(build::kSourceDir) + "/docs";
  return fmt::format(
      "{}\n"
      "       palisor --help | --version | --check-arguments [ARGUMENTS...]\n"
      "Opens the desktop window on the display; with --headless it runs the headless shell instead:\n"
      "JSON lines on standard input and output. The window shows the program's embedded pages; this\n"
      "build's are a placeholder page, and every operation is reached through the program's commands.\n"
      "--check-arguments prints nothing and ends with exit code 0 when ARGUMENTS start the program,\n"
      "1 when they would only print (help, version) or be refused.\n"
      "The documents are in docs/ of the Palisor source ({}):\n"
      "  the lines and a worked restore: docs/headless-protocol.md\n"
      "  every command with its arguments: docs/commands.md\n",
      kUsageLine, docs);
}

std::string version_text() { return fmt::format("Palisor {}\n", build::kVersion); }

}  // namespace palisor::app

// The program's command line: what its arguments ask for, read before anything starts (no folder,
// file, lock or window is touched to decide it), and the texts of its help and version. Pure
// functions; the run sequence calls them on the main thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace palisor::app {

enum class CommandLineRequest {
  Start,           // no argument, or "--headless" (any number of times)
  Help,            // "--help" alone
  Version,         // "--version" alone
  CheckArguments,  // "--check-arguments" first: is the rest a start? (for scripts that wrap the program)
  Refused,         // anything else
};

struct CommandLine {
  CommandLineRequest request = CommandLineRequest::Start;
  bool headless = false;                // a start with "--headless"
  std::vector<std::string> checked;     // the arguments after "--check-arguments"
};

CommandLine read_command_line(const std::vector<std::string>& args);

// The line a refused command line prints on standard error.
inline constexpr std::string_view kUsageLine = "usage: palisor [--headless]";

// What "--help" prints: the usage, the other forms, and where the documents are, both as the paths
// in the program's source and as those of the checkout this build was made from.
std::string help_text();

// What "--version" prints: the product's name and version, one line.
std::string version_text();

}  // namespace palisor::app

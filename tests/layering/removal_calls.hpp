// The removal calls of a source tree: every call that can take a file, a link or a folder away
// (the file layer's removals, the standard library's and the system's), found in the code with its
// comments and literals blanked, and the check of those calls against a table of the places
// allowed to remove. Pure functions over files read once; test thread.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::testing {

// One removal call: its file (relative to the scanned root, "/" separated), its line (from 1),
// and the line's code with comments and literals blanked and blanks run together.
struct RemovalCall {
  std::string file;
  int line = 0;
  std::string code;
};

// A place allowed to remove: the calls in `file` whose code holds `call`, exactly `count` of them,
// and why the thing it removes is sure to be the program's own (or no file at all).
struct AllowedRemoval {
  std::string_view file;
  std::string_view call;
  int count;
  std::string_view reason;
};

// The code of a C++ text with every comment, string and character literal (raw strings included)
// blanked to spaces, line ends kept, so a line number still names the same line.
std::string blank_comments_and_literals(std::string_view text);

// The removal calls of one file's code, in line order.
std::vector<RemovalCall> removal_calls_in(std::string_view file, std::string_view text);

// The removal calls of every .cpp and .hpp file below `root`, in file and line order.
std::vector<RemovalCall> find_removal_calls(const std::filesystem::path& root);

// What breaks the table: "file:line: code" for a call no entry allows, and "file: call" with the
// counts for an entry whose calls are not `count` many (a call gone, or one more of its kind).
std::vector<std::string> check_removal_calls(const std::vector<RemovalCall>& calls,
                                             std::span<const AllowedRemoval> allowed);

}  // namespace palisor::testing

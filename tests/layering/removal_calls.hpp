// The removal calls of a source tree: every call that can take a file, a link or a folder away
// (the file layer's removals, the standard library's and the system's), found in the code with its
// comments and literals blanked, and the check of those calls against a table of the places
// allowed to remove. Pure functions over files read once; test thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::testing {

// One removal call: its file (relative to the scanned root, "/" separated), its line (from 1),
// the line's code with comments and literals blanked and blanks run together, and the call's own
// text in that code, from `at`: its receiver or qualification (files., files_->, std::, ::), its
// name and its arguments up to the closing ")" (or to the line's end when they go on past it). A
// line holds as many calls as it has removals.
struct RemovalCall {
  std::string file;
  int line = 0;
  std::string code;
  std::size_t at = 0;
  std::string call;
};

// A place allowed to remove: the calls in `file` whose own text `call` spans, standing in the line
// over the whole of it (a longer text, such as a declaration's "void remove(...)", spans it too),
// exactly `count` of them, and why the thing it removes is sure to be the program's own (or no
// file at all).
struct AllowedRemoval {
  std::string_view file;
  std::string_view call;
  int count;
  std::string_view reason;
};

// The code of a C++ text with every comment, string and character literal (raw strings included)
// blanked to spaces, line ends kept, so a line number still names the same line.
std::string blank_comments_and_literals(std::string_view text);

// The removal calls of one file's code, in line order and, on a line, in order of their names.
std::vector<RemovalCall> removal_calls_in(std::string_view file, std::string_view text);

// The removal calls of every .cpp and .hpp file below `root`, in file and line order.
std::vector<RemovalCall> find_removal_calls(const std::filesystem::path& root);

// What breaks the table: "file:line: code" for a call no entry allows (with "(the call ...)" when
// its line holds other calls too), and "file: call" with the counts for an entry whose calls are
// not `count` many (a call gone, or one more of its kind).
std::vector<std::string> check_removal_calls(const std::vector<RemovalCall>& calls,
                                             std::span<const AllowedRemoval> allowed);

}  // namespace palisor::testing

#include "removal_calls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>

namespace palisor::testing {
namespace {

// A call of a function or method that removes: the file layer's (remove, remove_at,
// remove_folder_at, remove_tree, remove_tree_at, remove_quietly), the standard library's
// (std::filesystem::remove, remove_all) and the system's (remove, unlink, unlinkat, rmdir), under
// any receiver or qualification. The owned folder's removals are named otherwise (remove_own_*).
// A word boundary, not a character before the name, so that a call right after another's "(" (as in
// remove(remove(x))) is a match of its own.
const std::regex& removal_pattern() {
  static const std::regex pattern(
      R"(\b(remove|remove_at|remove_folder_at|remove_tree|remove_tree_at|remove_quietly|remove_all|unlink|unlinkat|rmdir)\s*\()");
  return pattern;
}

bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Where the group that closes just before `end` (at code[end - 1], a ')' or ']') opens, or npos
// when it does not open on this line.
std::size_t group_start(std::string_view code, std::size_t end) {
  int depth = 0;
  for (std::size_t k = end; k-- > 0;) {
    if (code[k] == ')' || code[k] == ']') ++depth;
    if (code[k] == '(' || code[k] == '[') --depth;
    if (depth == 0) return k;
  }
  return std::string_view::npos;
}

// Where the call whose name starts at `name` starts: back over each ".", "->" or "::" right before
// it and the operand before that (names, and groups such as the "()" of f().remove or the
// "(*store)" of (*store)->remove), so that std::remove and files.remove start at "std" and "files".
std::size_t call_start(std::string_view code, std::size_t name) {
  std::size_t start = name;
  for (;;) {
    std::size_t k = start;
    while (k > 0 && code[k - 1] == ' ') --k;
    std::size_t access = k;
    if (k >= 1 && code[k - 1] == '.') {
      access = k - 1;
    } else if (k >= 2 && (code.substr(k - 2, 2) == "->" || code.substr(k - 2, 2) == "::")) {
      access = k - 2;
    } else {
      return start;
    }
    std::size_t operand = access;
    while (operand > 0 && code[operand - 1] == ' ') --operand;
    const std::size_t operand_end = operand;
    // Groups of calls and subscripts, then the name they follow if any: a word before a group's
    // name (the "(void)" of (void)fs.remove) is no part of it.
    while (operand > 0 && (code[operand - 1] == ')' || code[operand - 1] == ']')) {
      const std::size_t open = group_start(code, operand);
      if (open == std::string_view::npos) break;
      operand = open;
    }
    while (operand > 0 && is_word(code[operand - 1])) --operand;
    // Nothing before "::" is the global scope (::unlink): the call starts at the "::".
    if (operand == operand_end) return access;
    start = operand;
  }
}

// Where the call whose argument list opens at `open` ends: after its closing ")", or at the line's
// end when the list goes on past it.
std::size_t call_end(std::string_view code, std::size_t open) {
  int depth = 0;
  for (std::size_t k = open; k < code.size(); ++k) {
    if (code[k] == '(') ++depth;
    if (code[k] == ')' && --depth == 0) return k + 1;
  }
  return code.size();
}

std::string squeeze_blanks(std::string_view line) {
  std::string out;
  for (const char c : line) {
    const bool blank = c == ' ' || c == '\t' || c == '\r';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out.push_back(blank ? ' ' : c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string read_source(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Whether `text` stands in the call's line over the whole of the call's own text, receiver and
// arguments included: a listed text elsewhere on the line, or over only part of the call, is not it.
bool covers(const RemovalCall& call, std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t at = call.code.find(text); at != std::string::npos; at = call.code.find(text, at + 1)) {
    if (at <= call.at && at + text.size() >= call.at + call.call.size()) return true;
  }
  return false;
}

}  // namespace

std::string blank_comments_and_literals(std::string_view text) {
  std::string out(text);
  std::size_t i = 0;
  const auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to && k < out.size(); ++k) {
      if (out[k] != '\n') out[k] = ' ';
    }
  };
  while (i < text.size()) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '/' && next == '/') {
      const std::size_t end = std::min(text.find('\n', i), text.size());
      blank(i, end);
      i = end;
    } else if (c == '/' && next == '*') {
      const std::size_t close = text.find("*/", i + 2);
      const std::size_t end = close == std::string_view::npos ? text.size() : close + 2;
      blank(i, end);
      i = end;
    } else if (c == 'R' && next == '"' && (i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) ||
                                                      text[i - 1] == '_'))) {
      // R"delim( ... )delim"
      const std::size_t open = text.find('(', i + 2);
      if (open == std::string_view::npos) break;
      const std::string closing = ")" + std::string(text.substr(i + 2, open - i - 2)) + "\"";
      const std::size_t close = text.find(closing, open + 1);
      const std::size_t end = close == std::string_view::npos ? text.size() : close + closing.size();
      blank(i + 1, end);
      i = end;
    } else if (c == '"' || (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(text[i - 1]))))) {
      // A literal up to its unescaped closing quote (a digit separator such as 1'000 is no literal).
      std::size_t k = i + 1;
      while (k < text.size() && text[k] != c && text[k] != '\n') k += text[k] == '\\' ? 2 : 1;
      blank(i + 1, k);
      i = k + 1;
    } else {
      ++i;
    }
  }
  return out;
}

std::vector<RemovalCall> removal_calls_in(std::string_view file, std::string_view text) {
  std::vector<RemovalCall> calls;
  const std::string code = blank_comments_and_literals(text);
  std::istringstream lines(code);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    const std::string squeezed = squeeze_blanks(line);
    for (auto match = std::sregex_iterator(squeezed.begin(), squeezed.end(), removal_pattern());
         match != std::sregex_iterator(); ++match) {
      const auto name = static_cast<std::size_t>(match->position(1));
      const auto open = static_cast<std::size_t>(match->position(0) + match->length(0)) - 1;
      const std::size_t start = call_start(squeezed, name);
      calls.push_back(
          {std::string(file), number, squeezed, start, squeezed.substr(start, call_end(squeezed, open) - start)});
    }
  }
  return calls;
}

std::vector<RemovalCall> find_removal_calls(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const auto extension = entry.path().extension();
    if (entry.is_regular_file() && (extension == ".cpp" || extension == ".hpp")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<RemovalCall> calls;
  for (const auto& path : files) {
    auto found = removal_calls_in(std::filesystem::relative(path, root).generic_string(), read_source(path));
    calls.insert(calls.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return calls;
}

std::vector<std::string> check_removal_calls(const std::vector<RemovalCall>& calls,
                                             std::span<const AllowedRemoval> allowed) {
  std::vector<std::string> broken;
  std::vector<int> seen(allowed.size(), 0);
  for (std::size_t c = 0; c < calls.size(); ++c) {
    const RemovalCall& call = calls[c];
    bool listed = false;
    for (std::size_t i = 0; i < allowed.size(); ++i) {
      if (allowed[i].file == call.file && covers(call, allowed[i].call)) {
        ++seen[i];
        listed = true;
      }
    }
    if (listed) continue;
    // A line that holds more than one call names which of them is not listed.
    const auto same_line = [&](std::size_t k) { return calls[k].file == call.file && calls[k].line == call.line; };
    const bool shared = (c > 0 && same_line(c - 1)) || (c + 1 < calls.size() && same_line(c + 1));
    broken.push_back(shared ? fmt::format("{}:{}: {} (the call {})", call.file, call.line, call.code, call.call)
                            : fmt::format("{}:{}: {}", call.file, call.line, call.code));
  }
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (seen[i] != allowed[i].count) {
      broken.push_back(fmt::format("{}: {} is listed for {} call(s) and found in {}", allowed[i].file, allowed[i].call,
                                   allowed[i].count, seen[i]));
    }
  }
  return broken;
}

}  // namespace palisor::testing

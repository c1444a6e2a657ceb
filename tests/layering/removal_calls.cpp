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
const std::regex& removal_pattern() {
  static const std::regex pattern(
      R"((^|[^A-Za-z0-9_])(remove|remove_at|remove_folder_at|remove_tree|remove_tree_at|remove_quietly|remove_all|unlink|unlinkat|rmdir)\s*\()");
  return pattern;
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
    if (std::regex_search(line, removal_pattern())) calls.push_back({std::string(file), number, squeeze_blanks(line)});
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
  for (const RemovalCall& call : calls) {
    bool listed = false;
    for (std::size_t i = 0; i < allowed.size(); ++i) {
      if (allowed[i].file == call.file && call.code.find(allowed[i].call) != std::string::npos) {
        ++seen[i];
        listed = true;
      }
    }
    if (!listed) broken.push_back(fmt::format("{}:{}: {}", call.file, call.line, call.code));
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

// os-release parsing after the format of os-release(5): shell-compatible assignments without
// expansion, so only quoting and the four backslash escapes need handling.
#include "platform/sysinfo/os_release.hpp"

#include <utility>

namespace palisor::sysinfo {
namespace {

bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Carriage returns count as blanks here because lines are split at '\n' alone: without that, a
// file with CRLF endings would leave a '\r' on bare values.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The value of one assignment's right-hand side; nothing when a quote is left open.
std::optional<std::string> unquote(std::string_view raw) {
  if (raw.empty()) return std::string();
  const char quote = raw.front();
  // Single quotes take no escapes, so the next one closes the value whatever stands before it.
  // Text after it is dropped: 'a'b gives a.
  if (quote == '\'') {
    const auto end = raw.find('\'', 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(raw.substr(1, end - 1));
  }
  if (quote == '"') {
    std::string value;
    for (std::size_t i = 1; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == '"') return value;
      // A backslash before any other character stays in the value along with that character.
      if (c == '\\' && i + 1 < raw.size()) {
        const char next = raw[i + 1];
        if (next == '"' || next == '\\' || next == '$' || next == '`') {
          value += next;
          ++i;
          continue;
        }
      }
      value += c;
    }
    return std::nullopt;
  }
  return std::string(raw);
}

}  // namespace

OsReleaseFields parse_os_release(std::string_view text) {
  OsReleaseFields fields;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    // The end is tested before 1 is added, since npos + 1 wraps to 0 and the last line would be
    // read again without end.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    // The first '=' splits the line, so a value may hold more of them.
    if (equals == 0 || equals == std::string_view::npos) continue;
    // The key is not trimmed at its end: "NAME =x" gives "NAME " with a blank, which the character
    // check rejects.
    const std::string_view key = line.substr(0, equals);
    bool valid_key = true;
    for (char c : key) valid_key = valid_key && is_key_char(c);
    if (!valid_key) continue;
    auto value = unquote(line.substr(equals + 1));
    // A value with an open quote drops only its own line; an earlier value of the same key stays.
    if (!value) continue;
    fields.insert_or_assign(std::string(key), std::move(*value));
  }
  return fields;
}

std::optional<OsReleaseFields> read_os_release(fs::FsOps& fs, const std::filesystem::path& root) {
  for (const char* place : {"etc/os-release", "usr/lib/os-release"}) {
    // The first file that reads decides, even if it holds no fields.
    if (auto text = fs.read_file(root / place)) return parse_os_release(*text);
  }
  return std::nullopt;
}

std::optional<std::string> os_release_display_version(const OsReleaseFields& fields) {
  auto field = [&](std::string_view key) -> std::optional<std::string> {
    const auto it = fields.find(key);
    // An empty value counts as missing, so an empty PRETTY_NAME falls through to NAME.
    if (it == fields.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  if (auto pretty = field("PRETTY_NAME")) return pretty;
  auto name = field("NAME");
  if (!name) return std::nullopt;
  if (auto version = field("VERSION")) return *name + " " + *version;
  if (auto version = field("VERSION_ID")) return *name + " " + *version;
  return name;
}

}  // namespace palisor::sysinfo

/*
 * Keeps the child's recent standard-error lines, filters them for publication and words its exit
 * codes. The sink cleans each incoming line, logs it and pushes it into the ring, whose mutex lets
 * the reader push while another thread copies. Filtering happens only when lines are read out, so
 * the ring itself holds unfiltered text. The filter relies on the profile folder, looked up once
 * and then shared by all calls.
 */
#include "sidecar/stderr_capture.hpp"

#include "child_io/line_text.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>

namespace palisor::sidecar {

void StderrTail::push(std::string line) {
  std::lock_guard lock(mutex_);
  // Dropping before the append keeps the ring from ever exceeding kLines, even for a moment.
  if (lines_.size() >= kLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

void StderrTail::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

std::vector<std::string> StderrTail::lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

// The prefix goes only to the diagnostic log. The ring gets the line as the child wrote it, so the
// tag the filter later asks for has to come from the child. The text is moved into the ring last,
// after the log has used it.
child_io::StderrSink inference_stderr_sink(std::shared_ptr<StderrTail> tail, child_io::DiagnosticSink diagnostic) {
  return child_io::StderrSink{
      .form = child_io::StderrForm::Trimmed,
      .line =
          [tail = std::move(tail), diagnostic = std::move(diagnostic)](const child_io::StderrLine& line) {
            std::string text = child_io::valid_utf8(line.text);
            if (diagnostic) diagnostic(fmt::format("[palisor-infer] {}", text));
            tail->push(std::move(text));
          },
  };
}

namespace {

std::optional<std::string> lookup_profile_folder() {
  std::string text;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    text = home;
  } else {
    // sysconf answers -1 when the system sets no limit, hence the 16384-byte default. The entry's
    // strings point into this buffer, so the folder is copied out while it still lives.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      text = found->pw_dir;
    }
  }
  // Trailing separators go so that a match ends right before the separator in a line: "/home/u/"
  // becomes "/home/u". A folder of just "/" ends up empty and counts as none.
  text = child_io::valid_utf8(text);
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

bool is_delimiter(char c) {
  static constexpr std::string_view kDelimiters = "\t\n\f\r \"'(),<=>[]`{|}";
  return kDelimiters.find(c) != std::string_view::npos;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Accepts "/x", "\\host" and "C:\x" or "C:/x"; "C:" without a separator isn't a path here.
bool absolute_path_at(std::string_view rest) {
  if (rest.starts_with('/')) return true;
  if (rest.starts_with("\\\\")) return true;
  return rest.size() >= 3 && is_ascii_letter(rest[0]) && rest[1] == ':' && (rest[2] == '/' || rest[2] == '\\');
}

// A path counts only at the line's start or after a delimiter: "(/tmp" is found, while "and/or"
// and "~/x" pass. At i equal to the size, substr gives an empty view, which is valid.
bool holds_absolute_path(std::string_view line) {
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if ((i == 0 || is_delimiter(line[i - 1])) && absolute_path_at(line.substr(i))) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> profile_folder_text() {
  static const std::optional<std::string> folder = lookup_profile_folder();
  return folder;
}

// Replacement must come before the path check, or lines naming the profile folder would be
// dropped. With profile "/home/u", "[palisor-infer] open /home/u/m" becomes "[palisor-infer] open
// ~/m" and is kept.
std::optional<std::string> sanitize_stderr_line(std::string_view line, std::optional<std::string_view> profile) {
  if (!line.starts_with("[palisor-infer]") && !line.starts_with("[palisor-infer-mlx]")) return std::nullopt;
  std::string text;
  if (profile && !profile->empty()) {
    std::size_t at = 0;
    while (at <= line.size()) {
      const std::size_t found = line.find(*profile, at);
      if (found == std::string_view::npos) break;
      const std::size_t end = found + profile->size();
      text.append(line.substr(at, found - at));
      // The match must end at a separator or the line's end. For profile "/home/u", "/home/u2/m"
      // is another folder: it is copied unchanged, and the path check then drops the line.
      if (end == line.size() || line[end] == '/' || line[end] == '\\') text.push_back('~');
      else text.append(*profile);
      at = end;
    }
    if (at < line.size()) text.append(line.substr(at));
  } else {
    text = line;
  }
  // Checked on the whole text before the cut, so a path beyond the 200th character drops the line
  // too.
  if (holds_absolute_path(text)) return std::nullopt;
  return std::string(child_io::first_chars(text, 200));
}

std::optional<std::string> sanitize_stderr_line(std::string_view line) {
  const auto profile = profile_folder_text();
  // The view points into the local copy of the folder, which outlives the call.
  return sanitize_stderr_line(line, profile ? std::optional<std::string_view>(*profile) : std::nullopt);
}

std::vector<std::string> sanitized_stderr_tail(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    if (auto published = sanitize_stderr_line(line)) kept.push_back(std::move(*published));
  }
  return kept;
}

std::string explain_exit_status(std::int32_t code, bool during_startup) {
  // The codes are compared as unsigned bits: -1073741819 is 0xC0000005. A listed code gives its
  // reason during startup as well; otherwise code 1 after startup reads "exit code 1
  // (0x00000001)".
  const auto bits = static_cast<std::uint32_t>(code);
  std::string_view reason;
  switch (bits) {
    case 0xC0000005u: reason = "the program crashed (access violation)"; break;
    case 0xC000001Du: reason = "the processor doesn't support an instruction this program needs"; break;
    case 0xC0000135u: reason = "a required system component (DLL) is missing"; break;
    case 0xC0000409u: reason = "the program stopped itself after detecting an error"; break;
    default: break;
  }
  if (!reason.empty()) return fmt::format("{} (0x{:08X})", reason, bits);
  if (during_startup) return fmt::format("exited during startup (exit status 0x{:08X})", bits);
  return fmt::format("exit code {} (0x{:08X})", code, bits);
}

}  // namespace palisor::sidecar

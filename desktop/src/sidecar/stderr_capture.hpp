// The inference program's standard error: the ring of its last 20 lines (filled by its sink of
// the standard-error reader), the filter that a line passes before it leaves the machine in a crash report or the
// diagnostics, and the plain-language reading of a child's exit code. Any thread.
#pragma once

#include "child_io/diagnostic_sink.hpp"
#include "child_io/stderr_reader.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::sidecar {

// The last standard-error lines of the latest child, each trimmed; at most kLines.
class StderrTail {
 public:
  static constexpr std::size_t kLines = 20;
  // Appends a line, dropping the oldest when the ring is full.
  void push(std::string line);
  void clear();
  // A copy of the lines, oldest first.
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// The sink of the child's standard error (child_io/stderr_reader): each line trimmed, cut to
// 4 KiB, ill-formed UTF-8 as U+FFFD, written as "[palisor-infer] {}" to `diagnostic` (when set)
// and kept in `tail`.
child_io::StderrSink inference_stderr_sink(std::shared_ptr<StderrTail> tail, child_io::DiagnosticSink diagnostic);

// The user's profile folder as the filter replaces it: $HOME, else the home folder of the
// password database; without trailing "/". Looked up once per process.
std::optional<std::string> profile_folder_text();

// The line to publish, or nothing: only lines tagged "[palisor-infer]" or "[palisor-infer-mlx]",
// the profile folder shown as "~", lines that still hold an absolute path dropped, cut to 200
// characters. `profile` empty or absent: no replacement.
std::optional<std::string> sanitize_stderr_line(std::string_view line, std::optional<std::string_view> profile);
std::optional<std::string> sanitize_stderr_line(std::string_view line);

// The lines in order through sanitize_stderr_line, those it keeps.
std::vector<std::string> sanitized_stderr_tail(const std::vector<std::string>& lines);

// The reading of a child's exit code: four codes with a reason of their own ("the program crashed
// (access violation) (0xC0000005)"), else "exited during startup (exit status 0x{:08X})" or
// "exit code {} (0x{:08X})".
std::string explain_exit_status(std::int32_t code, bool during_startup);

}  // namespace palisor::sidecar

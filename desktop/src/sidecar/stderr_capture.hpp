// The inference program's standard error: the ring of its last 20 lines (filled by the drain
// task), the filter that a line passes before it leaves the machine in a crash report or the
// diagnostics, and the plain-language reading of a child's exit code. Any thread.
#pragma once

#include "child_io/diagnostic_sink.hpp"
#include "platform/process/long_lived_child.hpp"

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

// Reads the child's standard error (owning `fd`) to its end, or to the child's end (`end`): each
// line (cut to 4 KiB, ill-formed UTF-8 as U+FFFD) trimmed, written as "[palisor-infer] {}" to
// `diagnostic` and kept in `tail`. Blocks until then; run it on a thread of the child's own.
void drain_sidecar_stderr(int fd, const std::shared_ptr<StderrTail>& tail, const child_io::DiagnosticSink& diagnostic,
                          process::EndSignal end = {});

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

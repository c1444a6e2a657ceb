/*
 * Small helpers over the clock, the process id and standard error; their only shared state is one
 * atomic counter, which also feeds the temporary names.
 */
#include "core/io_ports.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

namespace palisor {

std::uint64_t now_unix_secs(const clock::Clock& clock) {
  const auto since_epoch = clock.now_utc().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // Cast unsigned, a negative count would become a huge future time.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t next_process_counter() {
  static std::atomic<std::uint64_t> counter{0};
  // Relaxed order is enough: the atomic increment alone gives concurrent callers different values.
  return counter.fetch_add(1, std::memory_order_relaxed);
}

std::string process_id_text() { return fmt::format("{}", static_cast<long long>(::getpid())); }

std::string temp_sibling_name(std::string_view target_name) {
  // Process 42 at count 7 turns "a.json" into "a.json.42.7.tmp".
  return fmt::format("{}.{}.{}.tmp", target_name, process_id_text(), next_process_counter());
}

std::string os_error_text(const fs::FsError& error) {
  return fmt::format("{} (os error {})", error.message, error.error_number());
}

void write_stderr_line(std::string_view line) {
  // One write per line, so lines of concurrent writers do not interleave.
  const std::string text = fmt::format("{}\n", line);
  std::fwrite(text.data(), 1, text.size(), stderr);
  // Pushes the line out even if stderr was given a buffer.
  std::fflush(stderr);
}

}  // namespace palisor

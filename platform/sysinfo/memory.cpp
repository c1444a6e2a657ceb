/*
 * Turns the text of the kernel's meminfo and statm files into byte counts. The reading functions
 * fetch the text through FsOps and pass it to parsers that touch no file, which share one number
 * reader and one capped multiplication. An unreadable meminfo gives zeros, while an unreadable or
 * malformed statm gives nothing, so a caller can tell that from a size of 0.
 */
#include "platform/sysinfo/memory.hpp"

#include <unistd.h>

#include <charconv>
#include <limits>
#include <string>

namespace palisor::sysinfo {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  // Dividing first detects the overflow without causing it; the test for 0 guards the division.
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

std::string_view skip_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

// The leading decimal number of the text (after blanks), if any.
std::optional<std::uint64_t> leading_number(std::string_view text) {
  text = skip_blanks(text);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first non-digit, so " 16384 kB" gives 16384. No digits, a minus sign or a
  // number beyond 64 bits gives nothing.
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

}  // namespace

MemoryFigures parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total, available, committed;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // On a last line without a newline `end` is npos, and substr then takes all that is left.
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    std::optional<std::uint64_t>* slot = key == "MemTotal"       ? &total
                                         : key == "MemAvailable" ? &available
                                         : key == "Committed_AS" ? &committed
                                                                 : nullptr;
    // The first readable value of a key wins; a line whose number cannot be read leaves the slot
    // open for a later one.
    if (slot != nullptr && !*slot) *slot = leading_number(line.substr(colon + 1));
  }
  MemoryFigures figures;
  figures.ram_total_bytes = saturating_product(total.value_or(0), 1024);
  figures.ram_available_bytes = saturating_product(available.value_or(0), 1024);
  const std::uint64_t committed_kb = committed.value_or(0);
  const std::uint64_t total_kb = total.value_or(0);
  // Compared before subtracting, because the unsigned difference would wrap: 1000 kB committed
  // against 600 kB total gives 409600 bytes, the reverse gives 0.
  figures.swap_used_bytes = committed_kb > total_kb ? saturating_product(committed_kb - total_kb, 1024) : 0;
  return figures;
}

MemoryFigures read_memory_figures(fs::FsOps& files, const std::filesystem::path& proc_root) {
  auto text = files.read_file(proc_root / "meminfo");
  if (!text) return {};
  return parse_meminfo(*text);
}

std::optional<std::uint64_t> parse_statm_resident(std::string_view text, std::uint64_t page_size) {
  const auto size = leading_number(text);
  if (!size) return std::nullopt;
  text = skip_blanks(text);
  // The first field only has to start with a number; the second begins after this gap. "100 25 3"
  // with 4096-byte pages gives 25 * 4096 = 102400.
  const auto gap = text.find_first_of(" \t");
  if (gap == std::string_view::npos) return std::nullopt;
  const auto resident = leading_number(text.substr(gap));
  if (!resident) return std::nullopt;
  return saturating_product(*resident, page_size);
}

std::optional<std::uint64_t> process_resident_bytes(std::uint32_t pid, fs::FsOps& files,
                                                    const std::filesystem::path& proc_root) {
  if (pid == 0) return std::nullopt;
  auto text = files.read_file(proc_root / std::to_string(pid) / "statm");
  if (!text) return std::nullopt;
  return parse_statm_resident(*text, page_size_bytes());
}

std::uint64_t page_size_bytes() {
  const long size = ::sysconf(_SC_PAGESIZE);
  // sysconf answers -1 on failure, which the cast would turn into a huge size.
  return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

}  // namespace palisor::sysinfo

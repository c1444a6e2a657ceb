// The machine's memory figures and a process's resident memory, read from the kernel's
// /proc files through FsOps. Pure parsing plus reads; safe from any thread.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace palisor::sysinfo {

struct MemoryFigures {
  std::uint64_t ram_total_bytes = 0;      // MemTotal
  std::uint64_t ram_available_bytes = 0;  // MemAvailable
  std::uint64_t swap_used_bytes = 0;      // Committed_AS beyond MemTotal, never below 0
  bool operator==(const MemoryFigures&) const = default;
};

// The figures of a meminfo text ("Key:   value kB" lines); a missing or unreadable field counts
// as 0. Products stop at the largest 64-bit value.
MemoryFigures parse_meminfo(std::string_view text);
// The figures of `proc_root`/meminfo; all 0 when it cannot be read.
MemoryFigures read_memory_figures(fs::FsOps& files = fs::real_fs(), const std::filesystem::path& proc_root = "/proc");

// The resident bytes of a statm text (second field, in pages, times `page_size`); nothing when
// the text has no such field.
std::optional<std::uint64_t> parse_statm_resident(std::string_view text, std::uint64_t page_size);
// The resident bytes of process `pid` from `proc_root`/<pid>/statm; nothing for pid 0 or a
// process that is gone (or whose file cannot be read).
std::optional<std::uint64_t> process_resident_bytes(std::uint32_t pid, fs::FsOps& files = fs::real_fs(),
                                                    const std::filesystem::path& proc_root = "/proc");

// The size of a memory page in bytes.
std::uint64_t page_size_bytes();

}  // namespace palisor::sysinfo

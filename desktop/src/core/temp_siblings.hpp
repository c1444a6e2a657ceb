// The temporary siblings "<target>.<pid>.<counter>.tmp" that file writers make beside their
// targets, and whether the writer of one is gone, so an interrupted write's leftover can be told
// from a write still under way. A writer of this process claims its name before it makes the file
// and releases it once the file has been renamed or removed. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace palisor {

// A temporary sibling's name taken apart.
struct TempSiblingName {
  std::string_view target;  // the name the file was written for
  long pid = 0;             // the writer's process id
  std::uint64_t counter = 0;
};

// The parts of "<target>.<pid>.<counter>.tmp" (a non-empty target, decimal numbers without
// leading zeros, a process id above 0); nothing for any other name.
std::optional<TempSiblingName> parse_temp_sibling_name(std::string_view name);

// A temporary sibling name that a writer of this process holds while its file may exist.
class ClaimedTempName {
 public:
  explicit ClaimedTempName(std::string_view target);  // the next temp_sibling_name of `target`
  ClaimedTempName(ClaimedTempName&& other) noexcept;
  ClaimedTempName& operator=(ClaimedTempName&&) = delete;
  ClaimedTempName(const ClaimedTempName&) = delete;
  ~ClaimedTempName();
  const std::string& name() const { return name_; }

 private:
  std::string name_;  // empty once moved from
};

// Whether the writer of `name` (parsed into `parts`) is gone: its process id is held by no
// process, or it is this process's id and no writer of this process holds the name.
bool temp_sibling_writer_gone(std::string_view name, const TempSiblingName& parts);

}  // namespace palisor

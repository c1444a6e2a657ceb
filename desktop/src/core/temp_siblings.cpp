/*
 * Takes temporary names apart and keeps a process-wide, mutex-guarded set of those held by this
 * process's writers. ClaimedTempName enters its name on construction and removes it on
 * destruction; temp_sibling_writer_gone asks that set about names with this process's id and the
 * process check about others.
 */
#include "core/temp_siblings.hpp"

#include "core/io_ports.hpp"
#include "core/plain_decimal.hpp"
#include "platform/process/process_liveness.hpp"

#include <limits>
#include <mutex>
#include <set>

namespace palisor {
namespace {

// The names that writers of this process hold; their files may exist.
class ClaimedNames {
 public:
  void add(const std::string& name) {
    std::lock_guard lock(mutex_);
    names_.insert(name);
  }
  void remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    names_.erase(name);
  }
  bool contains(std::string_view name) {
    std::lock_guard lock(mutex_);
    return names_.find(name) != names_.end();
  }

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> names_;
};

ClaimedNames& claimed_names() {
  static ClaimedNames names;
  return names;
}

}  // namespace

// Read from the end, because the target may contain dots itself: "a.txt.42.7.tmp" gives counter 7,
// process id 42 and target "a.txt". The target is a view into `name` and must not outlive its
// characters.
std::optional<TempSiblingName> parse_temp_sibling_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - kSuffix.size());
  const std::size_t counter_dot = rest.rfind('.');
  if (counter_dot == std::string_view::npos) return std::nullopt;
  const auto counter = plain_decimal<std::uint64_t>(rest.substr(counter_dot + 1));
  rest = rest.substr(0, counter_dot);
  const std::size_t pid_dot = rest.rfind('.');
  if (!counter || pid_dot == std::string_view::npos || pid_dot == 0) return std::nullopt;
  const auto pid = plain_decimal<long>(rest.substr(pid_dot + 1));
  if (!pid || *pid < 1 || *pid > std::numeric_limits<int>::max()) return std::nullopt;
  return TempSiblingName{rest.substr(0, pid_dot), *pid, *counter};
}

ClaimedTempName::ClaimedTempName(std::string_view target) : name_(temp_sibling_name(target)) {
  claimed_names().add(name_);
}

ClaimedTempName::ClaimedTempName(ClaimedTempName&& other) noexcept : name_(std::move(other.name_)) {
  // A moved-from string may keep its text; left there, it would make this destructor release a
  // name the new object still holds.
  other.name_.clear();
}

ClaimedTempName::~ClaimedTempName() {
  if (!name_.empty()) claimed_names().remove(name_);
}

bool temp_sibling_writer_gone(std::string_view name, const TempSiblingName& parts) {
  // This process exists, so only the claims can tell: a leftover of an earlier process with the
  // same id is unclaimed and counts as gone.
  if (parts.pid == process::own_process_id()) return !claimed_names().contains(name);
  return !process::process_exists(parts.pid);
}

}  // namespace palisor

// The process-wide logger: one immutable (sink, filter) pair swapped atomically on install, so that
// writers on any thread read it without a lock of ours.
#include "core/logging.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace palisor::logging {
namespace {

struct Installed {
  std::shared_ptr<Sink> sink;
  Filter filter;
  Level max = Level::Off;
  const clock::Clock* clock = nullptr;  // null: the system clock
};

std::atomic<std::shared_ptr<const Installed>>& installed() {
  static std::atomic<std::shared_ptr<const Installed>> current{std::make_shared<const Installed>()};
  return current;
}

// Whether `target` is `name` itself or a target below it ("name::…").
bool covers(std::string_view name, std::string_view target) {
  if (!target.starts_with(name)) return false;
  const std::string_view rest = target.substr(name.size());
  return rest.empty() || rest.starts_with("::");
}

thread_local ThreadGate* thread_gate = nullptr;

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "OFF";
}

// The header's digits are written by hand: the exact bytes are fixed and fmt's chrono output
// depends on the time zone in some versions.
std::string format_record(const Record& record) {
  using namespace std::chrono;
  const auto day = floor<days>(record.time);
  const year_month_day date{day};
  const hh_mm_ss clock_time{floor<seconds>(record.time - day)};
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock_time.hours().count(), clock_time.minutes().count(), clock_time.seconds().count(),
                     record.target, level_name(record.level), record.message);
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (level == Level::Off) return false;
  Level cap = default_level;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& [name, name_level] : target_levels) {
    if (covers(name, target) && (!matched || name.size() >= best)) {
      cap = name_level;
      best = name.size();
      matched = true;
    }
  }
  return level <= cap;
}

Filter program_filter() {
  Filter filter;
  filter.default_level = Level::Info;
  for (std::string_view target : kLibraryTargets) filter.target_levels.emplace_back(target, Level::Warn);
  filter.target_levels.emplace_back("palisor_lib::ble_bridge", Level::Info);
  return filter;
}

void install(std::shared_ptr<Sink> sink, Filter filter, const clock::Clock* clock) {
  auto next = std::make_shared<Installed>();
  next->clock = clock;
  if (sink) {
    next->max = filter.default_level;
    for (const auto& entry : filter.target_levels) next->max = std::max(next->max, entry.second);
  }
  next->sink = std::move(sink);
  next->filter = std::move(filter);
  installed().store(std::move(next));
}

Level max_level() { return installed().load()->max; }

bool enabled(Level level, std::string_view target) {
  const auto current = installed().load();
  return current->sink != nullptr && level <= current->max && current->filter.enabled(level, target);
}

ThreadGate* set_thread_gate(ThreadGate* gate) { return std::exchange(thread_gate, gate); }

void write(Level level, std::string_view target, std::string_view message) {
  if (thread_gate == nullptr) {
    write_admitted(level, target, message);
    return;
  }
  if (!enabled(level, target)) return;
  try {
    if (!thread_gate->admit(level, target, message)) return;
  } catch (...) {
    return;
  }
  write_admitted(level, target, message);
}

void write_admitted(Level level, std::string_view target, std::string_view message) {
  const auto current = installed().load();
  if (current->sink == nullptr || level > current->max || !current->filter.enabled(level, target)) return;
  try {
    const auto time = current->clock != nullptr ? current->clock->now_utc() : std::chrono::system_clock::now();
    current->sink->write(Record{time, level, std::string(target), std::string(message)});
  } catch (...) {
    // A failing sink must not turn a log call into a fault of its caller.
  }
}

}  // namespace palisor::logging

/*
 * Meters records against two budgets per time window and turns the refused ones into counts that
 * are reported later. write_child_record and the scope's gate both take the path through
 * ChildLogRate::admit: it picks the budget, charges or counts the record, and hands back counts
 * owed from before. The callers then pass those counts to the report function ahead of the record
 * itself. The counters share one mutex, which is released before anything is reported or written.
 */
#include "core/child_log_rate.hpp"

#include <fmt/format.h>

namespace palisor {

ChildLogRate::Admission ChildLogRate::admit(clock::SteadyTime now, std::size_t bytes, ChildRecord kind) {
  std::lock_guard lock(mutex_);
  Admission admission;
  // Windows open on demand, not on a fixed grid: after a start at 0 s, a record at 9.9 s shares
  // that window and one at 37 s opens a new one at 37 s.
  if (!window_start_ || now - *window_start_ >= kChildLogWindow) {
    window_start_ = now;
    for (Budget* budget : {&chatter_, &failures_}) {
      budget->records = 0;
      budget->bytes = 0;
    }
    if (chatter_.left_out > 0) admission.left_out = std::exchange(chatter_.left_out, 0);
    if (failures_.left_out > 0) admission.failures_left_out = std::exchange(failures_.left_out, 0);
  }
  const bool failure = kind == ChildRecord::Failure;
  Budget& budget = failure ? failures_ : chatter_;
  const std::size_t most_records = failure ? kChildFailureRecords : kChildLogRecords;
  const std::size_t most_bytes = failure ? kChildFailureBytes : kChildLogBytes;
  // A refused record is not charged, so smaller ones may still pass: with 65,000 chatter bytes
  // used, 1,000 more are refused (66,000 > 65,536) but 500 fit.
  if (budget.records < most_records && budget.bytes + bytes <= most_bytes) {
    ++budget.records;
    budget.bytes += bytes;
    admission.write = true;
  } else {
    ++budget.left_out;
  }
  return admission;
}

std::uint64_t ChildLogRate::admit_end(clock::SteadyTime now) {
  std::lock_guard lock(mutex_);
  if (!ends_window_start_ || now - *ends_window_start_ >= kChildLogWindow) {
    ends_window_start_ = now;
    ends_in_window_ = 0;
  }
  return ++ends_in_window_;
}

bool ChildLogRate::first_of_start(std::uint64_t start) {
  std::lock_guard lock(mutex_);
  // A late call for an older start is refused too: after 5, both 4 and 5 give false and 7 gives
  // true.
  if (last_start_ && *last_start_ >= start) return false;
  last_start_ = start;
  return true;
}

std::optional<std::uint64_t> ChildLogRate::take_left_out() {
  std::lock_guard lock(mutex_);
  if (chatter_.left_out == 0) return std::nullopt;
  return std::exchange(chatter_.left_out, 0);
}

std::optional<std::uint64_t> ChildLogRate::take_failures_left_out() {
  std::lock_guard lock(mutex_);
  if (failures_.left_out == 0) return std::nullopt;
  return std::exchange(failures_.left_out, 0);
}

std::string child_lines_left_out(std::uint64_t count) {
  return fmt::format("{} lines left out (more than {} lines or {} KiB in {} s)", count, kChildLogRecords,
                     kChildLogBytes / 1024, kChildLogWindow.count());
}

std::string child_failures_left_out(std::uint64_t count) {
  return fmt::format("{} failure records left out (more than {} failure records or {} KiB in {} s)", count,
                     kChildFailureRecords, kChildFailureBytes / 1024, kChildLogWindow.count());
}

void report_child_left_out(const ChildLogRate::Admission& admission, ChildLeftOutReport report) {
  if (admission.left_out) report(child_lines_left_out(*admission.left_out));
  if (admission.failures_left_out) report(child_failures_left_out(*admission.failures_left_out));
}

void report_child_left_out(ChildLogRate& rate, ChildLeftOutReport report) {
  ChildLogRate::Admission pending;
  pending.left_out = rate.take_left_out();
  pending.failures_left_out = rate.take_failures_left_out();
  report_child_left_out(pending, report);
}

void write_child_record(ChildLogRate& rate, clock::SteadyTime now, ChildRecord kind, logging::Level level,
                        std::string_view target, std::string_view message, ChildLeftOutReport report) {
  // Filtered first, so a record the log would drop anyway neither uses budget nor counts as left
  // out.
  if (!logging::enabled(level, target)) return;
  const ChildLogRate::Admission admission = rate.admit(now, message.size(), kind);
  // Reported even if this record is refused, as a 70,000-byte chatter line opening a new window
  // would be.
  report_child_left_out(admission, report);
  if (admission.write) logging::write_admitted(level, target, message);
}

ChildRecordScope::ChildRecordScope(ChildLogRate& rate, const clock::Clock& clock, ScopeBudget budget,
                                   ChildLeftOutReport report)
    : rate_(rate), clock_(clock), budget_(budget), report_(report), previous_(logging::set_thread_gate(this)) {}

// Puts the outer gate back, which is why scopes must end innermost first.
ChildRecordScope::~ChildRecordScope() { logging::set_thread_gate(previous_); }

bool ChildRecordScope::admit(logging::Level level, std::string_view, std::string_view message) {
  const bool failure = budget_ == ScopeBudget::Failure || (budget_ == ScopeBudget::ByLevel && level == logging::Level::Error);
  const ChildLogRate::Admission admission =
      rate_.admit(clock_.now_steady(), message.size(), failure ? ChildRecord::Failure : ChildRecord::Chatter);
  report_child_left_out(admission, report_);
  return admission.write;
}

}  // namespace palisor

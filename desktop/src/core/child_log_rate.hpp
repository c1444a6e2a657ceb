// The rate at which the records that one child program causes enter the program's log. Each
// window of kChildLogWindow on the caller's clock has two budgets: the chatter's (the child's
// lines, and the program's records about lines it could not use) of kChildLogRecords records
// and kChildLogBytes bytes, and a reserve for the records that explain a failure (the child's
// error reports, the program's own failure records about the child) of kChildFailureRecords
// records and kChildFailureBytes bytes, which chatter never uses up. What passes a budget is
// counted, not written, and the count is given back once, with the first record of a later
// window or at the end of the child's streams, so a child that floods cannot rotate the
// program's own records out of the log. The records of the child's ends have a rate of their own
// (the first in a window of kChildLogWindow in full, the others short, with their count), and the
// first record of a start that asks for it (its ready record) is written past the budgets, so a
// child that floods before it ends, start after start, still leaves each start on record. Any
// thread (one lock); a ChildRecordScope gates the records of the thread that makes it.
#pragma once

#include "core/logging.hpp"
#include "platform/clock/clock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace palisor {

inline constexpr std::size_t kChildLogRecords = 100;
inline constexpr std::size_t kChildLogBytes = 64u * 1024;
inline constexpr std::chrono::seconds kChildLogWindow{10};
// The reserve for failure records in each window, beside the chatter's budget.
inline constexpr std::size_t kChildFailureRecords = 20;
inline constexpr std::size_t kChildFailureBytes = 16u * 1024;

// Which budget a record draws on.
enum class ChildRecord { Chatter, Failure };

class ChildLogRate {
 public:
  struct Admission {
    bool write = false;                              // the record goes into the log
    std::optional<std::uint64_t> left_out;           // chatter counted since the last report: report it first
    std::optional<std::uint64_t> failures_left_out;  // failure records counted since the last report: the same
  };

  // One record of `bytes` bytes of text at `now`, drawing on the budget of `kind`.
  Admission admit(clock::SteadyTime now, std::size_t bytes, ChildRecord kind = ChildRecord::Chatter);
  // One end of the child at `now`: its number among the ends of the ends' own window (which the
  // first end after kChildLogWindow opens); 1 is the first, whose record is written in full.
  std::uint64_t admit_end(clock::SteadyTime now);
  // Whether this is the first call for the child's start `start` (a number that grows with each
  // start): its record is then written past the budgets; a later one of the same start is not.
  bool first_of_start(std::uint64_t start);
  // The chatter lines counted and not yet reported (the child's streams ended); nothing when none.
  std::optional<std::uint64_t> take_left_out();
  // The failure records counted and not yet reported; nothing when none.
  std::optional<std::uint64_t> take_failures_left_out();

 private:
  struct Budget {
    std::size_t records = 0;
    std::size_t bytes = 0;
    std::uint64_t left_out = 0;
  };

  std::mutex mutex_;
  std::optional<clock::SteadyTime> window_start_;
  Budget chatter_;
  Budget failures_;
  std::optional<clock::SteadyTime> ends_window_start_;
  std::uint64_t ends_in_window_ = 0;
  std::optional<std::uint64_t> last_start_;
};

// The record of `count` chatter lines left out: "{count} lines left out (more than 100 lines or
// 64 KiB in 10 s)".
std::string child_lines_left_out(std::uint64_t count);
// The record of `count` failure records left out: "{count} failure records left out (more than
// 20 failure records or 16 KiB in 10 s)".
std::string child_failures_left_out(std::uint64_t count);

// Writes one report of left-out records (already admitted: through logging::write_admitted),
// under the child's target and prefix.
using ChildLeftOutReport = void (*)(std::string_view text);

// Writes the reports that an admission or the end of the child's streams gives back.
void report_child_left_out(const ChildLogRate::Admission& admission, ChildLeftOutReport report);
void report_child_left_out(ChildLogRate& rate, ChildLeftOutReport report);

// Writes one record if `rate` admits it as a record of `kind` at `now` (the reports first).
void write_child_record(ChildLogRate& rate, clock::SteadyTime now, ChildRecord kind, logging::Level level,
                        std::string_view target, std::string_view message, ChildLeftOutReport report);

// What the records of a scope draw on: each the chatter's budget, each the reserve, or by level
// (an Error record, which reports a failure, the reserve; any other the chatter's budget).
enum class ScopeBudget { Chatter, Failure, ByLevel };

// While it lives, every record that the calling thread writes (any target; only what the filter
// passes) passes `rate` on `clock`, drawing on what `budget` says; a scope made inside another
// replaces it until it ends. Made and ended on one thread, innermost first.
class ChildRecordScope final : public logging::ThreadGate {
 public:
  ChildRecordScope(ChildLogRate& rate, const clock::Clock& clock, ScopeBudget budget, ChildLeftOutReport report);
  ~ChildRecordScope() override;
  ChildRecordScope(const ChildRecordScope&) = delete;
  ChildRecordScope& operator=(const ChildRecordScope&) = delete;

  bool admit(logging::Level level, std::string_view target, std::string_view message) override;

 private:
  ChildLogRate& rate_;
  const clock::Clock& clock_;
  ScopeBudget budget_;
  ChildLeftOutReport report_;
  logging::ThreadGate* previous_;
};

}  // namespace palisor

// The helper's standard error and its records in the log: the helper's sink of the one
// standard-error reader (child_io/stderr_reader), which cuts a line as it streams, so a line of
// any length costs a few KiB; bytes that are not UTF-8 are logged as U+FFFD. Every record that
// the helper causes (its standard-error lines, its events, the program's records about its lines)
// passes the helper's ChildLogRate, its error reports and the program's failure records about it
// through the rate's reserve. The reader runs on a thread of its own per helper instance; the
// writers are called from it, from the stdout reader and from whoever sends the helper a line.
#pragma once

#include "child_io/stderr_reader.hpp"
#include "core/app_handle.hpp"
#include "core/child_log_rate.hpp"
#include "core/logging.hpp"
#include "platform/clock/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::companion {

// Writes one of the helper's records ("[palisor-ble-helper] " and `text`) at `level` if the rate
// admits it as chatter; first, once, the counts of the records the rate left out since the last
// report.
void write_helper_record(ChildLogRate& rate, clock::SteadyTime now, logging::Level level, std::string_view text);
// The counts of left-out records not yet reported, as records of their own (a stream of the
// helper ended).
void report_helper_lines_left_out(ChildLogRate& rate);
// Writes one report of left-out records: Warn, "[palisor-ble-helper] " and `text`, past the rate.
void write_helper_left_out(std::string_view text);

// While it lives, every record that the calling thread writes counts as one the helper caused:
// it passes the helper's rate (the bridge's), drawing on what `budget` says. Without a registered
// bridge it changes nothing. Made and ended on one thread; an inner scope holds until it ends.
class HelperRecordScope {
 public:
  HelperRecordScope(const AppHandle& app, ScopeBudget budget);
  HelperRecordScope(const HelperRecordScope&) = delete;
  HelperRecordScope& operator=(const HelperRecordScope&) = delete;

 private:
  std::shared_ptr<ChildLogRate> rate_;  // kept alive while the scope refers to it
  std::optional<ChildRecordScope> scope_;
};

// The sink of the helper's standard error (child_io/stderr_reader): each line trimmed, quoted and
// cut as quoted_for_log cuts it (U+FFFD for bytes that are not UTF-8), written at Info under the
// helper's target through `rate` on `clock`; at the end of the stream, the counts the rate left
// out.
child_io::StderrSink helper_stderr_sink(clock::Clock& clock, std::shared_ptr<ChildLogRate> rate);

}  // namespace palisor::companion

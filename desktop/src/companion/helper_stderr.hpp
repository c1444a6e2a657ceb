// The helper's standard error and its records in the log: the helper's sink of the one
// standard-error reader (child_io/stderr_reader), which cuts a line as it streams, so a line of
// any length costs a few KiB; bytes that are not UTF-8 are logged as U+FFFD. Every record that
// the helper causes (its standard-error lines, its events, the program's records about its lines)
// passes the helper's ChildLogRate, its error reports and the program's failure records about it
// through the rate's reserve. The reader runs on a thread of its own per helper instance; the
// writers are called from it, from the stdout reader and from whoever sends the helper a line.
// The record of a helper instance's end says how its process ended (its exit status or the
// signal) and, when that was not a clean exit, the last lines of its standard error, so that its
// fatal line is on record however much it wrote before it: the stderr sink keeps every line in
// the instance's HelperStderrTail as it passes it to the rate, and the stdout reader's thread,
// once the output has ended, waits for the process and the end of its standard error and writes
// the one record, past the chatter's rate (as "helper stdout closed" is) but on the ends' own: the
// first end in a window names its lines, each cut to kHelperEndLineBytes, and the later ones only
// how they ended and their count, so a helper that dies at every start adds a short record a
// start.
#pragma once

#include "child_io/stderr_reader.hpp"
#include "core/channel.hpp"
#include "core/app_handle.hpp"
#include "core/child_log_rate.hpp"
#include "core/logging.hpp"
#include "platform/clock/clock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// How many of the last standard-error lines the record of an unclean end names, and how many bytes
// of each line it quotes (the rest counted as left out).
inline constexpr std::size_t kHelperEndLines = 5;
inline constexpr std::size_t kHelperEndLineBytes = 256;
// How long a helper's stdout reader waits for the process to end once its output has ended: the
// supervisor ends a helper that outlives its output at the next start, which is at most the
// longest back-off (30 s) away, or at the shutdown's grace.
inline constexpr std::chrono::seconds kHelperEndWait{40};

// The last kHelperEndLines lines of one helper instance's standard error that are not empty,
// each as the reader cut it, and whether the stream has ended.
class HelperStderrTail {
 public:
  HelperStderrTail();
  HelperStderrTail(const HelperStderrTail&) = delete;
  HelperStderrTail& operator=(const HelperStderrTail&) = delete;

  // The next line of the stream.
  void add(const child_io::StderrLine& line);
  // The stream has ended (also when no reader could be started for it).
  void end();
  // Waits until the stream has ended or `limit` of `clock`'s time has passed, then answers the
  // lines it holds, oldest first. One waiter.
  std::vector<child_io::StderrLine> lines_once_ended(clock::Clock& clock, clock::Duration limit);

 private:
  std::mutex mutex_;
  std::deque<child_io::StderrLine> lines_;  // at most kHelperEndLines
  std::optional<Channel<std::monostate>::Sender> open_;  // dropped at the end of the stream
  std::optional<Channel<std::monostate>::Receiver> ended_;  // closed once open_ is dropped
};

// How a helper's process ended, from its exit code (process::exit_code_of_wait_status): "exit
// status 101"; "exit status 127 (the program or a library it needs could not be loaded)"; the
// signal for the fault codes ("signal SIGSEGV or SIGBUS", "signal SIGILL", "signal SIGABRT") and
// for 129 to 192, which the code gives a signal as 128 + its number ("signal 9 (SIGKILL)");
// "an end the system did not report" for -1.
std::string helper_exit_text(std::int32_t code);

// "helper ended: {how}", and when the end was not exit status 0 and standard error had lines,
// "; its last {n} lines of standard error: {quoted}, …" (each line's first kHelperEndLineBytes
// bytes, whole characters, quoted as quoted_for_log quotes them, with the count of the bytes left
// out); nothing known of the process (it outlived the wait): "helper ended: exit status unknown
// (its process still ran {s} s after its output ended)" with the lines. An end that is not the
// first of its window (`end_in_window` above 1) names no lines: "helper ended: {how}; end {n}
// within 10 s" and, when it had lines to name, ", its standard error left out".
std::string helper_end_record(std::optional<std::int32_t> code, const std::vector<child_io::StderrLine>& lines,
                              std::uint64_t end_in_window = 1);

// Writes the record of a helper instance's end (Info for exit status 0, else Warn, under the
// bridge's target) on the ends' rate of the bridge's ChildLogRate (every end in full without a
// registered bridge).
void write_helper_end_record(const AppHandle& app, std::optional<std::int32_t> code,
                             const std::vector<child_io::StderrLine>& lines);

// The sink of the helper's standard error (child_io/stderr_reader): each line trimmed, quoted and
// cut as quoted_for_log cuts it (U+FFFD for bytes that are not UTF-8), written at Info under the
// helper's target through `rate` on `clock`, and kept in `tail` (when given) whether or not the
// rate let it through; at the end of the stream, the counts the rate left out, and the tail ends.
child_io::StderrSink helper_stderr_sink(clock::Clock& clock, std::shared_ptr<ChildLogRate> rate,
                                        std::shared_ptr<HelperStderrTail> tail = nullptr);

}  // namespace palisor::companion

/*
 * Turns a helper's standard error into log records and sums up how its process ended. The sink
 * hands each line first to the instance's tail and then to the shared rate, which decides whether
 * it is logged. At the end of the stream the sink closes the tail, which wakes whoever waits in
 * lines_once_ended; those lines and the exit code then make up the end record. The tail's mutex
 * guards its lines and its sender, as the two sides may run on different threads.
 */
#include "companion/helper_stderr.hpp"

#include "companion/ble_bridge_state.hpp"
#include "companion/bridge_driver.hpp"

#include <fmt/format.h>

#include <string.h>

#include <algorithm>
#include <utility>

namespace palisor::companion {

void write_helper_left_out(std::string_view text) {
  if (!logging::enabled(logging::Level::Warn, kHelperLogTarget)) return;
  logging::write_admitted(logging::Level::Warn, kHelperLogTarget, fmt::format("[palisor-ble-helper] {}", text));
}

void report_helper_lines_left_out(ChildLogRate& rate) { report_child_left_out(rate, write_helper_left_out); }

void write_helper_record(ChildLogRate& rate, clock::SteadyTime now, logging::Level level, std::string_view text) {
  // Checked before the rate is asked, so a record that the log level drops uses up none of the
  // helper's allowance.
  if (!logging::enabled(level, kHelperLogTarget)) return;
  write_child_record(rate, now, ChildRecord::Chatter, level, kHelperLogTarget,
                     fmt::format("[palisor-ble-helper] {}", text), write_helper_left_out);
}

HelperRecordScope::HelperRecordScope(const AppHandle& app, ScopeBudget budget) {
  auto bridge = app.try_state<BleBridgeState>();
  if (!bridge || !bridge->helper_log_rate) return;
  // Held before the scope is made from it. Members are destroyed in reverse order, so the scope
  // ends while the rate still exists.
  rate_ = bridge->helper_log_rate;
  scope_.emplace(*rate_, app.runtime().clock(), budget, write_helper_left_out);
}

// The channel never carries a value: its sender being dropped is the whole signal.
HelperStderrTail::HelperStderrTail() {
  auto [open, ended] = Channel<std::monostate>::make();
  open_.emplace(std::move(open));
  ended_.emplace(std::move(ended));
}

void HelperStderrTail::add(const child_io::StderrLine& line) {
  // An empty line with a left-out count is kept, since it stands for text that was cut away.
  if (line.text.empty() && line.left_out == 0) return;
  std::lock_guard lock(mutex_);
  if (lines_.size() == kHelperEndLines) lines_.pop_front();
  lines_.push_back(line);
}

void HelperStderrTail::end() {
  std::lock_guard lock(mutex_);
  // Dropping the sender is what ends the wait in lines_once_ended; a second call finds nothing to
  // drop.
  open_.reset();
}

std::vector<child_io::StderrLine> HelperStderrTail::lines_once_ended(clock::Clock& clock, clock::Duration limit) {
  (void)ended_->recv(clock, limit);
  // Locked only after the wait: a mutex held during it would keep end() from dropping the sender,
  // and the wait would run to its limit. After a timeout this answers the lines held so far.
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

std::string helper_exit_text(std::int32_t code) {
  // The fault codes are negative as signed values (0xC0000005 is -1073741819), so they are
  // compared unsigned.
  switch (static_cast<std::uint32_t>(code)) {
    case 0xC0000135u: return "exit status 127 (the program or a library it needs could not be loaded)";
    case 0xC0000005u: return "signal SIGSEGV or SIGBUS";
    case 0xC000001Du: return "signal SIGILL";
    case 0xC0000409u: return "signal SIGABRT";
    default: break;
  }
  if (code == -1) return "an end the system did not report";
  // For example 137 gives signal 9, "signal 9 (SIGKILL)". 128 itself stays an exit status, and a
  // signal without an abbreviation is given by number alone.
  if (code > 128 && code <= 192) {
    const int signal = code - 128;
    const char* name = ::sigabbrev_np(signal);
    if (name == nullptr) return fmt::format("signal {}", signal);
    return fmt::format("signal {} (SIG{})", signal, name);
  }
  return fmt::format("exit status {}", code);
}

namespace {

// A line's first kHelperEndLineBytes bytes, cut before a character's continuation bytes, quoted
// with the count of what was left out.
std::string quoted_end_line(const child_io::StderrLine& line) {
  std::size_t cut = std::min(line.text.size(), kHelperEndLineBytes);
  if (cut < line.text.size()) {
    while (cut > 0 && (static_cast<unsigned char>(line.text[cut]) & 0xC0) == 0x80) --cut;
  }
  // Bytes cut here are added to those the reader had already left out: a 300-byte ASCII line with
  // 10 left out is quoted to 256 bytes and counted as 10 + 44 = 54.
  return quoted_for_log(std::string_view(line.text).substr(0, cut), line.left_out + (line.text.size() - cut));
}

}  // namespace

std::string helper_end_record(std::optional<std::int32_t> code, const std::vector<child_io::StderrLine>& lines,
                              std::uint64_t end_in_window) {
  std::string record =
      code ? "helper ended: " + helper_exit_text(*code)
           : fmt::format("helper ended: exit status unknown (its process still ran {} s after its output ended)",
                         kHelperEndWait.count());
  // An unknown exit code counts as an unclean end, so its lines are named too.
  const bool names_lines = !(code && *code == 0) && !lines.empty();
  if (end_in_window > 1) {
    record += fmt::format("; end {} within {} s", end_in_window, kChildLogWindow.count());
    if (names_lines) record += ", its standard error left out";
    return record;
  }
  if (!names_lines) return record;
  record += fmt::format("; its last {} {} of standard error: ", lines.size(), lines.size() == 1 ? "line" : "lines");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) record += ", ";
    record += quoted_end_line(lines[i]);
  }
  return record;
}

void write_helper_end_record(const AppHandle& app, std::optional<std::int32_t> code,
                             const std::vector<child_io::StderrLine>& lines) {
  const logging::Level level = code && *code == 0 ? logging::Level::Info : logging::Level::Warn;
  // Comes before admit_end, so an end that the log level hides is not counted in the window.
  if (!logging::enabled(level, kBridgeTarget)) return;
  std::uint64_t end_in_window = 1;
  if (auto bridge = app.try_state<BleBridgeState>(); bridge && bridge->helper_log_rate) {
    end_in_window = bridge->helper_log_rate->admit_end(app.runtime().clock().now_steady());
  }
  logging::write_admitted(level, kBridgeTarget, helper_end_record(code, lines, end_in_window));
}

child_io::StderrSink helper_stderr_sink(clock::Clock& clock, std::shared_ptr<ChildLogRate> rate,
                                        std::shared_ptr<HelperStderrTail> tail) {
  return child_io::StderrSink{
      .form = child_io::StderrForm::Trimmed,
      .line =
          [&clock, rate, tail](const child_io::StderrLine& line) {
            if (tail) tail->add(line);
            write_helper_record(*rate, clock.now_steady(), logging::Level::Info, quoted_for_log(line.text, line.left_out));
          },
      .ended =
          [rate, tail] {
            // The counts are written before the tail ends, so a waiter woken by that end writes
            // its record after them.
            report_helper_lines_left_out(*rate);
            if (tail) tail->end();
          },
  };
}

}  // namespace palisor::companion

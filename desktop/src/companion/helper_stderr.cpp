#include "companion/helper_stderr.hpp"

#include "companion/ble_bridge_state.hpp"
#include "companion/bridge_driver.hpp"

#include <fmt/format.h>

namespace palisor::companion {

void write_helper_left_out(std::string_view text) {
  if (!logging::enabled(logging::Level::Warn, kHelperLogTarget)) return;
  logging::write_admitted(logging::Level::Warn, kHelperLogTarget, fmt::format("[palisor-ble-helper] {}", text));
}

void report_helper_lines_left_out(ChildLogRate& rate) { report_child_left_out(rate, write_helper_left_out); }

void write_helper_record(ChildLogRate& rate, clock::SteadyTime now, logging::Level level, std::string_view text) {
  if (!logging::enabled(level, kHelperLogTarget)) return;
  write_child_record(rate, now, ChildRecord::Chatter, level, kHelperLogTarget,
                     fmt::format("[palisor-ble-helper] {}", text), write_helper_left_out);
}

HelperRecordScope::HelperRecordScope(const AppHandle& app, ScopeBudget budget) {
  auto bridge = app.try_state<BleBridgeState>();
  if (!bridge || !bridge->helper_log_rate) return;
  rate_ = bridge->helper_log_rate;
  scope_.emplace(*rate_, app.runtime().clock(), budget, write_helper_left_out);
}

child_io::StderrSink helper_stderr_sink(clock::Clock& clock, std::shared_ptr<ChildLogRate> rate) {
  return child_io::StderrSink{
      .form = child_io::StderrForm::Trimmed,
      .line =
          [&clock, rate](const child_io::StderrLine& line) {
            write_helper_record(*rate, clock.now_steady(), logging::Level::Info, quoted_for_log(line.text, line.left_out));
          },
      .ended = [rate] { report_helper_lines_left_out(*rate); },
  };
}

}  // namespace palisor::companion

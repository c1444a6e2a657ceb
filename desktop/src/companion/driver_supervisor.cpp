#include "companion/driver_supervisor.hpp"

#include "companion/bridge_driver.hpp"
#include "child_io/lost_lines.hpp"
#include "child_io/writer_progress.hpp"
#include "core/overloaded.hpp"
#include "core/logging.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace palisor::companion {
namespace {

bool is_forget(const driver::Line& line) { return line.forget_device.has_value(); }

// The phone a "set_pin" line pins (the line the pairing ceremony sends once a phone has paired);
// nothing for any other line. Only short lines are read: a set_pin line is a few hundred bytes.
std::optional<std::string> pinned_device_of(const std::string& text) {
  constexpr std::size_t kLongestSetPin = 16 * 1024;
  if (text.size() > kLongestSetPin || text.find("\"set_pin\"") == std::string::npos) return std::nullopt;
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  const auto type = parsed.find("type");
  const auto device = parsed.find("device_id");
  if (type == parsed.end() || *type != "set_pin" || device == parsed.end() || !device->is_string()) return std::nullopt;
  return device->get<std::string>();
}

}  // namespace

void DriverSupervisor::advance(DriverInput input) {
  const DriverStep step = advance_driver(phase_, attempt_, input);
  phase_ = step.phase;
  if (step.status) ports_.emit("companion:driver_status", *step.status);
  switch (step.action) {
    case DriverAction::None: break;
    case DriverAction::Spawn: spawn(); break;
    // Only a shutdown kills: the helper is given its grace to finish what its input asked.
    case DriverAction::Kill: ports_.stop_helper(kHelperStopGrace); break;
    case DriverAction::BackOff: ports_.post_after(phase_.wait, driver::RetryNow{}); break;
  }
}

void DriverSupervisor::spawn() {
  requeue_unread_forgets();
  ++start_;
  ready_at_.reset();
  awaiting_pin_ = false;
  input_bytes_ = 0;
  auto spawned = ports_.spawn_helper();
  if (!spawned) {
    logging::error(kBridgeTarget, "spawn failed: {}", spawned.error().text);
    if (spawned.error().program_unusable) {
      // Backing off cannot bring a missing program: the phase says so, with its path, until a
      // command that needs the helper tries again.
      const DriverStep step = helper_program_unusable(phase_, attempt_, std::move(spawned.error().text));
      phase_ = step.phase;
      if (step.status) ports_.emit("companion:driver_status", *step.status);
      return;
    }
    ports_.post(driver::Link{LinkEvent::HelperExited});
    return;
  }
  ports_.post_after(kReadyBound, driver::ReadyDeadline{start_});
}

void DriverSupervisor::on_line(driver::Line line) {
  drop_forget_of_repaired(line);
  if (line.forget_device) {
    let_go_of_read_forgets();
    const std::string& device = *line.forget_device;
    // A forget of a phone whose forget is still held adds nothing.
    const auto same = [&](const HeldForget& held) { return held.device == device; };
    if (std::any_of(forgets_.begin(), forgets_.end(), same)) return;
    if (forgets_.size() >= kHeldForgets) {
      const HeldForget oldest = std::move(forgets_.front());
      forgets_.erase(forgets_.begin());
      const auto of_oldest = [&](const driver::Line& queued) { return queued.forget_device == oldest.device; };
      std::erase_if(pending_, of_oldest);
      std::erase_if(refused_forgets_, of_oldest);
      const std::string quoted = quoted_for_log(oldest.device);
      logging::warn(kBridgeTarget, "more than {} forgets wait for a helper; the forget of {} is given up and {} stays bonded",
                    kHeldForgets, quoted, quoted);
    }
    forgets_.push_back(HeldForget{.device = device, .text = line.text, .sent_end = std::nullopt});
  }
  if (phase_.kind == PhaseKind::Running && !awaiting_pin_) {
    send_line(std::move(line));
  } else {
    queue_line(std::move(line));
  }
}

void DriverSupervisor::queue_line(driver::Line line) {
  // Held forgets never count against the cap and are never pushed out.
  const auto other = [](const driver::Line& queued) { return !is_forget(queued); };
  if (other(line) && static_cast<std::size_t>(std::count_if(pending_.begin(), pending_.end(), other)) >= kPendingOutboundCap) {
    const auto oldest = std::find_if(pending_.begin(), pending_.end(), other);
    count_dropped(*oldest);
    pending_.erase(oldest);
  }
  pending_.push_back(std::move(line));
}

void DriverSupervisor::count_dropped(const driver::Line& line) {
  // The first drop of a burst sets the time of its record.
  if (dropped_.count == 0) ports_.post_after(kChildLogWindow, driver::ReportDroppedLines{dropped_.burst});
  ++dropped_.count;
  std::string type = child_io::line_type_text(line.text);
  const auto known = std::find_if(dropped_.by_type.begin(), dropped_.by_type.end(),
                                  [&](const auto& counted) { return counted.first == type; });
  if (known != dropped_.by_type.end()) {
    ++known->second;
  } else if (dropped_.by_type.size() < kDescribedDropTypes) {
    dropped_.by_type.emplace_back(std::move(type), 1);
  }
}

void DriverSupervisor::report_dropped() {
  if (dropped_.count == 0) return;
  std::string types;
  std::uint64_t described = 0;
  for (const auto& [type, count] : dropped_.by_type) {
    types += fmt::format("{}{} type={}", types.empty() ? "" : ", ", count, type);
    described += count;
  }
  if (dropped_.count > described) types += fmt::format(" and {} of other types", dropped_.count - described);
  // One record for the whole burst, through the helper's rate: a helper whose every line makes
  // a queued line cannot flood the log with them.
  ports_.rated_record(ScopeBudget::Failure, logging::Level::Warn,
                      fmt::format("{} queued lines dropped (pending_outbound at cap ({}) while no helper was ready for "
                                  "them, oldest first): {}",
                                  dropped_.count, kPendingOutboundCap, types));
  dropped_ = DroppedLines{.burst = dropped_.burst + 1, .count = 0, .by_type = {}};
}

void DriverSupervisor::let_go_of_read_forgets() {
  const std::uint64_t read = ports_.helper_input_read();
  std::erase_if(forgets_, [&](const HeldForget& held) { return held.sent_end && *held.sent_end <= read; });
}

void DriverSupervisor::hold_for_next_start(driver::Line line, std::string_view why) {
  logging::warn(kBridgeTarget, "forget of {} did not reach the helper ({}); it is sent again to the next helper start",
                quoted_for_log(*line.forget_device), why);
  pending_.push_back(std::move(line));
}

void DriverSupervisor::requeue_unread_forgets() {
  let_go_of_read_forgets();
  // They were taken before anything that waits now: they go first, in their order.
  std::deque<driver::Line> unread;
  for (HeldForget& held : forgets_) {
    if (!held.sent_end) continue;
    held.sent_end.reset();
    logging::warn(kBridgeTarget,
                  "forget of {} did not reach the helper (it ended before reading it); it is sent again to the next "
                  "helper start",
                  quoted_for_log(held.device));
    unread.push_back(driver::Line{.text = held.text, .forget_device = held.device});
  }
  for (driver::Line& refused : refused_forgets_) {
    logging::warn(kBridgeTarget,
                  "forget of {} did not reach the helper (it ended before its input had room); it is sent again to "
                  "the next helper start",
                  quoted_for_log(*refused.forget_device));
    unread.push_back(std::move(refused));
  }
  refused_forgets_.clear();
  pending_.insert(pending_.begin(), std::make_move_iterator(unread.begin()), std::make_move_iterator(unread.end()));
}

void DriverSupervisor::send_line(driver::Line line) {
  // Nothing overtakes a forget that waits for room.
  if (!refused_forgets_.empty() && !send_refused_forgets()) {
    refused_at_full_input(std::move(line));
    return;
  }
  const HelperInput input = ports_.send_helper_line(line.text);
  if (input == HelperInput::Taken) {
    input_bytes_ += line.text.size() + 1;
    if (line.forget_device) {
      for (HeldForget& held : forgets_) {
        if (held.device == *line.forget_device) held.sent_end = input_bytes_;
      }
    }
    return;
  }
  if (input == HelperInput::Lost) {
    if (line.forget_device) hold_for_next_start(std::move(line), "no helper took it");
    return;
  }
  refused_at_full_input(std::move(line));
}

bool DriverSupervisor::send_refused_forgets() {
  while (!refused_forgets_.empty()) {
    driver::Line& next = refused_forgets_.front();
    const HelperInput input = ports_.send_helper_line(next.text);
    if (input == HelperInput::Full) return false;
    driver::Line line = std::move(next);
    refused_forgets_.pop_front();
    if (input == HelperInput::Lost) {
      hold_for_next_start(std::move(line), "its input closed before it had room");
      continue;
    }
    input_bytes_ += line.text.size() + 1;
    for (HeldForget& held : forgets_) {
      if (held.device == *line.forget_device) held.sent_end = input_bytes_;
    }
    logging::info(kBridgeTarget, "forget of {} sent: the helper's input has room again",
                  quoted_for_log(*line.forget_device));
  }
  return true;
}

void DriverSupervisor::refused_at_full_input(driver::Line line) {
  const std::string full =
      fmt::format("helper send failed: BLE helper input full ({} lines or {} KiB waiting);", kHelperInputLines,
                  kHelperInputBytes / 1024);
  // Every line sent to a helper that reads nothing finds its input full: the records pass the
  // helper's rate, in the reserve that its chatter cannot use up. A forget's is written past the
  // rate: it says that a phone's unpairing waits, and there are at most kHeldForgets of them.
  if (line.forget_device) {
    logging::error(kBridgeTarget, "{} the forget of {} is sent as soon as the input has room", full,
                   quoted_for_log(*line.forget_device));
    refused_forgets_.push_back(std::move(line));
  } else {
    ports_.rated_record(ScopeBudget::Failure, logging::Level::Error,
                        fmt::format("{} the line type={} bytes={} is dropped", full, child_io::line_type_text(line.text),
                                    line.text.size()));
  }
  end_if_hung();
  if (hung_start_ != start_ && input_check_start_ != start_) {
    input_check_start_ = start_;
    ports_.post_after(kHelperInputCheck, driver::InputCheck{start_});
  }
}

void DriverSupervisor::end_if_hung() {
  if (hung_start_ == start_) return;
  // A full input whose pipe still takes or drains bytes is a slow reader facing a burst: the
  // helper lives.
  if (!ports_.helper_input_stalled()) return;
  hung_start_ = start_;
  logging::warn(kBridgeTarget,
                "helper reads no input ({} lines or {} KiB wait for it, none taken for {} s); killing it as hung",
                kHelperInputLines, kHelperInputBytes / 1024, child_io::kStalledPipeBound.count());
  ports_.kill_helper(false);
}

void DriverSupervisor::on_input_check(std::uint64_t start) {
  if (start != input_check_start_) return;
  input_check_start_ = 0;
  if (start != start_ || phase_.kind != PhaseKind::Running || hung_start_ == start_) return;
  const bool forgets_sent = send_refused_forgets();
  end_if_hung();
  // Looked at again while a forget waits or the input still holds what its pipe has not taken.
  if (hung_start_ == start_ || (forgets_sent && !ports_.helper_input_busy())) return;
  input_check_start_ = start_;
  ports_.post_after(kHelperInputCheck, driver::InputCheck{start_});
}

void DriverSupervisor::drop_forget_of_repaired(const driver::Line& line) {
  if (forgets_.empty() || line.sealed || line.forget_device) return;
  const std::optional<std::string> device = pinned_device_of(line.text);
  if (!device) return;
  const auto same = [&](const HeldForget& held) { return held.device == *device; };
  if (std::none_of(forgets_.begin(), forgets_.end(), same)) return;
  std::erase_if(forgets_, same);
  const auto forget_of_device = [&](const driver::Line& queued) { return queued.forget_device == *device; };
  std::erase_if(pending_, forget_of_device);
  std::erase_if(refused_forgets_, forget_of_device);
  const std::string quoted = quoted_for_log(*device);
  logging::info(kBridgeTarget, "forget of {} dropped: {} paired again, and its new bond is kept", quoted, quoted);
}

void DriverSupervisor::arm_watchdog() {
  if (watchdog_step(watchdog_, WatchdogOpen{ports_.now()}) == WatchdogAction::Schedule) {
    ports_.post_after(kWatchdogWindow, driver::WatchdogTick{});
  }
}

void DriverSupervisor::on_link(LinkEvent event) {
  switch (event) {
    case LinkEvent::HelperReady:
      advance(DriverInput::HelperReady);
      if (phase_.kind != PhaseKind::Running) return;
      if (!ready_at_) ready_at_ = ports_.now();
      if (arm_on_running_) {
        arm_on_running_ = false;
        arm_watchdog();
      }
      if (!awaiting_pin_) {
        awaiting_pin_ = true;
        ports_.request_set_pin(start_);
        ports_.post_after(kReadyBound, driver::SetPinReady{start_, std::string(kUnpinnedSetPin)});
      }
      return;
    case LinkEvent::HelperExited:
      awaiting_pin_ = false;
      // A helper that was running takes the phone link with it, without a link-down report: the
      // bundle transfers start again from the staged files once the phone announces again.
      if (phase_.kind == PhaseKind::Running) {
        ports_.phone_disconnected();
        // Only a helper that stayed up starts the back-off over.
        if (ready_at_ && ports_.now() - *ready_at_ >= kSteadyUptime) attempt_ = 0;
      }
      advance(DriverInput::HelperExited);
      return;
    case LinkEvent::PhoneConnected:
      watchdog_step(watchdog_, WatchdogConnected{});
      return;
    case LinkEvent::PhoneDisconnected:
      ports_.phone_disconnected();
      return;
  }
}

bool DriverSupervisor::handle(DriverMessage message) {
  std::visit(Overloaded{
                 [&](driver::Line& line) { on_line(std::move(line)); },
                 [&](driver::Start&) { advance(DriverInput::Start); },
                 [&](driver::Shutdown&) { advance(DriverInput::Shutdown); },
                 [&](driver::RetryNow&) { advance(DriverInput::RetryNow); },
                 [&](driver::SessionOpened&) {
                   if (phase_.kind != PhaseKind::Running) {
                     arm_on_running_ = true;
                     return;
                   }
                   const std::optional<bool> connected = ports_.phone_connected();
                   if (!connected) {
                     logging::warn(kBridgeTarget,
                                   "BleBridgeState unavailable at session open — defaulting to not-connected, "
                                   "arming watchdog");
                   } else if (*connected) {
                     logging::info(kBridgeTarget, "session opened with phone already connected — watchdog not armed");
                     return;
                   }
                   arm_watchdog();
                 },
                 [&](driver::SessionClosed&) {
                   arm_on_running_ = false;
                   watchdog_step(watchdog_, WatchdogClose{});
                   // Only the closed session's sealed lines go; a queued forget or pairing line
                   // still reaches the helper once it runs.
                   std::erase_if(pending_, [](const driver::Line& line) { return line.sealed; });
                 },
                 [&](driver::WatchdogTick&) {
                   const clock::SteadyTime now = ports_.now();
                   ports_.bundle_tick(now);
                   if (watchdog_step(watchdog_, WatchdogTickAt{now}) != WatchdogAction::Expired) return;
                   logging::warn(kBridgeTarget,
                                 "watchdog deadline expired — no Connected edge within {}s of session open; "
                                 "killing helper",
                                 kWatchdogWindow.count());
                   ports_.kill_helper(false);
                 },
                 [&](driver::Link& link) { on_link(link.event); },
                 [&](driver::StampedLink& stamped) {
                   if (!ports_.is_current_link_generation(stamped.generation)) return;
                   on_link(stamped.event);
                 },
                 [&](driver::ReadyDeadline& deadline) {
                   if (deadline.start != start_ || phase_.kind != PhaseKind::Spawning) return;
                   logging::warn(kBridgeTarget, "helper printed no ready within {}s; killing it", kReadyBound.count());
                   ports_.kill_helper(false);
                 },
                 [&](driver::SetPinReady& pin) {
                   if (pin.start != start_ || !awaiting_pin_ || phase_.kind != PhaseKind::Running) return;
                   awaiting_pin_ = false;
                   report_dropped();
                   send_line(driver::Line{.text = std::move(pin.line)});
                   // A forget the input refuses waits for room.
                   std::deque<driver::Line> queued = std::exchange(pending_, {});
                   for (driver::Line& line : queued) send_line(std::move(line));
                 },
                 [&](driver::DropSealedLines&) {
                   std::erase_if(pending_, [](const driver::Line& line) { return line.sealed; });
                 },
                 [&](driver::ReportDroppedLines& due) {
                   if (due.burst == dropped_.burst) report_dropped();
                 },
                 [&](driver::InputCheck& check) { on_input_check(check.start); },
             },
             message);
  return phase_.kind != PhaseKind::ShuttingDown;
}

void DriverSupervisor::finish() {
  ports_.kill_helper(true);
  report_dropped();
  // A forget that no helper read leaves the phone's Bluetooth pairing in place.
  let_go_of_read_forgets();
  for (const HeldForget& held : forgets_) {
    const std::string device = quoted_for_log(held.device);
    logging::warn(kBridgeTarget, "forget of {} did not reach a helper before shutdown; {} stays bonded", device, device);
  }
  forgets_.clear();
  refused_forgets_.clear();
  pending_.clear();
}

}  // namespace palisor::companion

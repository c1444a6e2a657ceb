#include "companion/driver_supervisor.hpp"

#include "companion/bridge_driver.hpp"
#include "child_io/writer_progress.hpp"
#include "core/overloaded.hpp"
#include "core/logging.hpp"

#include <nlohmann/json.hpp>

namespace palisor::companion {

std::string line_type_text(std::string_view line) {
  const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
  if (parsed.is_object()) {
    const auto type = parsed.find("type");
    if (type != parsed.end() && type->is_string()) return "Some(" + type->dump() + ")";
  }
  return "None";
}

std::optional<std::string> forget_line_device(std::string_view line) {
  const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  const auto type = parsed.find("type");
  const auto device = parsed.find("device_id");
  if (type == parsed.end() || *type != "forget" || device == parsed.end() || !device->is_string()) return std::nullopt;
  return quoted_for_log(device->get_ref<const std::string&>());
}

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
  ++start_;
  awaiting_pin_ = false;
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

void DriverSupervisor::queue_line(driver::Line line) {
  if (pending_.size() >= kPendingOutboundCap) {
    const std::string& oldest = pending_.front().text;
    logging::warn(kBridgeTarget, "pending_outbound at cap ({}); dropping oldest: type={} bytes={}", kPendingOutboundCap,
                  line_type_text(oldest), oldest.size());
    pending_.pop_front();
  }
  pending_.push_back(std::move(line));
}

void DriverSupervisor::send_line(const std::string& line) {
  if (ports_.send_helper_line(line) != HelperInput::Full || hung_start_ == start_) return;
  // A full input whose pipe still takes bytes is a slow reader facing a burst: the line is lost
  // (the port says so), the helper lives.
  if (!ports_.helper_input_stalled()) return;
  hung_start_ = start_;
  logging::warn(kBridgeTarget,
                "helper reads no input ({} lines or {} KiB wait for it, none taken for {} s); killing it as hung",
                kHelperInputLines, kHelperInputBytes / 1024, child_io::kStalledPipeBound.count());
  ports_.kill_helper(false);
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
      if (phase_.kind == PhaseKind::Running) ports_.phone_disconnected();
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
                 [&](driver::Line& line) {
                   if (phase_.kind == PhaseKind::Running && !awaiting_pin_) {
                     send_line(line.text);
                   } else {
                     queue_line(std::move(line));
                   }
                 },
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
                   send_line(pin.line);
                   while (!pending_.empty()) {
                     send_line(pending_.front().text);
                     pending_.pop_front();
                   }
                 },
                 [&](driver::DropSealedLines&) {
                   std::erase_if(pending_, [](const driver::Line& line) { return line.sealed; });
                 },
             },
             message);
  return phase_.kind != PhaseKind::ShuttingDown;
}

void DriverSupervisor::finish() {
  ports_.kill_helper(true);
  // A forget that never reached a helper leaves the phone's Bluetooth pairing in place.
  for (const driver::Line& line : pending_) {
    if (auto device = forget_line_device(line.text)) {
      logging::warn(kBridgeTarget, "forget of {} was never sent to the helper before shutdown; {} stays bonded", *device,
                    *device);
    }
  }
  pending_.clear();
}

}  // namespace palisor::companion

// The helper instance's output side: the stdout reader with the line dispatcher, and the stderr
// logger.
#include "companion/ble_bridge_state.hpp"
#include "companion/bridge_driver.hpp"
#include "companion/bundle_channel.hpp"
#include "companion/helper_line_reader.hpp"
#include "companion/helper_stderr.hpp"
#include "companion/pairing/pairing_driver.hpp"
#include "companion/session/inbound.hpp"
#include "companion/session/voice_clip.hpp"
#include "core/logging.hpp"
#include "child_io/line_source.hpp"
#include "child_io/line_text.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace palisor::companion {
namespace {


// The message types the helper writes; every other word is unknown.
constexpr std::array<std::string_view, 14> kHelperTypes = {
    "status",        "voice_transport", "ready",   "log",         "error",       "candidate",          "bond_refused",
    "pairing_failed", "pairing_refused", "paired_devices", "cmd", "l2cap_audio", "l2cap_bundle_chunk", "l2cap_bundle_abort"};

// Gives the caller its own copy, which can be moved into an event. A missing member and one of
// another type both give nullopt, so callers can't tell the two apart.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The text of a string member without a copy (a helper's text may be long); null when absent.
const std::string* string_in(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  // Points into the object itself, so it holds only while that object lives unchanged; use it
  // before the parsed line goes away.
  return found->get_ptr<const std::string*>();
}

void emit_link_ignoring(const AppHandle& app, const std::string& event, const OrderedJson& payload) {
  (void)app.emit(event, payload);
}

void emit_disconnected(const AppHandle& app) {
  OrderedJson payload;
  payload["connected"] = false;
  emit_link_ignoring(app, "companion:connected", payload);
}

// One of the helper's own texts; the thread's scope rates it.
void write_record(logging::Level level, std::string_view text) {
  // The helper's text goes in as an argument, never as the format string, so braces in it are
  // printed as they stand.
  logging::log(level, kHelperLogTarget, "[palisor-ble-helper] {}", text);
}

// The helper's own log lines are chatter, whatever level they name.
void log_helper_log(const AppHandle& app, const nlohmann::json& event) {
  const std::string* named = string_in(event, "level");
  // An absent or non-string level becomes an empty view, which matches no word below and so ends
  // as Info, as does an unknown word.
  const std::string_view level = named != nullptr ? std::string_view(*named) : std::string_view();
  const logging::Level at = level == "trace"                       ? logging::Level::Trace
                            : level == "debug"                     ? logging::Level::Debug
                            : level == "warn" || level == "warning" ? logging::Level::Warn
                            : level == "error"                     ? logging::Level::Error
                                                                   : logging::Level::Info;
  // Asked before the scope is opened and the text quoted, so a filtered line costs neither.
  if (!logging::enabled(at, kHelperLogTarget)) return;
  const HelperRecordScope chatter(app, ScopeBudget::Chatter);
  const std::string* msg = string_in(event, "msg");
  write_record(at, quoted_for_log(msg != nullptr ? *msg : std::string_view()));
}

// The helper's report of a failure draws on the reserve, so no chatter before it can use up its
// room.
void log_helper_error(const AppHandle& app, const nlohmann::json& event) {
  const HelperRecordScope failure(app, ScopeBudget::Failure);
  const std::string* message = string_in(event, "message");
  write_record(logging::Level::Error, message ? quoted_for_log(*message) : "(no message)");
}

// Changes the link under its mutex and only collects what changed; events and driver messages go
// out after the lock is released, so neither runs with link_mutex held.
void apply_status(const AppHandle& app, const nlohmann::json& event, std::uint64_t generation,
                  const Channel<DriverMessage>::Sender& inbox) {
  auto bridge = app.try_state<BleBridgeState>();
  if (!bridge) return;
  StatusEdges edges;
  std::optional<OrderedJson> voice;
  {
    std::lock_guard lock(bridge->link_mutex);
    // dispatch_helper_line has already checked the generation, but without holding this lock until
    // now. Checking again here keeps a late line of a replaced helper from altering its
    // successor's link.
    if (bridge->link.helper_generation != generation) return;
    // Compared after the update so that the voice transport is announced only when the revision
    // moved; a status that leaves it at, say, 7 emits nothing.
    const std::uint64_t revision = bridge->link.revision;
    edges = apply_helper_status(bridge->link, event);
    if (bridge->link.revision != revision) voice = voice_transport_payload(bridge->link);
  }
  if (voice) emit_link_ignoring(app, "companion:voice_transport", *voice);
  // One status line posts at most one link event, and came_up wins should both edges be set. Going
  // down also tells the interface and clears the phone's capabilities before the driver hears of
  // it.
  if (edges.came_up) {
    (void)inbox.send(driver::StampedLink{generation, LinkEvent::PhoneConnected});
  } else if (edges.went_down) {
    emit_disconnected(app);
    if (auto still = app.try_state<BleBridgeState>()) reset_capabilities(app, *still);
    (void)inbox.send(driver::StampedLink{generation, LinkEvent::PhoneDisconnected});
  }
}

void end_of_output(const AppHandle& app, std::uint64_t generation, const Channel<DriverMessage>::Sender& inbox) {
  logging::info(kBridgeTarget, "helper stdout closed");
  // Without the bridge state there is nothing to clear, yet HelperExited is still posted below.
  if (auto bridge = app.try_state<BleBridgeState>()) {
    bool was_connected = false;
    bool had_session = false;
    OrderedJson voice;
    {
      // Held across the whole teardown, so no other holder of link_mutex sees it half done. The
      // input and handshake mutexes are taken inside it, one after the other; code that takes
      // link_mutex while holding either of them could deadlock.
      std::lock_guard lock(bridge->link_mutex);
      // Leaves the function, not just the block: a reader that finishes after a newer helper took
      // over clears nothing, emits nothing and posts no HelperExited.
      if (bridge->link.helper_generation != generation) return;
      was_connected = end_helper_instance(bridge->link);
      {
        std::lock_guard slot(bridge->helper_input_mutex);
        bridge->helper_input.reset();
      }
      {
        std::lock_guard handshake(bridge->handshake_mutex);
        // Read before reset_companion_session, because the decision below needs to know whether a
        // session stood when the output ended.
        had_session = bridge->handshake.session_established();
      }
      reset_companion_session(*bridge);
      // Built last under the lock, so the payload describes the link as the teardown left it.
      voice = voice_transport_payload(bridge->link);
    }
    emit_link_ignoring(app, "companion:voice_transport", voice);
    // Either sign is enough: a session can still be established when the link no longer counts as
    // connected. With neither, no disconnect is announced.
    if (was_connected || had_session) {
      emit_disconnected(app);
      if (auto still = app.try_state<BleBridgeState>()) reset_capabilities(app, *still);
    }
  }
  (void)inbox.send(driver::StampedLink{generation, LinkEvent::HelperExited});
}

}  // namespace

// Clears the stored capabilities first and emits the empty list after unlocking, so whoever reacts
// to the event finds them already gone.
void reset_capabilities(const AppHandle& app, BleBridgeState& bridge) {
  {
    std::lock_guard lock(bridge.capabilities_mutex);
    bridge.phone_capabilities.reset();
  }
  OrderedJson payload;
  payload["capabilities"] = OrderedJson::array();
  emit_link_ignoring(app, "companion:capabilities", payload);
}

void publish_voice_transport(const AppHandle& app, BleBridgeState& bridge) {
  OrderedJson voice;
  {
    std::lock_guard lock(bridge.link_mutex);
    voice = voice_transport_payload(bridge.link);
  }
  emit_link_ignoring(app, "companion:voice_transport", voice);
}

void dispatch_helper_line(const AppHandle& app, std::string_view line, std::uint64_t generation,
                          const Channel<DriverMessage>::Sender& inbox) {
  // Drops lines of a replaced helper before they are parsed or logged.
  if (!is_current_link_generation(app, generation)) return;
  // Whatever this line makes the program log, on this thread, is held to the helper's rate; the
  // program's errors draw on the reserve.
  const HelperRecordScope caused_by_helper(app, ScopeBudget::ByLevel);
  auto read = read_helper_line(line);
  if (!read) {
    // Only the fault, its position and the line's size are logged, not the text.
    logging::warn(kBridgeTarget, "stdout parse error: {} ({} bytes)", read.error(), line.size());
    return;
  }
  const nlohmann::json event = std::move(*read);
  std::optional<std::string> type;
  // Valid JSON need not be an object: a line such as [1] parses, keeps no type and is logged below
  // as None.
  if (event.is_object()) type = string_member(event, "type");
  if (!type || std::find(kHelperTypes.begin(), kHelperTypes.end(), *type) == kHelperTypes.end()) {
    logging::warn(kBridgeTarget, "unknown helper message type: {} ({} bytes)",
                  type ? "Some(" + quoted_for_log(*type) + ")" : std::string("None"), line.size());
    return;
  }
  // Each word in kHelperTypes has a branch in this chain and there is no final else, so a word
  // added to the list without a branch would be accepted and silently dropped.
  if (*type == "status") {
    apply_status(app, event, generation, inbox);
  } else if (*type == "voice_transport") {
    auto bridge = app.try_state<BleBridgeState>();
    if (!bridge) return;
    std::optional<OrderedJson> voice;
    {
      std::lock_guard lock(bridge->link_mutex);
      if (apply_voice_transport(bridge->link, generation, event)) voice = voice_transport_payload(bridge->link);
    }
    if (voice) emit_link_ignoring(app, "companion:voice_transport", *voice);
  } else if (*type == "ready") {
    // A start's first ready is on record however much the helper wrote before it; a helper that
    // says it again is chattering.
    auto bridge = app.try_state<BleBridgeState>();
    // Without the bridge state, or on a repeated ready, the ordinary log call is used. HelperReady
    // is posted in either case.
    if (bridge && bridge->helper_log_rate->first_of_start(generation)) {
      if (logging::enabled(logging::Level::Info, kBridgeTarget)) {
        logging::write_admitted(logging::Level::Info, kBridgeTarget, "helper ready");
      }
    } else {
      logging::info(kBridgeTarget, "helper ready");
    }
    (void)inbox.send(driver::StampedLink{generation, LinkEvent::HelperReady});
  } else if (*type == "log") {
    log_helper_log(app, event);
  } else if (*type == "error") {
    log_helper_error(app, event);
  } else if (*type == "bond_refused" || *type == "pairing_failed" || *type == "pairing_refused") {
    // What the ceremony logs about the failure draws on the reserve as well.
    const HelperRecordScope failure(app, ScopeBudget::Failure);
    log_helper_error(app, event);
    if (*type == "bond_refused") {
      handle_pairing_event(app, pairing_event::HelperBondRefused{});
    } else if (*type == "pairing_failed") {
      handle_pairing_event(app, pairing_event::HelperPairingFailed{});
    } else {
      handle_pairing_event(app, pairing_event::HelperPairingRefused{});
    }
  } else if (*type == "paired_devices") {
    auto bridge = app.try_state<BleBridgeState>();
    const auto devices = event.find("devices");
    // A missing or non-array list leaves the stored devices as they were.
    if (!bridge || devices == event.end() || !devices->is_array()) return;
    // Collected before locking, so the mutex is held only for the move.
    auto list = collect_paired_devices(*devices);
    std::lock_guard lock(bridge->paired_devices_mutex);
    bridge->paired_devices = std::move(list);
  } else if (*type == "candidate") {
    auto device_id = string_member(event, "device_id");
    auto name = string_member(event, "name");
    // Both members must be strings; an empty string passes.
    if (!device_id || !name) {
      logging::warn(kBridgeTarget, "candidate event missing device_id/name: {}", quoted_for_log(line));
      return;
    }
    handle_pairing_event(app, pairing_event::Candidate{std::move(*device_id), std::move(*name)});
  } else if (*type == "cmd") {
    handle_cmd_event(app, event, line);
  } else if (*type == "l2cap_audio") {
    accept_voice_clip(app, event);
  } else if (*type == "l2cap_bundle_chunk" || *type == "l2cap_bundle_abort") {
    // An event that yields no message is dropped without a log here.
    if (auto message = bundle_event_message(event)) submit_transfer_message(app, std::move(*message));
  }
}

void run_helper_stdout_reader(const AppHandle& app, int fd, std::uint64_t generation,
                              Channel<DriverMessage>::Sender inbox, process::EndSignal end) {
  // A line over the bound ends the link the moment it passes the bound; its bytes are given back.
  child_io::LineSource source(fd, child_io::kStdoutLineBound, 256, true, std::move(end));
  for (;;) {
    auto next = child_io::recv_child_line(source, clock::system_clock(), std::nullopt);
    // An overlong line is not dispatched, not even in part; it ends the loop like the end of the
    // output. The kind is tested first because the item is read only when there is one.
    if (next.kind != WaitKind::Item || next.item->overlong) break;
    // A view into next.item, valid until the next turn of the loop; the dispatch must finish with
    // it before returning.
    const std::string_view trimmed = child_io::trim_white_space(next.item->text);
    if (trimmed.empty()) continue;
    dispatch_helper_line(app, trimmed, generation, inbox);
    // Backpressure: no further line is read while the bridge has not taken what this one posted.
    // A consumer that is gone answers at once; the line's own posts were dropped with it.
    (void)inbox.wait_for_room();
    // Bundle chunks go through submit_transfer_message rather than the inbox, so they need a wait
    // of their own.
    wait_for_bundle_room(app);
  }
  // Reached by each way out of the loop, so the teardown runs once per reader.
  end_of_output(app, generation, inbox);
  // Comes after the last dispatch, when this reader can add no more lines, and runs even if
  // end_of_output returned early.
  if (auto bridge = app.try_state<BleBridgeState>()) report_helper_lines_left_out(*bridge->helper_log_rate);
}

}  // namespace palisor::companion

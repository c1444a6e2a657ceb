// The helper supervisor: the single owner of the BLE helper child. It takes one DriverMessage at a
// time from its inbox, moves the phase machine, queues command lines while the helper is not
// running (at most 32, oldest dropped first, each burst of drops one record), sends "set_pin"
// first once a helper is ready, bounds the wait for "ready", and runs the session-open watchdog.
// A forget is held until the helper has read it: one refused at a full input is sent as soon as
// the input has room (the input is looked at on a timer while it is full, which also finds a hung
// helper), one that a helper did not read (queued, being written, or still refused when it ended)
// is sent again to the next start, one whose phone pairs again is dropped, so a new bond is never
// undone, and one still held at the end is named as staying bonded. Everything it does to the world goes through DriverPorts, so the
// loop itself runs on one thread with no lock of its own.
#pragma once

#include "companion/driver_phase.hpp"
#include "companion/session_watchdog.hpp"
#include "core/channel.hpp"
#include "core/child_log_rate.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "platform/clock/clock.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace palisor::companion {

inline constexpr std::size_t kPendingOutboundCap = 32;
// The forgets held until a helper has read them (they never count against kPendingOutboundCap).
inline constexpr std::size_t kHeldForgets = 32;
// How many line types the record of a burst of queue drops names one by one.
inline constexpr std::size_t kDescribedDropTypes = 8;
// The supervisor's inbox: the helper's stdout reader stops reading while it holds this many.
inline constexpr std::size_t kDriverInboxItems = 256;
// The lines queued towards a running helper; a helper that lets them fill up, and whose pipe then
// takes no byte for child_io::kStalledPipeBound, reads no input and is ended as hung.
inline constexpr std::size_t kHelperInputLines = 256;
inline constexpr std::size_t kHelperInputBytes = 1024u * 1024;
inline constexpr ChannelBounds kHelperInputBounds{kHelperInputLines, kHelperInputBytes};
// How long a started helper may take to print "ready", and how long the pairing record load at
// ready may take before "set_pin" goes out unpinned.
inline constexpr std::chrono::seconds kReadyBound{30};
// How long a helper must have stayed up after its ready for its end to start the back-off over
// (1 s again): one that ends sooner (says ready, then dies) waits longer at each start, up to the
// longest back-off, as one that dies before its ready does. A minute is twice the longest wait.
inline constexpr std::chrono::seconds kSteadyUptime{60};
// How often a running helper's input is looked at while it is full: a forget it refused is sent
// once it has room, and a helper whose pipe has taken nothing for child_io::kStalledPipeBound is
// ended as hung, whether or not more lines come.
inline constexpr std::chrono::seconds kHelperInputCheck{1};
// How long a helper may take to end by itself once its input has closed at shutdown: it finishes
// an unpair still under way (it gives one up after 2 s) before it goes.
inline constexpr std::chrono::seconds kHelperStopGrace{3};
inline constexpr std::string_view kBridgeTarget = "palisor_lib::ble_bridge";
inline constexpr std::string_view kUnpinnedSetPin = R"({"type":"set_pin","device_id":null})";

// What became of a line for the helper: taken into its input, lost (no helper, its input closed)
// or refused because the helper's input holds its bound.
enum class HelperInput { Taken, Lost, Full };

enum class LinkEvent : std::uint8_t { PhoneDisconnected = 0, PhoneConnected = 1, HelperReady = 2, HelperExited = 3 };

namespace driver {
// One command line without its newline; `sealed` marks a line sealed with the session keys,
// `forget_device` the forget of that phone (held until a helper has read it).
struct Line {
  std::string text;
  bool sealed = false;
  std::optional<std::string> forget_device = std::nullopt;
};
struct Start {};
struct SessionOpened {};
struct SessionClosed {};
struct Link { LinkEvent event; };
struct StampedLink { std::uint64_t generation; LinkEvent event; };
struct Shutdown {};
struct RetryNow {};
struct WatchdogTick {};
// The ready bound of the start with this number ran out.
struct ReadyDeadline { std::uint64_t start; };
// The "set_pin" line for the start with this number (the loaded record, or unpinned on the bound).
struct SetPinReady { std::uint64_t start; std::string line; };
// The session keys were wiped: queued sealed lines would reach the phone under a dead session.
struct DropSealedLines {};
// The burst of queue drops with this number is due for its record.
struct ReportDroppedLines { std::uint64_t burst; };
// The full input of the start with this number is due for a look.
struct InputCheck { std::uint64_t start; };
}  // namespace driver

using DriverMessage = std::variant<driver::Line, driver::Start, driver::SessionOpened, driver::SessionClosed,
                                   driver::Link, driver::StampedLink, driver::Shutdown, driver::RetryNow,
                                   driver::WatchdogTick, driver::ReadyDeadline, driver::SetPinReady,
                                   driver::DropSealedLines, driver::ReportDroppedLines, driver::InputCheck>;

// What the supervisor needs of the world. Called only from the supervisor's thread.
class DriverPorts {
 public:
  virtual ~DriverPorts() = default;
  // Starts a new helper instance (its link tasks included); why not on failure.
  virtual std::expected<void, HelperSpawnFailure> spawn_helper() = 0;
  // Asks the current helper to end (if not yet reaped); `drop` also gives up the handle.
  virtual void kill_helper(bool drop) = 0;
  // Closes the current helper's input (the lines already queued for it are written first), waits
  // up to `grace` for it to end by itself, then kills and reaps it and gives up the handle.
  virtual void stop_helper(clock::Duration grace) = 0;
  // Queues one line on the current helper's input; the port logs a lost line, the supervisor a
  // full input.
  virtual HelperInput send_helper_line(const std::string& line) = 0;
  // Whether the current helper's input pipe has shown no progress (taken or drained no byte) of
  // what waits for it for at least child_io::kStalledPipeBound of the runtime's clock (a full
  // input alone is only a slow reader).
  virtual bool helper_input_stalled() = 0;
  // Whether the current helper's input holds bytes that its pipe has not yet taken (its writer
  // is not idle).
  virtual bool helper_input_busy() = 0;
  // The bytes of the current helper's input (the lines taken since its spawn, each with its
  // newline) that it is known to have read; 0 before any.
  virtual std::uint64_t helper_input_read() = 0;
  // Writes one record under the bridge's target through the helper's log rate, drawing on `budget`.
  virtual void rated_record(ScopeBudget budget, logging::Level level, const std::string& message) = 0;
  virtual void emit(const std::string& event, const OrderedJson& payload) = 0;
  // Posts into the supervisor's own inbox, now or after `delay` (a refused post is dropped).
  virtual void post(DriverMessage message) = 0;
  virtual void post_after(clock::Duration delay, DriverMessage message) = 0;
  // Starts loading the pairing record off the loop; the result comes back as SetPinReady.
  virtual void request_set_pin(std::uint64_t start) = 0;
  virtual bool is_current_link_generation(std::uint64_t generation) = 0;
  // Whether a phone is connected now; nothing when the bridge state is missing.
  virtual std::optional<bool> phone_connected() = 0;
  // The phone went away: bundle LinkDown, then the session reset.
  virtual void phone_disconnected() = 0;
  // A watchdog tick for the bundle worker.
  virtual void bundle_tick(clock::SteadyTime now) = 0;
  virtual clock::SteadyTime now() = 0;
};

class DriverSupervisor {
 public:
  explicit DriverSupervisor(DriverPorts& ports) : ports_(ports) {}

  // Handles one message completely; false once the supervisor has shut down.
  bool handle(DriverMessage message);
  // The end of the loop: the helper is killed and dropped, queued lines discarded, the drops not
  // yet reported reported; a forget that no helper has read is named in a warning: that phone
  // stays bonded.
  void finish();

  const DriverPhase& phase() const { return phase_; }
  const std::deque<driver::Line>& pending_outbound() const { return pending_; }

 private:
  // A forget held until a helper has read it: `sent_end` is where it ends in the current start's
  // input once that took it.
  struct HeldForget {
    std::string device;
    std::string text;  // the line
    std::optional<std::uint64_t> sent_end;
  };
  // The lines pushed out of pending_outbound since the last record, by type.
  struct DroppedLines {
    std::uint64_t burst = 0;  // the number of the current burst
    std::uint64_t count = 0;
    std::vector<std::pair<std::string, std::uint64_t>> by_type;  // at most kDescribedDropTypes
  };

  void advance(DriverInput input);
  void spawn();
  void on_line(driver::Line line);
  void queue_line(driver::Line line);
  void on_link(LinkEvent event);
  void arm_watchdog();
  void send_line(driver::Line line);
  void count_dropped(const driver::Line& line);
  void report_dropped();
  // Held forgets that the current helper has read are let go.
  void let_go_of_read_forgets();
  // The forget is kept for the next start (the next pending_outbound flush).
  void hold_for_next_start(driver::Line line, std::string_view why);
  // Before a new start: forgets the last helper took but did not read go first in the queue,
  // then those its full input refused.
  void requeue_unread_forgets();
  // The forgets the current input refused, oldest first, for as long as it takes them; false
  // while one still waits.
  bool send_refused_forgets();
  // A line the current input refused for want of room: what becomes of it, the look on the timer
  // and the hung check.
  void refused_at_full_input(driver::Line line);
  // Ends the current helper as hung when its pipe has shown no progress for the bound (once a start).
  void end_if_hung();
  void on_input_check(std::uint64_t start);
  // The held forget of a phone that pairs again (a "set_pin" line naming it) is dropped.
  void drop_forget_of_repaired(const driver::Line& line);

  DriverPorts& ports_;
  DriverPhase phase_;
  std::uint32_t attempt_ = 0;
  std::deque<driver::Line> pending_;
  bool arm_on_running_ = false;
  SessionWatchdog watchdog_;
  std::uint64_t start_ = 0;        // number of the latest spawn
  std::optional<clock::SteadyTime> ready_at_;  // when the current start's helper became ready
  bool awaiting_pin_ = false;      // ready, "set_pin" not yet sent: lines wait behind it
  std::uint64_t hung_start_ = 0;   // the start whose helper was ended for reading no input
  std::uint64_t input_bytes_ = 0;  // what the current start's input has taken
  std::vector<HeldForget> forgets_;  // oldest first, at most kHeldForgets
  // The forgets the current start's input refused for want of room (held in forgets_ as well),
  // oldest first; a line sent meanwhile would overtake them, so it counts as refused too.
  std::deque<driver::Line> refused_forgets_;
  std::uint64_t input_check_start_ = 0;  // the start whose input a pending InputCheck looks at
  DroppedLines dropped_;
};

}  // namespace palisor::companion

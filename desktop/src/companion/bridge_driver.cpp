#include "companion/bridge_driver.hpp"
#include "companion/bundle_channel.hpp"
#include "companion/helper_program.hpp"
#include "companion/helper_stderr.hpp"

#include "companion/ble_bridge_state.hpp"
#include "companion/pairing_store.hpp"
#include "companion/vault_lane.hpp"
#include "child_io/child_thread.hpp"
#include "child_io/stderr_reader.hpp"
#include "child_io/stdin_writer.hpp"
#include "core/logging.hpp"
#include "platform/text/utf8.hpp"
#include "platform/process/long_lived_child.hpp"
#include "platform/process/spawner_thread.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>
#include <variant>

namespace palisor::companion {
namespace {

using Inbox = Channel<DriverMessage>;

// How much of an overlong stdout line is kept; such a line ends the link like a read failure.
constexpr std::size_t kOverlongKeep = 256;

// The one record of a helper instance's end, once its output has ended: how its process ended and,
// unless it exited with 0, the last lines of its standard error, on the ends' own rate.
void write_helper_end(const AppHandle& app, process::LongLivedChild& child, HelperStderrTail& tail) {
  clock::Clock& clock = app.runtime().clock();
  const clock::SteadyTime deadline = clock.now_steady() + kHelperEndWait;
  const std::optional<std::int32_t> code = child.wait(clock, kHelperEndWait);
  const clock::Duration rest = std::max(clock::Duration::zero(), deadline - clock.now_steady());
  const std::vector<child_io::StderrLine> lines = tail.lines_once_ended(clock, rest);
  write_helper_end_record(app, code, lines);
}

void emit_ignoring(const AppHandle& app, const std::string& event, const OrderedJson& payload) {
  (void)app.emit(event, payload);
}

std::expected<std::filesystem::path, std::string> helper_program_path(const DriverSettings& settings) {
  if (settings.helper_program) return *settings.helper_program;
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("Failed to get current exe: " + error.message());
  if (!exe.has_parent_path()) return std::unexpected(std::string("Failed to get exe directory"));
  return exe.parent_path() / kHelperProgram;
}

// A helper program that no start can run is named in the link record for companion_status.
HelperSpawnFailure unusable_helper(const AppHandle& app, std::string text) {
  if (auto bridge = app.try_state<BleBridgeState>()) {
    std::lock_guard lock(bridge->link_mutex);
    bridge->link.helper_unavailable = text;
  }
  return HelperSpawnFailure{std::move(text), true};
}

// The supervisor's world: the helper child, its link tasks, the runtime's timers.
class BridgePorts final : public DriverPorts {
 public:
  BridgePorts(AppHandle app, Inbox::Sender inbox, DriverSettings settings)
      : app_(std::move(app)), inbox_(std::move(inbox)), settings_(std::move(settings)) {}

  std::expected<void, HelperSpawnFailure> spawn_helper() override {
    reap_and_drop();
    auto program = helper_program_path(settings_);
    if (!program) return std::unexpected(HelperSpawnFailure{program.error()});
    if (auto problem = helper_program_problem(*program)) return std::unexpected(unusable_helper(app_, *problem));
    logging::info(kBridgeTarget, "spawning: {}", program->string());
    process::LongLivedRequest request;
    request.program = *program;
    request.pipe_stderr = true;
    request.kill_on_drop = true;
    auto spawned = process::spawn_long_lived(request);
    if (!spawned) {
      if (auto refused = refused_helper_text(*program, spawned.error().error_number, spawned.error().message)) {
        return std::unexpected(unusable_helper(app_, *refused));
      }
      return std::unexpected(HelperSpawnFailure{"Failed to spawn ble-helper: " + spawned.error().message});
    }
    std::shared_ptr<process::LongLivedChild> child = std::move(*spawned);
    const int out = child->take_stdout();
    const int err = child->take_stderr();
    const int in = child->take_stdin();
    auto close_all = [&] {
      for (int fd : {out, err, in}) {
        if (fd >= 0) ::close(fd);
      }
    };
    if (out < 0 || err < 0 || in < 0) {
      close_all();
      return std::unexpected(HelperSpawnFailure{out < 0   ? "Failed to capture ble-helper stdout"
                                                : err < 0 ? "Failed to capture ble-helper stderr"
                                                          : "Failed to capture ble-helper stdin"});
    }
    auto bridge = app_.try_state<BleBridgeState>();
    if (!bridge) {
      close_all();
      return std::unexpected(HelperSpawnFailure{"BLE bridge state unavailable"});
    }
    auto [line_sender, line_receiver] = Channel<std::string>::make(kHelperInputBounds);
    std::uint64_t generation = 0;
    OrderedJson voice;
    {
      std::lock_guard link(bridge->link_mutex);
      {
        std::lock_guard slot(bridge->helper_input_mutex);
        bridge->helper_input.emplace(std::move(line_sender));
      }
      begin_helper_instance(bridge->link);
      generation = bridge->link.helper_generation;
      voice = voice_transport_payload(bridge->link);
    }
    emit_ignoring(app_, "companion:voice_transport", voice);
    // The three link tasks each run on a thread of their own and end with this helper, also when
    // something it started holds its pipes open.
    Runtime& runtime = app_.runtime();
    progress_ = std::make_shared<child_io::WriterProgress>();
    child_io::start_stdin_writer(
        in, std::move(line_receiver),
        child_io::StdinWriterSetup{.child_name = std::string(kHelperProgram),
                                   .tag = "",
                                   .diagnostic = [](std::string_view text) { logging::error(kBridgeTarget, "{}", text); },
                                   .on_failure = nullptr,
                                   .end = child->end_signal(),
                                   .progress = progress_,
                                   .clock = &runtime.clock()});
    const AppHandle app = app_;
    Inbox::Sender reader_inbox = inbox_;
    auto out_end = std::make_shared<process::EndSignal>(child->end_signal());
    auto [reader_running, reader_done] = Channel<std::monostate>::make();
    reader_done_.emplace(std::move(reader_done));
    auto running = std::make_shared<std::optional<Channel<std::monostate>::Sender>>(std::move(reader_running));
    auto tail = std::make_shared<HelperStderrTail>();
    // The reader shares the child handle only to learn how it ended; the supervisor still ends it.
    if (!child_io::start_child_thread("stdout helper", [app, out, generation, reader_inbox, out_end, running, child, tail] {
          run_helper_stdout_reader(app, out, generation, reader_inbox, std::move(*out_end));
          write_helper_end(app, *child, *tail);
          running->reset();
        })) {
      ::close(out);
    }
    if (!child_io::start_stderr_reader("stderr helper", err, helper_stderr_sink(runtime.clock(), bridge->helper_log_rate, tail),
                                       child->end_signal())) {
      tail->end();
    }
    logging::info(kBridgeTarget, "spawned palisor-ble-helper");
    // The previous helper, if one is left, is killed as its handle goes.
    child_ = std::move(child);
    return {};
  }

  void kill_helper(bool drop) override {
    if (!child_) return;
    if (!child_->try_wait()) child_->kill();
    if (drop) reap_and_drop();
  }

  void stop_helper(clock::Duration grace) override {
    if (auto bridge = app_.try_state<BleBridgeState>()) {
      // The slot held the channel's only sender: the stdin writer writes what it holds, then
      // closes the helper's input.
      std::lock_guard link(bridge->link_mutex);
      std::lock_guard slot(bridge->helper_input_mutex);
      bridge->helper_input.reset();
    }
    if (!child_) return;
    clock::Clock& clock = app_.runtime().clock();
    const clock::SteadyTime deadline = clock.now_steady() + grace;
    if (!child_->wait(clock, grace)) {
      logging::warn(kBridgeTarget, "helper did not end within {}s of its input closing; killing it",
                    std::chrono::duration_cast<std::chrono::seconds>(grace).count());
    }
    reap_and_drop();
    // What the helper wrote last (an unpair it gave up, say) reaches the log before the program
    // goes on to end: its reader is given the rest of the grace to read the pipe to its end.
    if (const clock::Duration rest = deadline - clock.now_steady(); reader_done_ && rest > clock::Duration::zero()) {
      (void)reader_done_->recv(clock, rest);
    }
    reader_done_.reset();
  }

  HelperInput send_helper_line(const std::string& line) override { return companion::send_helper_line(app_, line); }

  bool helper_input_stalled() override {
    return progress_ && progress_->stalled_at(app_.runtime().clock().now_steady());
  }

  bool helper_input_busy() override { return progress_ && progress_->stalled_since().has_value(); }

  std::uint64_t helper_input_read() override { return progress_ ? progress_->read_bytes() : 0; }

  void rated_record(ScopeBudget budget, logging::Level level, const std::string& message) override {
    const HelperRecordScope scope(app_, budget);
    logging::log(level, kBridgeTarget, "{}", message);
  }

  void emit(const std::string& event, const OrderedJson& payload) override { emit_ignoring(app_, event, payload); }

  void post(DriverMessage message) override { (void)inbox_.send(std::move(message)); }

  void post_after(clock::Duration delay, DriverMessage message) override {
    auto shared = std::make_shared<DriverMessage>(std::move(message));
    Inbox::Sender sender = inbox_;
    app_.runtime().call_after(delay, [sender, shared] { (void)sender.send(std::move(*shared)); });
  }

  void request_set_pin(std::uint64_t start) override {
    Inbox::Sender sender = inbox_;
    auto load = settings_.load_pairing_record ? settings_.load_pairing_record
                                              : [](Runtime& runtime, DriverSettings::RecordLoaded done) {
                                                  (void)load_companion_keys(runtime, std::move(done));
                                                };
    load(app_.runtime(), [app = app_, sender, start](std::expected<std::optional<PairingRecord>, std::string> loaded) {
      std::optional<PinnedDevice> device;
      if (!loaded) {
        // A helper that says "ready" again and again asks for a load each time.
        const HelperRecordScope failure(app, ScopeBudget::Failure);
        logging::error(kBridgeTarget, "failed to load companion pairing record: {}", loaded.error());
      } else if (*loaded) {
        device = PinnedDevice{(*loaded)->device_id, (*loaded)->device_name};
      }
      (void)sender.send(driver::SetPinReady{start, set_pin_command(device)});
    });
  }

  bool is_current_link_generation(std::uint64_t generation) override {
    return companion::is_current_link_generation(app_, generation);
  }

  std::optional<bool> phone_connected() override {
    auto bridge = app_.try_state<BleBridgeState>();
    if (!bridge) return std::nullopt;
    std::lock_guard lock(bridge->link_mutex);
    return bridge->link.connected;
  }

  void phone_disconnected() override {
    submit_transfer_message(app_, transfer::Reset{});
    if (auto bridge = app_.try_state<BleBridgeState>()) reset_companion_session(*bridge);
  }

  void bundle_tick(clock::SteadyTime) override { submit_transfer_message(app_, transfer::Tick{monotonic_seconds()}); }

  clock::SteadyTime now() override { return app_.runtime().clock().now_steady(); }

  void reap_and_drop() {
    if (!child_) return;
    // A killed child ends at once; waiting here leaves no zombie behind.
    child_->kill();
    child_->wait(clock::system_clock(), std::nullopt);
    child_.reset();
  }

 private:
  AppHandle app_;
  Inbox::Sender inbox_;
  DriverSettings settings_;
  std::shared_ptr<process::LongLivedChild> child_;
  std::shared_ptr<child_io::WriterProgress> progress_;  // the current helper's stdin writer
  // Closes as the current helper's stdout reader ends.
  std::optional<Channel<std::monostate>::Receiver> reader_done_;
};

void run_supervisor(const AppHandle& app, std::shared_ptr<BleBridgeState> bridge, Inbox::Receiver inbox,
                    Inbox::Sender own, DriverSettings settings) {
  {
    BridgePorts ports(app, own, std::move(settings));
    DriverSupervisor supervisor(ports);
    for (;;) {
      auto next = inbox.recv(clock::system_clock(), std::nullopt);
      if (next.kind != WaitKind::Item) break;
      if (!supervisor.handle(std::move(*next.item))) break;
    }
    supervisor.finish();
    ports.reap_and_drop();
  }
  // No helper takes lines any more: this also ends a stdin writer whose reader never started.
  {
    std::lock_guard link(bridge->link_mutex);
    std::lock_guard slot(bridge->helper_input_mutex);
    bridge->helper_input.reset();
  }
  {
    std::lock_guard lock(bridge->driver_mutex);
    bridge->driver.reset();
  }
  std::lock_guard lock(bridge->command_channel_mutex);
  bridge->post_shutdown = nullptr;
}

}  // namespace

// Written by hand, not by the JSON library, so that it can stop once the 4 KiB are full: the
// library's escapes (short ones, \u00XX), DEL escaped too, ill-formed UTF-8 as U+FFFD.
std::string quoted_for_log(std::string_view text, std::uint64_t more_left_out) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  char escaped[6] = {'\\', 'u', '0', '0', '0', '0'};
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t used = 1;
    std::string_view written = text.substr(i, 1);
    if (c >= 0x80) {
      const utf8::Sequence sequence = utf8::first_sequence(text.substr(i));
      used = sequence.length;
      written = sequence.well_formed ? text.substr(i, used) : std::string_view("\xEF\xBF\xBD");
    } else if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f') {
      escaped[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : c == '\b' ? 'b' : c == '\f' ? 'f' : static_cast<char>(c);
      written = std::string_view(escaped, 2);
    } else if (c < 0x20 || c == 0x7F) {
      escaped[1] = 'u';
      escaped[4] = kHex[c >> 4];
      escaped[5] = kHex[c & 0xF];
      written = std::string_view(escaped, 6);
    }
    if (out.size() - 1 + written.size() > kLoggedTextBytes) break;
    out += written;
    i += used;
  }
  out += '"';
  const std::uint64_t left_out = (text.size() - i) + more_left_out;
  if (left_out > 0) out += fmt::format(" ({} {} left out)", left_out, left_out == 1 ? "byte" : "bytes");
  return out;
}

void start_driver_supervisor(const AppHandle& app, DriverSettings settings) {
  auto bridge = app.try_state<BleBridgeState>();
  if (!bridge) return;
  auto [sender, receiver] = Inbox::make(ChannelBounds{kDriverInboxItems});
  if (auto program = helper_program_path(settings)) {
    std::lock_guard lock(bridge->link_mutex);
    bridge->link.helper_program = *program;
  }
  {
    std::lock_guard lock(bridge->driver_mutex);
    bridge->driver.emplace(sender);
  }
  auto [running, ended] = Channel<std::monostate>::make();
  {
    std::lock_guard lock(bridge->command_channel_mutex);
    std::weak_ptr<BleBridgeState> weak = bridge;
    bridge->post_shutdown = [weak] {
      auto held = weak.lock();
      return held && send_driver_message(*held, driver::Shutdown{}).has_value();
    };
    bridge->supervisor_ended.emplace(std::move(ended));
  }
  auto shared_receiver = std::make_shared<Inbox::Receiver>(std::move(receiver));
  // The supervisor's end closes `supervisor_ended`; so does a task that never ran, as it is dropped.
  auto shared_running = std::make_shared<std::optional<Channel<std::monostate>::Sender>>(std::move(running));
  if (!app.runtime().spawn_blocking([app, bridge, shared_receiver, sender, settings, shared_running] {
        run_supervisor(app, bridge, std::move(*shared_receiver), sender, settings);
        shared_running->reset();
      })) {
    std::lock_guard lock(bridge->driver_mutex);
    bridge->driver.reset();
  }
}

std::expected<void, SendError> post_driver_message(BleBridgeState& bridge, DriverMessage message) {
  std::lock_guard lock(bridge.driver_mutex);
  if (!bridge.driver) return std::unexpected(SendError::DriverUnavailable);
  if (!bridge.driver->send(std::move(message))) return std::unexpected(SendError::SendFailed);
  return {};
}

std::expected<void, std::string> send_driver_message(BleBridgeState& bridge, DriverMessage message) {
  auto posted = post_driver_message(bridge, std::move(message));
  if (!posted) return std::unexpected(std::string(send_error_text(posted.error())));
  return {};
}

HelperInput send_helper_line(const AppHandle& app, const std::string& line) {
  auto bridge = app.try_state<BleBridgeState>();
  if (!bridge) return HelperInput::Lost;
  std::string error;
  Delivery delivery = Delivery::Refused;
  {
    std::lock_guard lock(bridge->helper_input_mutex);
    if (!bridge->helper_input) {
      error = "BLE helper not running";
    } else {
      const std::size_t weight = line.size() + 1;
      delivery = bridge->helper_input->try_send(line + "\n", weight);
      if (delivery == Delivery::Refused) error = "Failed to write to ble-helper: channel closed";
    }
  }
  if (!error.empty()) {
    // A helper whose input has closed makes one of these for every line sent to it: they pass
    // the helper's rate, in the reserve that its chatter cannot use up.
    const HelperRecordScope failure(app, ScopeBudget::Failure);
    logging::error(kBridgeTarget, "helper send failed: {}", error);
  }
  if (delivery == Delivery::Queued) return HelperInput::Taken;
  return delivery == Delivery::Full ? HelperInput::Full : HelperInput::Lost;
}

void reset_companion_session(BleBridgeState& bridge) {
  {
    std::lock_guard lock(bridge.handshake_mutex);
    bridge.handshake.forget();
    // Posted under the handshake lock: every line sealed before the wipe is ahead of it in the
    // inbox, every line sealed under a later session behind it. No supervisor, nothing queued.
    (void)post_driver_message(bridge, driver::DropSealedLines{});
  }
  bridge.pairing_generation.fetch_add(1);
  {
    std::lock_guard lock(bridge.expected_clip_mutex);
    bridge.expected_clip.reset();
  }
  std::lock_guard lock(bridge.capabilities_mutex);
  bridge.phone_capabilities.reset();
}

bool is_current_link_generation(const AppHandle& app, std::uint64_t generation) {
  auto bridge = app.try_state<BleBridgeState>();
  if (!bridge) return false;
  std::lock_guard lock(bridge->link_mutex);
  return bridge->link.helper_generation == generation;
}

}  // namespace palisor::companion

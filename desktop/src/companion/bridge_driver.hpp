// The companion bridge's running parts: the helper supervisor task with its real ports (the
// helper child beside the program, its three link tasks, timers on the runtime), posting into the
// supervisor's inbox, the helper's input line, the session reset and the generation check.
#pragma once

#include "companion/driver_supervisor.hpp"
#include "companion/pairing_store.hpp"
#include "companion/sealed_send.hpp"
#include "core/app_handle.hpp"
#include "core/channel.hpp"
#include "platform/process/long_lived_child.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace palisor {
struct BleBridgeState;
}

namespace palisor::companion {

inline constexpr std::string_view kHelperProgram = "palisor-ble-helper";
inline constexpr std::string_view kHelperLogTarget = "palisor_ble_helper";

struct DriverSettings {
  // The helper program; by default palisor-ble-helper beside the running executable.
  std::optional<std::filesystem::path> helper_program;
  // Loads the pairing record for "set_pin" off the supervisor; by default through the vault lane.
  using RecordLoaded = std::function<void(std::expected<std::optional<PairingRecord>, std::string>)>;
  std::function<void(Runtime&, RecordLoaded)> load_pairing_record;
};

// Creates the inbox, fills the driver slot (and post_shutdown) and starts the supervisor on the
// runtime's blocking pool. The slot is emptied when the supervisor ends.
void start_driver_supervisor(const AppHandle& app, DriverSettings settings = {});

// Posts through the driver slot: "BLE driver not running" with no supervisor, "Failed to send
// driver command: channel closed" when it has ended.
std::expected<void, std::string> send_driver_message(BleBridgeState& bridge, DriverMessage message);
// The same post with the failure as a kind: DriverUnavailable or SendFailed.
std::expected<void, SendError> post_driver_message(BleBridgeState& bridge, DriverMessage message);

// Queues the line (plus a newline) for the current helper; a helper that is not running or whose
// input has closed is logged "helper send failed: {}" and the line lost. Full: the helper's input
// holds its bound (kHelperInputLines lines or kHelperInputBytes bytes) and refused the line, which
// the caller records (the supervisor knows what becomes of it).
HelperInput send_helper_line(const AppHandle& app, const std::string& line);

// Forgets the current phone session: the session keys and any pending handshake are wiped, the
// sealed lines still queued for the helper are dropped, a new pairing generation, no phone
// capabilities.
void reset_companion_session(BleBridgeState& bridge);

bool is_current_link_generation(const AppHandle& app, std::uint64_t generation);

// Drops the phone's capabilities and emits "companion:capabilities" with an empty list.
void reset_capabilities(const AppHandle& app, BleBridgeState& bridge);
// Emits the link record's voice transport view as "companion:voice_transport".
void publish_voice_transport(const AppHandle& app, BleBridgeState& bridge);

// The most of a helper's text that one log line carries, escapes included.
inline constexpr std::size_t kLoggedTextBytes = 4096;

// The helper's text as it enters a log line: quoted, with escapes ("\"", "\\", the short
// escapes, \u00XX for other control characters, U+FFFD for bytes that are not UTF-8); cut to
// kLoggedTextBytes between the quotes (never inside a character or an escape), followed by
// " ({n} bytes left out)" when cut. `more_left_out` counts bytes after `text` that the caller
// never held (a line cut as it streamed): they join the count.
std::string quoted_for_log(std::string_view text, std::uint64_t more_left_out = 0);

// Handles one trimmed stdout line of the helper with `generation`.
void dispatch_helper_line(const AppHandle& app, std::string_view line, std::uint64_t generation,
                          const Channel<DriverMessage>::Sender& inbox);

// Reads the helper's standard output (owning `fd`) line by line into dispatch_helper_line, then
// runs the end-of-output steps. Blocks until the stream ends, or until the helper has ended
// (`end`) and what its pipe held is read, whoever else holds the pipe. After each line it waits
// while the supervisor's inbox or the bundle channel holds its bound: the helper's pipe then
// fills and its own writes wait, so a helper that writes faster than the bridge handles costs no
// memory. Runs on a thread of its own (child_io/child_thread).
void run_helper_stdout_reader(const AppHandle& app, int fd, std::uint64_t generation,
                              Channel<DriverMessage>::Sender inbox, process::EndSignal end = {});

}  // namespace palisor::companion

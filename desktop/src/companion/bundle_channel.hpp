// The bundle channel: every bundle event (the phone's announcements and errors, the helper's
// chunks and aborts, live session edges, the loss of the phone link, the passing of time) as one
// TransferMessage, posted with submit_transfer_message to the single bundle receiver thread, which
// hands them one at a time, in posting order, to the bundle handler. A ticker thread posts a Tick
// every 5 seconds. Both threads start with the first message and run until stop_bundle_worker
// (the program's exit). Submitting is safe from any thread and never waits; the helper's stdout
// reader, which feeds the channel with the phone's messages and the helper's chunks, waits with
// wait_for_bundle_room before it reads on while the channel holds its bound. What the handler logs
// passes the helper's log rate (on the ticker's clock), its Error records through the reserve.
#pragma once

#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/channel.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace palisor {
struct BleBridgeState;
}

namespace palisor::companion {

inline constexpr std::chrono::seconds kBundleTickInterval{5};
// The bound of the bundle channel: messages, and bytes with each chunk weighed by its data.
inline constexpr std::size_t kBundleChannelItems = 256;
inline constexpr std::size_t kBundleChannelBytes = 16u * 1024 * 1024;
inline constexpr ChannelBounds kBundleChannelBounds{kBundleChannelItems, kBundleChannelBytes};

// One announced bundle, as the phone's "bundle_available" gives it.
struct BundleAnnouncement {
  std::string token;
  std::string manifest_sha256;
  std::uint64_t total_bytes = 0;    // kept, not acted on
  std::uint64_t manifest_size = 0;  // the byte length of "manifest.json"
  friend bool operator==(const BundleAnnouncement&, const BundleAnnouncement&) = default;
};

namespace transfer {
struct Announce { BundleAnnouncement announcement; };
struct Chunk {
  std::string token;
  std::string member_id;
  std::string data;
  std::uint64_t offset = 0;
};
// The phone's "bundle_error" (its code) or the helper's abort (code "io_error").
struct MemberFailed {
  std::string token;
  std::string member_id;
  std::string code;
};
struct SessionOpen { bool open = false; };
struct Reset {};
struct Tick { std::uint64_t now = 0; };  // monotonic seconds of the sender
}  // namespace transfer

using TransferMessage = std::variant<transfer::Announce, transfer::Chunk, transfer::MemberFailed,
                                     transfer::SessionOpen, transfer::Reset, transfer::Tick>;

// Handles one message on the receiver thread.
using BundleHandler = std::function<void(TransferMessage)>;

// The part of BleBridgeState that the bundle channel owns. The handler is installed once at
// start-up, before the first message.
struct BundleChannelSlot {
  BundleChannelSlot() = default;
  BundleChannelSlot(const BundleChannelSlot&) = delete;
  BundleChannelSlot& operator=(const BundleChannelSlot&) = delete;
  ~BundleChannelSlot();  // stops and joins a worker still running

  std::mutex mutex;
  BundleHandler handler;
  clock::Clock* ticker_clock = nullptr;  // the ticker's clock; the system clock when none
  std::optional<Channel<TransferMessage>::Sender> sender;  // empty until the first message
  // The worker's threads and the ticker's stop signal; set with the sender.
  std::thread receiver;
  // Closed when the receiver thread ends (it holds the only sender).
  std::optional<Channel<std::monostate>::Receiver> receiver_ended;
  std::thread ticker;
  std::mutex ticker_mutex;
  std::condition_variable ticker_wake;
  bool stopping = false;
};

// Whole seconds since the first call in this process; never decreasing.
std::uint64_t monotonic_seconds();

// Drops an Announce, Chunk or MemberFailed whose token fails validate_safe_token, with the WARN
// record "SECURITY: dropping bundle event with unsafe token {token}" (quoted, escaped); drops
// everything silently when BleBridgeState is not registered. Otherwise starts the worker on the
// first message and queues the message.
void submit_transfer_message(const AppHandle& app, TransferMessage message);
void submit_transfer_message(BleBridgeState& bridge, TransferMessage message);

// The message of a helper "l2cap_bundle_chunk" or "l2cap_bundle_abort" event: the chunk with its
// data decoded from standard Base64 (missing strings empty, a missing or negative offset 0; a
// decode failure is the WARN record "bundle chunk base64 decode failed: {}" and nothing), or
// MemberFailed with code "io_error" after the WARN record "bundle abort token={} member={}
// reason={}". Nothing for any other event.
std::optional<TransferMessage> bundle_event_message(const nlohmann::json& event);

// Waits while the bundle channel holds its bound (at once when no worker runs).
void wait_for_bundle_room(const AppHandle& app);

// Ends the worker: no further message is taken, the ticker stops, both threads are joined (a
// step under way finishes first). Later submissions are dropped. Not from the receiver thread.
// With a limit (of the runtime's clock), a receiver still busy when it has passed is left to run
// on its own (the program then ends without taking down what it uses); answers whether it ended.
void stop_bundle_worker(const AppHandle& app);
bool stop_bundle_worker(const AppHandle& app, clock::Duration limit);
void stop_bundle_worker(BleBridgeState& bridge, std::optional<clock::Duration> limit = std::nullopt,
                        bool* ended = nullptr);

}  // namespace palisor::companion

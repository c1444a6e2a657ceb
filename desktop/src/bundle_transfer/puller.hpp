// The bundle puller: a state machine without threads of its own. handle_transfer_message takes one
// TransferMessage and the current monotonic seconds, changes the BundlePuller and returns the
// ordered TransferActions for the receiver to carry out; the only input and output inside a step
// are the staging files, the staged checks and the landing. One bundle is pulled at a time, member
// by member (manifest, envelope, then the manifest's members); stalls, phone errors, offset gaps
// and failed checks lead to resynchronisation, retries or parking, never to a partial landing.
// Runs on the bundle receiver thread only.
#pragma once

#include "bundle_transfer/bundle_records.hpp"
#include "companion/bundle_channel.hpp"
#include "companion/inbox.hpp"
#include "companion_crypto/secret_bytes.hpp"
#include "platform/fs/fs_ops.hpp"

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace palisor::bundle_transfer {

inline constexpr std::uint64_t kStallSeconds = 30;
inline constexpr std::uint32_t kVerifyAttempts = 3;
inline constexpr std::size_t kFullChunkBytes = 8192;
// The announcements held at once (the active one included); a further new token is refused as it
// arrives; its next announcement is taken once there is room.
inline constexpr std::size_t kMaxHeldAnnouncements = 64;

namespace action {
struct L2capBundle { std::string token; std::string member_id; };
struct L2capAudio {};
struct Request { std::string token; std::string member_id; std::uint64_t offset = 0; };
struct Stop { std::string token; };
struct Ack { std::string token; std::string manifest_sha256; };
struct Landed { std::string token; };
struct Superseded { std::string token; };
struct EnvelopeInvalid { std::string token; std::string reason; };
struct Log { std::string text; };
}  // namespace action

using TransferAction = std::variant<action::L2capBundle, action::L2capAudio, action::Request, action::Stop,
                                    action::Ack, action::Landed, action::Superseded, action::EnvelopeInvalid,
                                    action::Log>;
using TransferActions = std::vector<TransferAction>;

// What to do with an announced bundle.
enum class Disposition : std::uint8_t { Pull = 0, Acknowledge = 1, Ignore = 2 };

// The bundle being pulled. Phases: manifest (no manifest), envelope (manifest, envelope not yet
// verified), members (verified; the member at member_cursor is pulled).
struct ActiveBundle {
  std::string token;
  std::optional<BundleManifest> manifest;
  std::optional<std::string> current_member;  // the member id being pulled
  std::size_t member_cursor = 0;              // the first manifest member not yet confirmed
  std::uint64_t last_progress = 0;            // seconds of the last request or written chunk
  std::uint32_t attempts = 0;                 // failed verifications of the current member
  bool resync = false;                        // a chunk came at another offset: the next Tick asks again
  bool envelope_verified = false;
};

struct BundlePuller {
  std::filesystem::path data_dir;
  fs::FsOps* files = &fs::real_fs();
  companion::BundleRoots roots;  // reopened at every announcement
  // In arrival order; the active bundle's announcement stays at the head while it is pulled.
  std::deque<companion::BundleAnnouncement> queue;
  std::optional<ActiveBundle> active;
  std::function<Disposition(std::string_view token, std::string_view manifest_sha256)> disposition;
  // The token's 32-byte checkout-channel key from the stored pairing record; none without one.
  std::function<std::optional<companion_crypto::Key32>(std::string_view token)> checkout_key;
  bool live_session = false;  // a live session holds the link: nothing starts, no tick acts
};

// Opens the roots of `data_dir` into a new puller, or the roots' failure text.
std::expected<BundlePuller, std::string> make_bundle_puller(const std::filesystem::path& data_dir, fs::FsOps& files);

TransferActions handle_transfer_message(BundlePuller& puller, companion::TransferMessage message, std::uint64_t now);

// The actions that start the bundle at the head of the queue (none while one is active, a live
// session is open or the queue is empty).
TransferActions start_next_bundle(BundlePuller& puller, std::uint64_t now);

// Parks the active bundle: (Stop), L2capAudio, its announcement to the back of the queue, and the
// next bundle started when the head now names another token. The staged files stay.
TransferActions park_active_bundle(BundlePuller& puller, std::uint64_t now, bool send_stop);

// A complete member that did not verify: its staged file goes; below three attempts it is pulled
// again from offset 0, at the third the bundle is parked (dropped from the queue, staging kept).
TransferActions retry_or_park_member(BundlePuller& puller, const BundleMember& member, std::uint64_t now);

// Verifies the members from the cursor on: an incomplete one is requested from its staged
// length, a complete wrong one retried; when all are confirmed the bundle lands. Then L2capAudio,
// the next bundle.
TransferActions finalize_bundle(BundlePuller& puller, std::uint64_t now);

// After the manifest was accepted: a staged envelope that passes goes on to finalize_bundle,
// otherwise the envelope is requested from offset 0.
TransferActions resume_after_manifest(BundlePuller& puller, std::uint64_t now);

// The active bundle's staged envelope against its staged manifest and the token's checkout key;
// nothing when it passes, else the failure text.
std::optional<std::string> check_staged_envelope(BundlePuller& puller, std::string_view token);

}  // namespace palisor::bundle_transfer

/*
 * Writes a state update in its stamped or plain form, depending on whether the live session has a
 * token.
 */
#include "companion/session/state_stamp.hpp"

#include "companion/ble_bridge_state.hpp"

#include <limits>
#include <mutex>
#include <optional>

namespace palisor::companion {
namespace {

// Room for the common short states, written without a regrowth.
constexpr std::size_t kUnstampedCapacity = 128;

}  // namespace

std::expected<std::string, std::string> build_state_message(BleBridgeState& bridge, const StateUpdate& update) {
  std::optional<std::string> token;
  {
    std::lock_guard lock(bridge.live_session_mutex);
    // Copied so that this lock is released before the revision lock is taken.
    token = bridge.live_session.token;
  }
  if (!token) {
    std::string out;
    out.reserve(kUnstampedCapacity);
    write_state_update(update, out);
    return out;
  }
  std::lock_guard lock(bridge.state_revision_mutex);
  // Checked before the increment, so the counter cannot wrap to 0 and hand out revisions again.
  if (bridge.state_revision == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(std::string("state revision exhausted"));
  }
  // With the counter at 4, this message carries 5.
  const std::uint64_t revision = ++bridge.state_revision;
  return write_stamped_state_update(update, *token, revision);
}

}  // namespace palisor::companion

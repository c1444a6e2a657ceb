/*
 * Tells the phone that a bundle is settled here, provided the disposition read from the databases
 * is Acknowledge. acknowledge_bundle goes from the argument checks to the link and then to the
 * databases, and the first refusal ends it before anything is sent. ack_commands wraps it as a
 * task command that hands its outcome back unchanged.
 */
#include "bundle_transfer/ack_command.hpp"

#include "bundle_transfer/bundle_request.hpp"
#include "bundle_transfer/disposition.hpp"
#include "bundle_transfer/held_connections.hpp"
#include "companion/ble_bridge_state.hpp"
#include "companion/protocol/protocol_error.hpp"
#include "companion/sealed_send.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace palisor::bundle_transfer {
namespace {

// The length test also refuses empty text, for which the character search alone would find nothing
// wrong. Uppercase digits are refused, not folded.
bool is_manifest_digest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::expected<void, std::string> acknowledge_bundle(BleBridgeState& bridge, db::DbState& state, std::string_view token,
                                                    std::string_view manifest_sha256) {
  using companion::ProtocolError;
  if (token.empty()) return std::unexpected(ProtocolError::empty_session_token().display());
  if (!is_manifest_digest(manifest_sha256)) {
    return std::unexpected(ProtocolError::bad_manifest_sha(std::string(manifest_sha256)).display());
  }
  {
    // The lock covers this one read, so the link may still drop before the send; the outcome of
    // the send is what finally counts.
    std::lock_guard lock(bridge.link_mutex);
    if (!bridge.link.connected) return std::unexpected(std::string("phone not connected"));
  }
  // Declared outside the block so that the value outlives the held connections, which are released
  // at the closing brace, before the send. It starts as a value that the test below refuses.
  Disposition disposition = Disposition::Pull;
  {
    auto held = lock_main_then_demo(state);
    if (!held) return std::unexpected(std::move(held.error()));
    disposition = read_bundle_disposition(*held->main, *held->demo, token, manifest_sha256);
  }
  if (disposition != Disposition::Acknowledge) {
    return std::unexpected(fmt::format("ack refused: token {} sha {} is not returned/discarded on this desktop", token,
                                       manifest_sha256));
  }
  const companion::BundleTransferMessage ack{
      2, companion::message::BundleAck{std::string(token), std::string(manifest_sha256)}};
  return companion::send_sealed_helper_command(bridge, companion::helper_command(ack), build_bundle_request(ack));
}

std::vector<command::CommandSpec> ack_commands() {
  using command::State;
  using command::Text;
  std::vector<command::CommandSpec> list;
  // The descriptors after the handler stand in the order of its parameters. Token and digest are
  // both strings, so swapping them in one place would still compile.
  list.push_back(command::make_command(
      "companion_ack_bundle", command::Mode::Task,
      [](std::shared_ptr<BleBridgeState> bridge, std::shared_ptr<db::DbState> state, std::string token,
         std::string manifest_sha256) -> command::TextOutcome<void> {
        return acknowledge_bundle(*bridge, *state, token, manifest_sha256);
      },
      State<BleBridgeState>{}, State<db::DbState>{}, Text{"token"}, Text{"manifestSha256"}));
  return list;
}

}  // namespace palisor::bundle_transfer

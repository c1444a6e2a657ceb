// companion_ack_bundle: tells the phone that a bundle it returned is safe on this desktop (a
// "returned" checkout with the same manifest digest, or a tombstone of the discarded bundle), so
// that it may delete its copy. The databases must back the acknowledgement; the sealed "ack"
// message goes out through the helper and no answer of the phone is awaited. Writes nothing.
// It lives beside the bundle transfer code because it needs the disposition and the bundle
// message writer, which the companion bridge may not include.
#pragma once

#include "core/command.hpp"
#include "db/state.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace palisor {
struct BleBridgeState;
}

namespace palisor::bundle_transfer {

// In order: an empty token ("session_token must not be empty"), a digest that is not 64 lowercase
// hexadecimal characters (the protocol's manifest_sha256 text), the phone not connected ("phone
// not connected"), the main database's unavailability reason, a disposition other than
// Acknowledge ("ack refused: token {} sha {} is not returned/discarded on this desktop"), then the
// sealed send's text. The link lock, then the main and demonstration connections, each released
// before the next step; none is held while sending.
std::expected<void, std::string> acknowledge_bundle(BleBridgeState& bridge, db::DbState& state, std::string_view token,
                                                    std::string_view manifest_sha256);

// companion_ack_bundle, on a worker of the shared runtime.
std::vector<command::CommandSpec> ack_commands();

}  // namespace palisor::bundle_transfer

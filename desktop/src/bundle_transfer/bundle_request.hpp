// build_bundle_request: the JSON text of one bundle transfer message to the phone ("v", "kind"
// "request", "stop" or "ack", then the kind's members). Pure function, any thread.
#pragma once

#include "companion/protocol/desktop_messages.hpp"

#include <string>

namespace palisor::bundle_transfer {

std::string build_bundle_request(const companion::BundleTransferMessage& message);

}  // namespace palisor::bundle_transfer

// The debug text of an inference program message, as "Unexpected response: {}" quotes it: the
// kind's name, then its fields in braces ("Done { text: \"hi\" }", "Pong"), texts quoted with
// their quotes, backslashes and control characters escaped, absent values as None.
// Pure function, safe from any thread.
#pragma once

#include "sidecar/sidecar_message.hpp"

#include <string>

namespace palisor::sidecar {

std::string debug_sidecar_message(const SidecarMessage& message);

}  // namespace palisor::sidecar

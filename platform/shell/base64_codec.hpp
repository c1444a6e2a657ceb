// The Base64 codec the headless shell uses for the byte payloads of its lines. The shell sits below
// the program's framework, so the program hands it the framework's strict codec when it builds it.
#pragma once

#include "platform/shell/ipc.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace palisor::shell {

struct Base64Codec {
  // Standard Base64 with padding of the bytes.
  std::function<std::string(std::span<const std::uint8_t>)> encode;
  // The bytes of a canonical standard Base64 text; nothing for any other text.
  std::function<std::optional<Bytes>(std::string_view)> decode;
};

}  // namespace palisor::shell

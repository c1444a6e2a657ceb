/*
 * Renders failures as text: a platform error by message and code, a wait error as that same text
 * or a fixed deadline phrase.
 */
#include "platform/platform.hpp"

#include "platform/await_bounded.hpp"

#include <fmt/format.h>

namespace palisor::ble_helper::ble {

std::string PlatformError::text() const {
  // Code 22 without a message gives "0x00000016".
  if (message.empty()) return fmt::format("0x{:08X}", code);
  return fmt::format("{} (0x{:08X})", message, code);
}

PlatformError no_result_object() { return PlatformError{0, "no result object"}; }


std::string wait_error_text(const WaitError& error) {
  if (const auto* platform = std::get_if<PlatformError>(&error)) return platform->text();
  return "deadline has elapsed";
}

}  // namespace palisor::ble_helper::ble

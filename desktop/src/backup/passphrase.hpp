// The passphrase of a passphrase backup or a snapshot export: taken out of the command's argument
// into a zeroing buffer (the argument's own bytes are overwritten at once) and checked. Pure
// functions, any thread.
#pragma once

#include "db/database_key.hpp"

#include <expected>
#include <string>

namespace palisor::backup {

inline constexpr std::size_t kMinimumPassphraseLength = 12;  // Unicode code points

// Moves the passphrase into a zeroing buffer and overwrites `text` (its whole capacity) with zeros;
// answers the buffer, or the refusal: "Use a passphrase of at least 12 characters." for fewer than
// 12 code points, or the null-character text for a passphrase holding U+0000 (the key API takes a
// length, but no other tool could type such a passphrase back).
std::expected<db::SecretText, std::string> check_passphrase(std::string& text);

// The refusal of a passphrase shorter than kMinimumPassphraseLength.
std::string short_passphrase_text();
// What the command reference says a new backup's passphrase must be.
std::string new_passphrase_values();

}  // namespace palisor::backup

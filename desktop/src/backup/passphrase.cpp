/*
 * Takes a passphrase out of the caller's string, refuses one with a null character or too few code
 * points, and words that rule from one shared minimum.
 */
#include "backup/passphrase.hpp"

#include "db/taken_secret.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace palisor::backup {

std::string short_passphrase_text() {
  return fmt::format("Use a passphrase of at least {} characters.", kMinimumPassphraseLength);
}

std::string new_passphrase_values() {
  return fmt::format("at least {} characters (Unicode code points) and no U+0000; a shorter one is refused with \"{}\"",
                     kMinimumPassphraseLength, short_passphrase_text());
}

std::expected<db::SecretText, std::string> check_passphrase(std::string& text) {
  // Taken before the checks, so a refused passphrase is gone from the caller's string too.
  db::SecretText passphrase = db::take_secret_text(text);
  const std::string_view bytes = passphrase.view();
  if (bytes.find('\0') != std::string_view::npos) {
    return std::unexpected("A passphrase cannot contain the null character (U+0000). Choose a different passphrase.");
  }
  // Code points of the UTF-8 form: every byte that is not a continuation byte starts one.
  const auto code_points = std::count_if(bytes.begin(), bytes.end(), [](char c) {
    // "é" is C3 A9: C3 masks to C0 and counts, A9 masks to 80 and does not, so eleven of them are
    // 22 bytes yet still refused.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  if (static_cast<std::size_t>(code_points) < kMinimumPassphraseLength) {
    return std::unexpected(short_passphrase_text());
  }
  return passphrase;
}

}  // namespace palisor::backup

// The digest text of the companion records: SHA-256 as 64 lowercase hexadecimal characters,
// compared as text. Pure function, any thread.
#pragma once

#include <string>
#include <string_view>

namespace palisor::companion_crypto {

std::string sha256_digest_text(std::string_view bytes);

}  // namespace palisor::companion_crypto

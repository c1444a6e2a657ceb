// The SHA-256 digest text of the companion's records (the pairing id, bundle manifests and
// members): 64 lowercase hexadecimal characters, compared as text. A pure function, any thread.
#pragma once

#include <string>
#include <string_view>

namespace palisor::companion_crypto {

std::string sha256_digest_text(std::string_view bytes);

}  // namespace palisor::companion_crypto

// The one way the program wipes a secret (a passphrase, a key's text) held in a std::string
// before that memory is released or reused: OpenSSL's cleanse over the string's whole buffer.
// Pure functions, any thread.
#pragma once

#include <string>

namespace palisor {

// Overwrites the whole buffer of `text` with zeros (its capacity, so the bytes of an earlier,
// longer value go too) and empties it.
void wipe_secret(std::string& text) noexcept;

// The characters of `source` in a string of their own, and `source` wiped. A source that keeps
// its characters on the heap hands its buffer over (nothing is copied); a short one, kept inside
// the string object itself, is copied into a heap buffer, so that later moves of the answer copy
// nothing either.
std::string take_secret(std::string& source);

}  // namespace palisor

#include "core/secret_wipe.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

namespace palisor {
namespace {

// Whether the string keeps its characters inside its own object (the short-string buffer).
bool stored_inline(const std::string& text) {
  const auto* object = reinterpret_cast<const char*>(&text);
  return text.data() >= object && text.data() < object + sizeof text;
}

}  // namespace

void wipe_secret(std::string& text) noexcept {
  OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

std::string take_secret(std::string& source) {
  std::string taken;
  if (stored_inline(source)) {
    // Reserving more than the inline buffer holds puts the copy on the heap from the start.
    taken.reserve(std::max(source.size(), sizeof(std::string)));
    taken.append(source);
  } else {
    taken = std::move(source);
  }
  wipe_secret(source);
  return taken;
}

}  // namespace palisor

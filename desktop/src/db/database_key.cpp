/*
 * Holds key material in buffers that are cleansed before their memory is given back, and converts
 * a key into the texts SQLCipher needs. A key becomes hex digits and then a raw-key literal, each
 * step writing into a SecretText sized in advance, so the buffer does not grow and leave an old
 * copy behind.
 */
#include "db/database_key.hpp"

#include "core/secret_wipe.hpp"
#include "db/taken_secret.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace palisor::db {

SecretText::SecretText(std::string_view text) : SecretText(with_capacity(text.size())) { append(text); }

SecretText take_secret_text(std::string& text) {
  SecretText secret(text);
  wipe_secret(text);
  return secret;
}

SecretText SecretText::with_capacity(std::size_t capacity) {
  SecretText text;
  text.data_ = std::make_unique<char[]>(capacity + 1);  // zero-filled, room for a closing zero byte
  text.capacity_ = capacity;
  return text;
}

// The source ends with a null buffer and zero sizes, so its view is empty and appending to it does
// nothing.
SecretText::SecretText(SecretText&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    // Must come first: assigning data_ frees the old buffer without clearing it.
    wipe();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void SecretText::append(std::string_view text) {
  // size_ never exceeds capacity_, so the subtraction cannot wrap. Text beyond the room left is
  // dropped without a signal.
  const std::size_t count = std::min(text.size(), capacity_ - size_);
  if (count == 0) return;
  std::memcpy(data_.get() + size_, text.data(), count);
  size_ += count;
}

void SecretText::wipe() noexcept {
  // OPENSSL_cleanse is used because a plain memset before a free may be optimized away.
  if (data_ != nullptr) OPENSSL_cleanse(data_.get(), capacity_ + 1);
  data_.reset();
  size_ = 0;
  capacity_ = 0;
}

DatabaseKey::DatabaseKey(std::span<const std::uint8_t, kSize> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }

DatabaseKey::~DatabaseKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

SecretText key_to_hex(const DatabaseKey& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  SecretText hex = SecretText::with_capacity(2 * DatabaseKey::kSize);
  // Byte 0xa7 gives 'a' and then '7'.
  for (const std::uint8_t byte : key.bytes()) {
    // Appends straight from the digit table, so no stack copy of a digit pair is left behind.
    hex.append({&kDigits[byte >> 4], 1});
    hex.append({&kDigits[byte & 0x0f], 1});
  }
  return hex;
}

SecretText raw_key_literal(const DatabaseKey& key) {
  // 64 digits plus the letter x and two quotes make 67. With less room, append would silently cut
  // off the closing quote.
  SecretText literal = SecretText::with_capacity(2 * DatabaseKey::kSize + 3);
  literal.append("x'");
  {
    const SecretText hex = key_to_hex(key);
    literal.append(hex.view());
  }
  literal.append("'");
  return literal;
}

DatabaseKey generate_database_key() {
  DatabaseKey key;
  // RAND_bytes reports success only with 1; after any other result the buffer must not be used as
  // a key.
  if (RAND_bytes(key.bytes().data(), static_cast<int>(DatabaseKey::kSize)) != 1) {
    throw std::runtime_error("the system's random generator failed to produce a database key");
  }
  return key;
}

}  // namespace palisor::db

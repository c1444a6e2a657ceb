// Key material: the 32-byte database key, its 64-digit text form and the SQLCipher raw-key
// literal, each in a buffer that is overwritten with zeros when it is released.
// Plain values and pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace palisor::db {

// A text that holds key material (a key's hex form, a key literal, a passphrase). Move-only, so
// no stray copy exists; its bytes are overwritten with zeros when it is released.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }

  // A buffer of `capacity` bytes, empty; append() never grows it past that.
  static SecretText with_capacity(std::size_t capacity);
  // Appends as much of `text` as fits into the capacity.
  void append(std::string_view text);

  std::string_view view() const { return {data_.get(), size_}; }
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void wipe() noexcept;
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The database key: exactly 32 bytes, overwritten with zeros when released.
class DatabaseKey {
 public:
  static constexpr std::size_t kSize = 32;

  DatabaseKey() = default;
  explicit DatabaseKey(std::span<const std::uint8_t, kSize> bytes);
  DatabaseKey(const DatabaseKey& other) = default;
  DatabaseKey& operator=(const DatabaseKey& other) = default;
  ~DatabaseKey();

  std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }
  std::span<std::uint8_t, kSize> bytes() { return bytes_; }

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

// The key's stored form: 64 lowercase hexadecimal digits, two per byte, most significant first.
SecretText key_to_hex(const DatabaseKey& key);

// The form in which SQLCipher takes a raw key: x'<64 hex digits>' (67 characters).
SecretText raw_key_literal(const DatabaseKey& key);

// A new key from the process's cryptographically secure generator (OpenSSL's DRBG, seeded and
// reseeded from the operating system). A generator failure is a fault of the machine and throws.
DatabaseKey generate_database_key();

}  // namespace palisor::db

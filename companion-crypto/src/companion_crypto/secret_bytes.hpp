// SecretBytes<N>: a fixed-size secret (a key, a shared secret) that is never copied and whose bytes
// are overwritten with OpenSSL's cleanse when it is replaced, moved from or destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace palisor::companion_crypto {

// Overwrites `size` bytes at `data` with zeros in a way the compiler cannot drop.
void cleanse_bytes(void* data, std::size_t size) noexcept;

template <std::size_t N>
class SecretBytes {
 public:
  static constexpr std::size_t size = N;

  SecretBytes() noexcept { bytes_.fill(0); }
  explicit SecretBytes(std::span<const std::uint8_t, N> from) noexcept { assign(from); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  // A move hands the bytes over and wipes the source.
  SecretBytes(SecretBytes&& other) noexcept {
    bytes_ = other.bytes_;
    other.wipe();
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      assign(other.view());
      other.wipe();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  // Replaces the bytes; the old ones are wiped first.
  void assign(std::span<const std::uint8_t, N> from) noexcept {
    wipe();
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = from[i];
  }
  void wipe() noexcept { cleanse_bytes(bytes_.data(), N); }

  std::span<const std::uint8_t, N> view() const noexcept { return std::span<const std::uint8_t, N>(bytes_); }
  std::span<std::uint8_t, N> writable() noexcept { return std::span<std::uint8_t, N>(bytes_); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::uint8_t* data() noexcept { return bytes_.data(); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

using Key32 = SecretBytes<32>;

}  // namespace palisor::companion_crypto

// The tag through OpenSSL's EVP_MAC (HMAC with SHA-256), compared with CRYPTO_memcmp.
#include "companion_crypto/session_frame.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace palisor::companion_crypto {
namespace {

struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacContextDeleter {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// Fetched once: the provider's HMAC implementation is immutable and shared between threads.
EVP_MAC* hmac_algorithm() {
  static const std::unique_ptr<EVP_MAC, MacDeleter> algorithm(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return algorithm.get();
}

std::uint64_t read_big_endian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (const std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

}  // namespace

FrameTag session_frame_mac(FrameKey key, std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload) {
  std::unique_ptr<EVP_MAC_CTX, MacContextDeleter> context(hmac_algorithm() ? EVP_MAC_CTX_new(hmac_algorithm()) : nullptr);
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  std::array<std::uint8_t, 32> full{};
  std::size_t written = 0;
  // An allocation failure inside OpenSSL is the only way these fail.
  if (!context || EVP_MAC_init(context.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(context.get(), header.data(), header.size()) != 1 ||
      EVP_MAC_update(context.get(), payload.data(), payload.size()) != 1 ||
      EVP_MAC_final(context.get(), full.data(), &written, full.size()) != 1 || written != full.size()) {
    throw std::runtime_error("HMAC-SHA-256 failed");
  }
  FrameTag tag{};
  std::copy_n(full.begin(), tag.size(), tag.begin());
  OPENSSL_cleanse(full.data(), full.size());
  return tag;
}

std::string_view frame_error_name(FrameError error) {
  switch (error) {
    case FrameError::TooShort: return "TooShort";
    case FrameError::BadVersion: return "BadVersion";
    case FrameError::BadMac: return "BadMac";
  }
  return "FrameError";
}

std::expected<OpenedFrame, FrameError> open_session_frame(FrameKey key, std::span<const std::uint8_t> envelope) {
  if (envelope.size() < kFrameOverhead) return std::unexpected(FrameError::TooShort);
  if (envelope[0] != kFrameVersion) return std::unexpected(FrameError::BadVersion);
  const auto header = envelope.first(kFrameHeaderBytes);
  const auto payload = envelope.subspan(kFrameOverhead);
  const FrameTag expected = session_frame_mac(key, header, payload);
  if (CRYPTO_memcmp(expected.data(), envelope.data() + kFrameHeaderBytes, kFrameTagBytes) != 0) {
    return std::unexpected(FrameError::BadMac);
  }
  return OpenedFrame{envelope[1], read_big_endian(envelope.subspan(2, 8)), read_big_endian(envelope.subspan(10, 8)),
                     std::vector<std::uint8_t>(payload.begin(), payload.end())};
}

std::string EnvelopeError::debug_text() const {
  switch (kind) {
    case Kind::Frame: return "Frame(" + std::string(frame_error_name(frame)) + ")";
    case Kind::WrongPlane: return "WrongPlane";
    case Kind::WrongEpoch: return "WrongEpoch";
    case Kind::WrongSeq: return "WrongSeq";
  }
  return "EnvelopeError";
}

std::expected<OpenedFrame, EnvelopeError> open_and_check_envelope(FrameKey key, std::uint8_t plane, std::uint64_t seq,
                                                                  std::span<const std::uint8_t> envelope) {
  auto opened = open_session_frame(key, envelope);
  if (!opened) return std::unexpected(EnvelopeError{EnvelopeError::Kind::Frame, opened.error()});
  if (opened->plane != plane) return std::unexpected(EnvelopeError{EnvelopeError::Kind::WrongPlane});
  if (opened->epoch != 0) return std::unexpected(EnvelopeError{EnvelopeError::Kind::WrongEpoch});
  if (opened->seq != seq) return std::unexpected(EnvelopeError{EnvelopeError::Kind::WrongSeq});
  return std::move(*opened);
}

}  // namespace palisor::companion_crypto

// Sealing and opening session frames against OpenSSL's one-shot HMAC-SHA-256 of the same bytes,
// and the ChaCha20-Poly1305 seal and open of 1 MiB against a bare EVP_chacha20_poly1305 pass.
#include "companion_crypto/aead.hpp"
#include "companion_crypto/companion_kdf.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using namespace palisor::companion_crypto;

// Byte i is 7i + 1, from 1 up to 218 at i = 31, so nothing wraps and no two bytes are equal.
const std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}();
const std::array<std::uint8_t, 12> kNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

std::vector<std::uint8_t> payload_of(std::size_t size) { return std::vector<std::uint8_t>(size, 0x5a); }

void BM_SealFrame(benchmark::State& state) {
  const auto payload = payload_of(static_cast<std::size_t>(state.range(0)));
  // Raised before each seal, so the first frame gets 1 and no two iterations seal the same input.
  std::uint64_t seq = 0;
  for (auto _ : state) benchmark::DoNotOptimize(seal_session_frame(kKey, 1, 3, ++seq, payload));
  // Only payload bytes are counted, not the header or the tag, so this rate has the same basis as
  // the bare HMAC's.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenFrame(benchmark::State& state) {
  // One frame is sealed ahead of the loop and opened again and again, so only the opening is
  // timed.
  const auto frame = seal_session_frame(kKey, 1, 3, 9, payload_of(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(open_session_frame(kKey, frame));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The baseline: OpenSSL's HMAC over the header and payload bytes of one frame.
void BM_RawHmac(benchmark::State& state) {
  // The 18 stands for the header: with a 100-byte payload the HMAC runs over 118 bytes.
  const auto bytes = payload_of(18 + static_cast<std::size_t>(state.range(0)));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    HMAC(EVP_sha256(), kKey.data(), 32, bytes.data(), bytes.size(), mac, &length);
    benchmark::DoNotOptimize(mac);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

constexpr std::int64_t kMiB = 1 << 20;

void BM_AeadSeal(benchmark::State& state) {
  const auto plain = payload_of(kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(aead_seal(kKey, kNonce, {}, plain));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kMiB);
}

void BM_AeadOpen(benchmark::State& state) {
  // The key, nonce and empty associated data must match those given to the open, because the tag
  // covers them; otherwise the loop would time a refusal.
  const auto sealed = aead_seal(kKey, kNonce, {}, payload_of(kMiB));
  for (auto _ : state) benchmark::DoNotOptimize(aead_open(kKey, kNonce, {}, sealed));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kMiB);
}

// The baseline: one bare encryption pass with the tag, into a buffer of the same size.
void BM_RawChaCha20Poly1305(benchmark::State& state) {
  const auto plain = payload_of(kMiB);
  for (auto _ : state) {
    // Allocated and zeroed in each iteration, so the baseline also pays for a fresh output buffer.
    // The extra 16 bytes hold the tag.
    std::vector<std::uint8_t> out(plain.size() + 16);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int written = 0;
    EVP_EncryptInit_ex(context, EVP_chacha20_poly1305(), nullptr, kKey.data(), kNonce.data());
    EVP_EncryptUpdate(context, out.data(), &written, plain.data(), static_cast<int>(plain.size()));
    // The update has already written all 1,048,576 bytes, as this is a stream cipher. The final
    // call adds none but completes the tag, which can be fetched only afterwards and lands right
    // behind the ciphertext.
    EVP_EncryptFinal_ex(context, out.data() + written, &written);
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size());
    EVP_CIPHER_CTX_free(context);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kMiB);
}

}  // namespace

// The three frame benchmarks share their sizes, so each seal or open result has an HMAC result to
// be read against.
BENCHMARK(BM_SealFrame)->Arg(100)->Arg(1024)->Arg(8192);
BENCHMARK(BM_OpenFrame)->Arg(100)->Arg(1024)->Arg(8192);
BENCHMARK(BM_RawHmac)->Arg(100)->Arg(1024)->Arg(8192);
BENCHMARK(BM_AeadSeal);
BENCHMARK(BM_AeadOpen);
BENCHMARK(BM_RawChaCha20Poly1305);

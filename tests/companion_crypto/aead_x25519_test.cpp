// Known answers of ChaCha20-Poly1305 (RFC 8439 section 2.8.2 and appendix A.5) and X25519
// (RFC 7748 sections 5.2 and 6.1), and the refusals of both; the piecewise open gives what the
// whole-message one gives.
#include "companion_crypto/aead.hpp"
#include "companion_crypto/x25519.hpp"

#include "hex_bytes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace palisor::companion_crypto {
namespace {

using test_vectors::hex;
using test_vectors::unhex;
using test_vectors::unhex_array;

// Exact published bytes are demanded from sealing, opening and key agreement, and altered or
// degenerate input must be turned down. Inputs arrive as hex through the unhex helpers or as plain
// text through bytes_of. The AEAD tests rest on one layout, the ciphertext followed by a 16-byte
// tag, and their byte offsets are counted from it. The piecewise opener takes its ciphertext
// pieces in order and gives its verdict only when it is finished with the tag. Results are
// dereferenced only after an assertion that they hold a value, and the tests share no state.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(AeadTest, SealsAndOpensTheRfc8439Vectors) {
  struct Case {
    std::string key, nonce, aad;
    std::vector<std::uint8_t> plaintext;
    std::string sealed;
  };
  const std::vector<Case> cases = {
      {"808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f", "070000004041424344454647",
       "50515253c0c1c2c3c4c5c6c7",
       bytes_of("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
                "would be it."),
       "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
       "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586"
       "cec64b6116" "1ae10b594f09e26a7e902ecbd0600691"},
      {"1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0", "000000000102030405060708",
       "f33388860000000000004e91",
       unhex("496e7465726e65742d4472616674732061726520647261667420646f63756d656e74732076616c696420666f722061206d617869"
             "6d756d206f6620736978206d6f6e74687320616e64206d617920626520757064617465642c207265706c616365642c206f72206f"
             "62736f6c65746564206279206f7468657220646f63756d656e747320617420616e792074696d652e20497420697320696e617070"
             "726f70726961746520746f2075736520496e7465726e65742d447261667473206173207265666572656e6365206d617465726961"
             "6c206f7220746f2063697465207468656d206f74686572207468616e206173202fe2809c776f726b20696e2070726f6772657373"
             "2e2fe2809d"),
       "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d26b0bdb7b73c321b"
       "0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c8559797a06ef4f0ef61c18632"
       "4e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b5216cde7a4e99040c5a40433225ee282a1b0a06c523e"
       "af4534d7f83fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a0bb2316053fa76991955ebd63159434ecebb4e466d"
       "ae5a1073a6727627097a1049e617d91d361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b"
       "eead9d67890cbb22392336fea1851f38"},
  };
  for (const Case& c : cases) {
    const auto key = unhex_array<32>(c.key);
    const auto nonce = unhex_array<12>(c.nonce);
    const auto aad = unhex(c.aad);
    // Sealing is deterministic for a given key, nonce and associated data, so the output can be
    // compared byte for byte. The expected string ends with the tag: its last 32 hex digits.
    EXPECT_EQ(hex(aead_seal(key, nonce, aad, c.plaintext)), c.sealed);
    auto opened = aead_open(key, nonce, aad, unhex(c.sealed));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, c.plaintext);
  }
}

// Each attempt differs from a good call in exactly one input, so a refusal can only come from that
// input. All of them give the same text: the caller does not learn whether the key, nonce,
// associated data, ciphertext or tag was at fault.
TEST(AeadTest, RefusesAnyChangeAsAuthenticationFailed) {
  const auto key = unhex_array<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto nonce = unhex_array<12>("0a0b0c0d0e0f101112131415");
  const auto aad = bytes_of("bundle-aad");
  const auto sealed = aead_seal(key, nonce, aad, bytes_of("member"));
  // The positions changed below count on this size: "member" takes bytes 0 to 5 and the tag bytes
  // 6 to 21.
  ASSERT_EQ(sealed.size(), 6u + 16u);

  auto other_aad = aad;
  other_aad.back() ^= 1;
  auto other_nonce = nonce;
  other_nonce[0] ^= 1;
  auto other_key = key;
  other_key[31] ^= 1;
  EXPECT_EQ(aead_open(key, nonce, other_aad, sealed).error(), "authentication failed");
  EXPECT_EQ(aead_open(key, other_nonce, aad, sealed).error(), "authentication failed");
  EXPECT_EQ(aead_open(other_key, nonce, aad, sealed).error(), "authentication failed");
  // These are the first and last bytes of the ciphertext, then the first and last of the tag.
  // Flipping a bit with XOR guarantees a different byte whatever the value was.
  for (std::size_t at : {0u, 5u, 6u, 21u}) {  // ciphertext and tag
    auto changed = sealed;
    changed[at] ^= 0x80;
    EXPECT_EQ(aead_open(key, nonce, aad, changed).error(), "authentication failed") << "byte " << at;
  }
  // Fifteen bytes cannot even hold a tag, so the length has to be checked before the tag is split
  // off; subtracting 16 from an unsigned 15 would wrap round.
  EXPECT_EQ(aead_open(key, nonce, aad, std::span(sealed).first(15)).error(), "authentication failed");
  // Sixteen bytes are long enough to be an empty message, so this one passes as a length and must
  // fail on the tag: its bytes are the 6 of ciphertext and the first 10 of the real tag.
  EXPECT_EQ(aead_open(key, nonce, aad, std::span(sealed).first(16)).error(), "authentication failed");

  // An empty member seals to its tag alone and opens to nothing.
  const auto empty = aead_seal(key, nonce, aad, {});
  // The tag still covers the associated data when there is no plaintext, so an empty member is
  // authenticated too. Opening it must succeed with an empty vector, which is different from the
  // error above.
  ASSERT_EQ(empty.size(), 16u);
  auto opened = aead_open(key, nonce, aad, empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

// Pieces cut inside and across 64-byte ChaCha20 blocks open to the whole open's plaintext, and a
// changed byte anywhere fails the tag.
TEST(AeadTest, PiecewiseOpeningMatchesTheWholeMessage) {
  const auto key = unhex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = unhex_array<12>("070000004041424344454647");
  const auto aad = bytes_of("clip-aad");
  std::vector<std::uint8_t> plain(1000);
  // The factor 31 is odd, so the byte values repeat only every 256 positions and neighbouring
  // 64-byte blocks differ. A piece decrypted with the wrong block's keystream or written to the
  // wrong place therefore shows up in the comparison.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const auto sealed = aead_seal(key, nonce, aad, plain);
  const std::span<const std::uint8_t> body = std::span(sealed).first(plain.size());
  const std::span<const std::uint8_t, kAeadTagBytes> tag(sealed.data() + plain.size(), kAeadTagBytes);
  // Cuts are offsets into the ciphertext, not lengths, and must not decrease because cut - at is
  // unsigned. {63, 64, 65} gives pieces of 63, 1, 1 and 935 bytes, ending just before, on and just
  // after a block boundary; {0, 0, 500} starts with two empty pieces, which must leave the
  // opener's position unchanged.
  for (const std::vector<std::size_t>& cuts : {std::vector<std::size_t>{}, {1}, {63, 64, 65}, {100, 999}, {0, 0, 500}}) {
    std::vector<std::uint8_t> out(plain.size());
    AeadOpener opener(key, nonce, aad);
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
      opener.update(body.subspan(at, cut - at), out.data() + at);
      at = cut;
    }
    // The rest after the last cut; with no cuts this is the whole 1000 bytes in one call.
    opener.update(body.subspan(at), out.data() + at);
    EXPECT_TRUE(opener.finish(tag));
    EXPECT_EQ(out, plain);
  }
  // Byte 640 starts the eleventh block (10 × 64), 999 is the last ciphertext byte, and 1000 and
  // 1015 are the ends of the tag. Only the result of finish reports the change, so output from
  // update must not be relied on before it.
  for (std::size_t at : {0u, 640u, 999u, 1000u, 1015u}) {  // ciphertext and tag
    auto changed = sealed;
    changed[at] ^= 0x01;
    std::vector<std::uint8_t> out(plain.size());
    AeadOpener opener(key, nonce, aad);
    opener.update(std::span(changed).first(plain.size()), out.data());
    EXPECT_FALSE(opener.finish(std::span<const std::uint8_t, kAeadTagBytes>(changed.data() + plain.size(), kAeadTagBytes)))
        << "byte " << at;
  }
}

TEST(X25519Test, MatchesRfc7748) {
  // Section 5.2: scalar times u-coordinate.
  struct Case {
    std::string scalar, u, out;
  };
  for (const Case& c : std::vector<Case>{
           {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
            "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
           {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
            "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
            "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"}}) {
    // The scalars are given unclamped: the first begins with a5 and ends with c4, which X25519
    // turns into a0 and 44 before multiplying. The second u-coordinate ends with 93, whose top bit
    // must be ignored, making it 13. Without either step the outputs would not match.
    const SecretBytes<32> scalar{std::span<const std::uint8_t, 32>(unhex_array<32>(c.scalar))};
    auto shared = x25519_derive(scalar, unhex_array<32>(c.u));
    ASSERT_TRUE(shared);
    EXPECT_EQ(hex(shared->view()), c.out);
  }

  // Section 6.1: both sides' public keys and the one shared secret.
  const auto alice = x25519_from_private(unhex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  const auto bob = x25519_from_private(unhex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(hex(alice.public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bob.public_key), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own private key with the other's public key. One result is checked
  // against the published secret and the other against the first, so an error shared by both sides
  // would still be caught.
  auto alice_shared = x25519_derive(alice.private_key, bob.public_key);
  auto bob_shared = x25519_derive(bob.private_key, alice.public_key);
  ASSERT_TRUE(alice_shared && bob_shared);
  EXPECT_EQ(hex(alice_shared->view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(hex(bob_shared->view()), hex(alice_shared->view()));
}

TEST(X25519Test, RefusesPointsThatGiveTheZeroSecret) {
  const auto ours = x25519_from_private(unhex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  const std::array<std::uint8_t, 32> zero{};
  // A point of order 8.
  const auto low_order = unhex_array<32>("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  EXPECT_EQ(x25519_derive(ours.private_key, zero).error(), X25519Error::ZeroSharedSecret);
  // Clamping makes every scalar a multiple of 8, so a point of order 8 always lands on the neutral
  // element, which encodes as zero bytes. The secret would not depend on our private key at all,
  // hence an error instead of a value.
  EXPECT_EQ(x25519_derive(ours.private_key, low_order).error(), X25519Error::ZeroSharedSecret);
}

TEST(X25519Test, GeneratesFromTheInjectedSource) {
  const auto alice_private = unhex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // The source fills the span it is given and answers whether it could. Supplying the known
  // private key must yield its published public key, which shows the injected bytes are really the
  // ones used.
  auto injected = x25519_generate([&](std::span<std::uint8_t> out) {
    std::copy(alice_private.begin(), alice_private.end(), out.begin());
    return true;
  });
  ASSERT_TRUE(injected);
  EXPECT_EQ(hex(injected->public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // A source that answers false must end the generation with an error, never with a key made from
  // an unfilled buffer.
  EXPECT_EQ(x25519_generate([](std::span<std::uint8_t>) { return false; }).error(), X25519Error::NoRandomness);

  auto first = x25519_generate();
  auto second = x25519_generate();
  ASSERT_TRUE(first && second);
  // Without an argument the keys come from real randomness, so no fixed value can be expected; two
  // equal public keys would mean a repeating source.
  EXPECT_NE(first->public_key, second->public_key);
}

}  // namespace
}  // namespace palisor::companion_crypto

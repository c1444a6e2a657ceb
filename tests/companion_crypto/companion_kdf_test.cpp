// Known answers of the building blocks (RFC 5869, RFC 4231), golden vectors of the companion
// constructions made once with the `openssl kdf` and `openssl mac` programs, and independent
// checks through OpenSSL's one-shot HMAC.
#include "companion_crypto/companion_kdf.hpp"
#include "companion_crypto/primitives.hpp"

#include "hex_bytes.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace palisor::companion_crypto {
namespace {

using test_vectors::hex;
using test_vectors::unhex;
using test_vectors::unhex_array;

// The span only borrows the characters, so the string behind it must outlive each use. Literals
// and named strings do; a temporary std::string would last only to the end of the full expression
// that makes it.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<std::uint8_t> repeated(std::uint8_t byte, std::size_t count) { return std::vector<std::uint8_t>(count, byte); }

// Each byte is one more than the last, and the cast wraps past 0xff to 0x00. The longest run used
// here, 80 bytes from 0xb0, ends exactly at 0xff.
std::vector<std::uint8_t> counting(std::uint8_t first, std::size_t count) {
  std::vector<std::uint8_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

const auto kKey = unhex_array<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// Checks extract and expand separately against the published values, so a failure in the
// pseudorandom key is told apart from one in the output. The second case has inputs longer than
// one 64-byte SHA-256 block, and the third has an empty salt and an empty info.
TEST(CompanionPrimitivesTest, HkdfSha256MatchesRfc5869) {
  struct Case {
    std::vector<std::uint8_t> ikm, salt, info;
    std::string prk, okm;
  };
  const std::vector<Case> cases = {
      {repeated(0x0b, 22), counting(0x00, 13), counting(0xf0, 10),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80),
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b"
       "8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {repeated(0x0b, 22), {}, {}, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, 32> prk{};
    hkdf_sha256_extract(c.salt, c.ikm, prk);
    EXPECT_EQ(hex(prk), c.prk);
    // The output length is an input to the expansion, and two hex digits stand for one byte: 84
    // digits ask for 42 bytes, which is one full 32-byte block and 10 bytes of a second. The
    // middle case asks for 82 bytes and so needs three blocks.
    std::vector<std::uint8_t> okm(c.okm.size() / 2);
    // The info given in two pieces is the same as given whole.
    const std::size_t cut = c.info.size() / 3;
    // The cut falls at a third of the info, so the pieces differ in length: 10 bytes split into 3
    // and 7, 80 into 26 and 54. With an empty info both pieces are empty and must still be
    // accepted.
    hkdf_sha256_expand(prk, std::span(c.info).first(cut), std::span(c.info).subspan(cut), okm);
    EXPECT_EQ(hex(okm), c.okm);
  }
}

TEST(CompanionPrimitivesTest, HmacSha256MatchesRfc4231WholeAndCut) {
  struct Case {
    std::vector<std::uint8_t> key;
    std::string data, mac;
  };
  // Built by count because the input is 50 equal bytes that are not text. The string serves only
  // as a byte container here.
  const std::string data3(50, '\xdd');
  const std::string data4(50, '\xcd');
  const std::vector<Case> cases = {
      {repeated(0x0b, 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {unhex("4a656665"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeated(0xaa, 20), data3, "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {counting(0x01, 25), data4, "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {repeated(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {repeated(0xaa, 131),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    const auto data = text_bytes(c.data);
    std::array<std::uint8_t, 32> mac{};
    // The message always goes in as two halves, "Hi There" as "Hi T" and "here", so a match with
    // the published tag also shows that the boundary between the pieces leaves no trace in the
    // result.
    hmac_sha256(c.key, data.first(data.size() / 2), data.subspan(data.size() / 2), mac);
    EXPECT_EQ(hex(mac), c.mac);
    if (c.key.size() == 32) {
      EXPECT_EQ(hex(session_mac_with_label(std::span<const std::uint8_t, 32>(c.key.data(), 32), "", data)),
                c.mac.substr(0, 32));
    }
  }
  // A 32-byte key for the cut form: RFC 4231 has none, so the expected tag is OpenSSL's one-shot HMAC.
  unsigned char full[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The 8 is the byte count of "Hi There" and has to follow the text if that changes. The next
  // check feeds the same bytes as a label "Hi " and data "There", which shows that the label is
  // simply put in front of the data with no separator or length.
  HMAC(EVP_sha256(), kKey.data(), 32, text_bytes("Hi There").data(), 8, full, &length);
  // OpenSSL writes the full 32-byte HMAC, while the session tag keeps only its first 16 bytes, so
  // the comparison takes that prefix.
  EXPECT_EQ(hex(session_mac_with_label(kKey, "Hi ", text_bytes("There"))), hex(std::span(full, 16)));
}

// Pins the bytes given to the expansion as info: the label, a two-byte big-endian length, then the
// part. An empty part still contributes its length, which is the 0000 at the end of the command
// below. Any change to this layout changes every derived key, so both ends of a connection would
// have to change together.
TEST(CompanionKdfTest, LabelledKeysMatchGoldenVectors) {
  // openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:<key> -kdfopt
  //   salt:tamaracks-ovenbirds-v2 -kdfopt hexinfo:<label hex>0000 HKDF
  auto empty_part = derive_labelled_key(kKey, labels::kCheckout, {});
  // The derivation returns either a key or an error, so success is asserted before the result is
  // dereferenced.
  ASSERT_TRUE(empty_part);
  EXPECT_EQ(hex(empty_part->view()), "b2ad0de46579cf981ab675b80fcaa744d9389c6492967f3490c7c1d913579a98");
  auto token = derive_labelled_key(kKey, labels::kVoiceClip, text_bytes("tok-1"));
  ASSERT_TRUE(token);
  EXPECT_EQ(hex(token->view()), "0ad79abe208cd19b984f17d664313219771ee08f208605da0a47d878185cda35");

  // The same through the split steps: extract once, then the label in front of the suffix.
  const HkdfState state = companion_hkdf_extract(kKey);
  // The split form takes the suffix as it stands, so the caller writes the length itself: 0x00
  // 0x05 for the five bytes of "tok-1". derive_labelled_key adds that prefix on its own, and the
  // two routes must give the same key.
  const std::vector<std::uint8_t> suffix = {0x00, 0x05, 't', 'o', 'k', '-', '1'};
  EXPECT_EQ(hex(expand_labelled_key(state, labels::kVoiceClip, suffix).view()), hex(token->view()));
}

// Covers both sides of the limit set by the two-byte length. The largest part is checked against a
// value computed without the expansion code, and one byte more must give an error instead of a
// wrapped length.
TEST(CompanionKdfTest, PartsUpToTheU16LimitDeriveAndLongerOnesAreRefused) {
  // HKDF-Expand of one block is HMAC(prk, info || 0x01): computed here with the one-shot HMAC.
  const std::vector<std::uint8_t> part(kMaxPartBytes, 0x5a);
  auto derived = derive_labelled_key(kKey, labels::kCheckout, part);
  ASSERT_TRUE(derived);
  const HkdfState state = companion_hkdf_extract(kKey);
  std::string info(labels::kCheckout);
  // The big-endian length of the largest part, 65535. One byte more would need a third length
  // byte, which the format does not have.
  info += "\xff\xff";
  info.append(part.begin(), part.end());
  // HKDF numbers its blocks from 1 and hashes the number after the info. A 32-byte key fills
  // exactly one SHA-256 block, so this single HMAC is the whole expansion.
  info += '\x01';
  unsigned char block[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), state.prk.data(), 32, text_bytes(info).data(), info.size(), block, &length);
  EXPECT_EQ(hex(derived->view()), hex(std::span(block, 32)));

  const std::vector<std::uint8_t> too_long(kMaxPartBytes + 1, 0);
  // The error carries the refused length, 65536, and not merely the fact of a refusal.
  EXPECT_EQ(derive_labelled_key(kKey, labels::kCheckout, too_long).error(), PartTooLong{kMaxPartBytes + 1});
  // The buffer starts with one byte so that a refused append can be seen to leave earlier content
  // as it was, with no half-written length behind it.
  std::vector<std::uint8_t> buffer = {7};
  EXPECT_FALSE(push_length_prefixed(buffer, too_long));
  EXPECT_EQ(buffer, std::vector<std::uint8_t>{7});
  // 0x0102 is 258, a length whose two bytes differ, so the checks below can tell big-endian from
  // little-endian order. The total is 1 byte already there, 2 of length and 258 of content.
  ASSERT_TRUE(push_length_prefixed(buffer, std::vector<std::uint8_t>(0x0102, 9)));
  EXPECT_EQ(buffer.size(), 3u + 0x0102);
  EXPECT_EQ(buffer[1], 0x01);
  EXPECT_EQ(buffer[2], 0x02);
}

// A tag made for one step of the pairing must not pass for another, though key and transcript are
// the same. Only the label differs between the compared tags, so the inequality comes from the
// label alone.
TEST(CompanionKdfTest, LabelsSeparateMacsOfTheSameKeyAndData) {
  const auto transcript = pairing_transcript(kKey, kKey);
  const Mac16 confirm = session_mac_with_label(kKey, labels::kPairConfirm, transcript);
  // openssl mac -digest SHA256 -macopt hexkey:<key> -in <label || transcript> HMAC, first 16 bytes
  EXPECT_EQ(hex(session_mac_with_label(kKey, labels::kPairConfirm,
                                       pairing_transcript(unhex_array<32>("202122232425262728292a2b2c2d2e2f30313233"
                                                                          "3435363738393a3b3c3d3e3f"),
                                                          unhex_array<32>("404142434445464748494a4b4c4d4e4f50515253"
                                                                          "5455565758595a5b5c5d5e5f")))),
            "e71db62390000e5123176d5c65ee2d67");
  // Commit is compared with confirm and then with its acknowledgement. The label for the
  // acknowledgement must differ as well, or a commit tag could be sent back as its own answer.
  EXPECT_NE(confirm, session_mac_with_label(kKey, labels::kPairCommit, transcript));
  EXPECT_NE(session_mac_with_label(kKey, labels::kPairCommit, transcript),
            session_mac_with_label(kKey, labels::kPairCommitAck, transcript));
}

// Fixes the transcript layout first and then everything derived from it, so a failure in the first
// half explains one in the second. The later part changes one input at a time to show which
// outputs depend on it.
TEST(CompanionKdfTest, PairingTranscriptAndDerivationMatchGoldenVectors) {
  const auto desktop = unhex_array<32>("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
  const auto phone = unhex_array<32>("404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f");
  const auto shared = unhex_array<32>("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  const auto transcript = pairing_transcript(desktop, phone);
  // 78 bytes are the 10-byte prefix and two keys of 32 bytes, each behind a two-byte length: 10 +
  // 2 + 32 + 2 + 32.
  ASSERT_EQ(transcript.size(), 78u);
  // The desktop key comes before the phone key. The order is part of the format, because swapped
  // keys give other bytes and with them another id, key and code.
  EXPECT_EQ(hex(transcript), "706c2d706169722d7632" "0020" + hex(desktop) + "0020" + hex(phone));

  const PairingDerivation derived = companion_sas_derivation(shared, transcript);
  EXPECT_EQ(derived.pairing_id, "e4ea7364d07fe1e46259c6cdefe2f83622dd479f452f5e071cd35b7e0b8a0eef");
  EXPECT_EQ(hex(derived.k_pair.view()), "4d86747dcb315945eae298d4157b9e3cb0cac7ed75fb72a4702acbd4b5c5c53f");
  // Read as a big-endian number these bytes are 3176421929, and the code is its last six decimal
  // digits.
  EXPECT_EQ(derived.code, "421929");  // the expanded bytes bd 54 5a 29

  // One changed byte of a public key or of the shared secret changes what it feeds.
  auto other_phone = phone;
  // Flips the lowest bit of the last key byte, which is also the last byte of the transcript. A
  // derivation that stopped short of the end would miss it.
  other_phone[31] ^= 0x01;
  const auto other_transcript = pairing_transcript(desktop, other_phone);
  const PairingDerivation moved = companion_sas_derivation(shared, other_transcript);
  EXPECT_NE(moved.pairing_id, derived.pairing_id);
  EXPECT_NE(moved.code, derived.code);
  EXPECT_NE(hex(moved.k_pair.view()), hex(derived.k_pair.view()));
  auto other_shared = shared;
  other_shared[0] ^= 0x80;
  const PairingDerivation rekeyed = companion_sas_derivation(other_shared, transcript);
  // The pairing id stays the same under another shared secret, while the code and the pair key
  // move. It therefore identifies the transcript and says nothing about whether both sides hold
  // the same secret.
  EXPECT_EQ(rekeyed.pairing_id, derived.pairing_id);
  EXPECT_NE(rekeyed.code, derived.code);
  EXPECT_NE(hex(rekeyed.k_pair.view()), hex(derived.k_pair.view()));
}

// The code is the four bytes as a big-endian number modulo 1,000,000, padded to six digits: 0x1069
// is 4201 and becomes "004201", and 0xffffffff is 4294967295 and becomes "967295". Without the
// padding the two devices could show codes of different widths.
TEST(CompanionKdfTest, ComparisonCodesKeepLeadingZeros) {
  struct Case {
    std::array<std::uint8_t, 4> bytes;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{{{0x00, 0x00, 0x10, 0x69}, "004201"},
                                         {{0x00, 0x00, 0x00, 0x00}, "000000"},
                                         {{0x00, 0x0f, 0x42, 0x40}, "000000"},  // exactly 1,000,000
                                         {{0xff, 0xff, 0xff, 0xff}, "967295"}}) {
    EXPECT_EQ(comparison_code(c.bytes), c.code);
  }
}

TEST(CompanionKdfTest, SealedFramesMatchTheGoldenVectorAndOpen) {
  const std::string payload = "{\"a\":1}";
  // The expected text is split where the frame is: an 18-byte header of version 02, plane 01,
  // epoch 7 and sequence 9, then the 16-byte tag, then the payload. The two numbers are big-endian
  // and eight bytes each.
  const auto sealed = seal_session_frame(kKey, 1, 7, 9, text_bytes(payload));
  // openssl mac -digest SHA256 -macopt hexkey:<key> -in <header || payload> HMAC, first 16 bytes
  EXPECT_EQ(hex(sealed),
            "020100000000000000070000000000000009" "0f561ea92cc30d227a6041ee09cd6a22" "7b2261223a317d");
  EXPECT_EQ(sealed.capacity(), sealed.size());  // built in one buffer of 34 + n

  const auto empty = seal_session_frame(kKey, 2, 0, 0, {});
  // An empty payload leaves the header and tag, 18 + 16 bytes. That is the shortest frame that
  // opens, and one byte less is refused for its length.
  ASSERT_EQ(empty.size(), 34u);
  auto opened = open_session_frame(kKey, empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->payload.empty());
  EXPECT_EQ(open_session_frame(kKey, std::span(empty).first(33)).error(), FrameError::TooShort);

  // A version-1 frame with a tag that matches its bytes is still refused for its version.
  auto old_version = sealed;
  old_version[0] = 1;
  // The tag covers the header and the payload but not its own bytes 18 to 33, so it is recomputed
  // over the two ranges around it and written back between them. With a matching tag, the version
  // is the only reason left to refuse the frame.
  const FrameTag retagged = session_frame_mac(kKey, std::span(old_version).first(18), std::span(old_version).subspan(34));
  std::copy(retagged.begin(), retagged.end(), old_version.begin() + 18);
  EXPECT_EQ(open_session_frame(kKey, old_version).error(), FrameError::BadVersion);

  // Every single-bit flip after the version byte is a MAC failure.
  for (std::size_t bit = 8; bit < sealed.size() * 8; ++bit) {
    auto flipped = sealed;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    ASSERT_EQ(open_session_frame(kKey, flipped).error(), FrameError::BadMac) << "bit " << bit;
  }
}

// Moving a key must clear its source, and zeroizing must clear both keys it is given. The first
// key is checked after the move and the other two after the explicit wipe, by reading their bytes
// back as 64 zero digits.
TEST(CompanionKdfTest, SecretsAreWipedWhenMovedAndZeroized) {
  Key32 first{std::span<const std::uint8_t, 32>(kKey)};
  Key32 second{std::span<const std::uint8_t, 32>(kKey)};
  Key32 moved = std::move(first);
  EXPECT_EQ(hex(moved.view()), hex(kKey));
  EXPECT_EQ(hex(first.view()), std::string(64, '0'));  // NOLINT(bugprone-use-after-move): the source is wiped
  zeroize_session_keys(moved, second);
  EXPECT_EQ(hex(moved.view()), std::string(64, '0'));
  EXPECT_EQ(hex(second.view()), std::string(64, '0'));
  // A copy would be one more place holding the secret that the wipe of the original does not
  // reach, so the type must stay move-only. This fails at compile time if a copy operation is
  // added.
  static_assert(!std::is_copy_constructible_v<Key32> && !std::is_copy_assignable_v<Key32>);
}

}  // namespace
}  // namespace palisor::companion_crypto

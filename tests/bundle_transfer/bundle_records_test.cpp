// Envelopes are sealed here with OpenSSL's one-shot HMAC, apart from the code under test.
#include "bundle_transfer/bundle_records.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <string>

namespace palisor::bundle_transfer {
namespace {

using Key = std::array<std::uint8_t, 32>;

// Seeds give keys that differ in each byte: key_of(1) runs from 3 to 34 and key_of(2) from 6 to
// 37. The cast wraps past 255, so a large seed still fills the array.
Key key_of(std::uint8_t seed) {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 3 + i);
  return key;
}

// Writes 64 lower-case hex digits, high half of each byte first. The case matters, because the
// check compares the digest as text: the same digest in upper case is refused further down.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned char byte : digest) {
    constexpr char kHex[] = "0123456789abcdef";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

// Builds one envelope as an 18-byte header (version 2, plane, epoch, sequence number), a 16-byte
// MAC and the payload. The defaults are the plane and sequence number that the check accepts, so a
// test can pass others and still have a correct MAC.
std::string seal(const Key& key, std::string_view payload, std::uint64_t seq = 0, std::uint8_t plane = 2) {
  std::string out{'\x02', static_cast<char>(plane)};
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back('\0');  // epoch 0
  // Most significant byte first: the cast keeps the low eight bits of each shifted value, so seq 1
  // becomes seven zero bytes and then 01.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(seq >> shift));
  // The MAC covers header and payload as if they were adjacent, so this copy has to be taken
  // before the MAC goes in between them.
  const std::string signed_bytes = out + std::string(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signed_bytes.data()), signed_bytes.size(), mac, &mac_length);
  // Only the first 16 of the 32 MAC bytes are kept. With the 18 header bytes this makes an
  // envelope 34 bytes longer than its payload, a figure the size test below relies on.
  out.append(reinterpret_cast<const char*>(mac), 16);
  out += payload;
  return out;
}

constexpr std::string_view kToken = "tok-1";
constexpr std::string_view kManifest =
    R"({"v":1,"token":"tok-1","members":[{"id":"journal.jsonl","kind":"journal","size":12,"sha256":"ab"}]})";

// The parts are pasted in without JSON escaping, so a token must not hold quotes or backslashes.
// Hashing the manifest here ties the payload to its exact bytes.
std::string payload_for(std::string_view manifest, std::string_view token = kToken, int v = 2) {
  return "{\"v\":" + std::to_string(v) + ",\"token\":\"" + std::string(token) + "\",\"manifest_sha256\":\"" +
         sha256_hex(manifest) + "\",\"sealed_at\":1700000000000}";
}

TEST(BundleManifestTest, ReadsObjectsAndExactArraysSkippingUnknownKeys) {
  const BundleManifest empty{1, "tok", {}};
  EXPECT_EQ(parse_bundle_manifest(R"({"v":1,"token":"tok","members":[]})"), empty);
  EXPECT_EQ(parse_bundle_manifest(R"( {"extra":{"x":[1,null]},"members":[],"token":"tok","v":1} )"), empty);
  EXPECT_EQ(parse_bundle_manifest(R"([1,"tok",[]])"), empty);

  auto read = parse_bundle_manifest(kManifest);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->members, (std::vector<BundleMember>{{"journal.jsonl", "journal", 12, "ab"}}));
  // The size is 2^64 - 1, the largest unsigned 64-bit value; a reader that went through a double
  // would not return it exactly.
  auto as_array = parse_bundle_manifest(R"({"v":1,"token":"t","members":[["clips/1.aac","clip",18446744073709551615,"cd"]]})");
  ASSERT_TRUE(as_array) << as_array.error();
  EXPECT_EQ(as_array->members.front().size, 18446744073709551615u);
}

TEST(BundleManifestTest, ReaderErrorsNameTheFaultAndItsPosition) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"v":1,"token":"t"})", "missing field `members` at line 1 column 1"},
      {"{\"v\":1,\n \"token\":\"t\",\"token\":\"u\",\"members\":[]}", "duplicate field `token` at line 2 column 14"},
      {R"(["1","t",[]])", "invalid type: string, expected u8 at line 1 column 2"},
      {R"([1,"t"])", "invalid length 2, expected struct BundleManifest with 3 elements at line 1 column 1"},
      {R"("manifest")", "invalid type: string, expected struct BundleManifest at line 1 column 1"},
      {R"({"v":256,"token":"t","members":[]})", "invalid value: integer `256`, expected u8 at line 1 column 6"},
      {R"({"v":1,"token":"t","members":{}})", "invalid type: map, expected a sequence at line 1 column 30"},
      {R"({"v":1,"token":"t","members":[{"id":"a","kind":"k","size":-1,"sha256":"s"}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 59"},
      {R"({"v":1,"token":"t","members":[{"id":"a","kind":"k","size":1.5,"sha256":"s"}]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 59"},
      {R"({"v":1,"token":"t","members":[["a","k",1]]})",
       "invalid length 3, expected struct BundleMember with 4 elements at line 1 column 31"},
  };
  for (const auto& [text, error] : cases) {
    auto read = parse_bundle_manifest(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), error) << text;
  }
  EXPECT_FALSE(parse_bundle_manifest(R"({"v":1,"token":"t","members":[]} x)"));
}

TEST(BundleManifestTest, RefusesAManifestOverOneMebibyteBeforeReading) {
  std::string big = R"({"v":1,"token":"t","members":[],"pad":")";
  // The 2 taken off leaves room for the closing quote and brace, so the text comes to exactly the
  // limit.
  big += std::string(kMaxManifestBytes - big.size() - 2, 'a') + "\"}";
  ASSERT_EQ(big.size(), kMaxManifestBytes);
  EXPECT_TRUE(parse_bundle_manifest(big));
  big.insert(1, " ");
  EXPECT_EQ(parse_bundle_manifest(big).error(), "manifest.json is larger than 1048576 bytes");
}

TEST(BundleEnvelopeTest, AcceptsTheSealedPayloadOfTheManifest) {
  const Key key = key_of(1);
  auto checked = check_bundle_envelope(key, kToken, kManifest, seal(key, payload_for(kManifest)));
  ASSERT_TRUE(checked) << checked.error().display();
  EXPECT_EQ(checked->token, kToken);
  EXPECT_EQ(checked->sealed_at, 1700000000000u);
  // The payload may be an array of its four fields.
  const std::string as_array = "[2,\"tok-1\",\"" + sha256_hex(kManifest) + "\",5]";
  EXPECT_TRUE(check_bundle_envelope(key, kToken, kManifest, seal(key, as_array)));
}

TEST(BundleEnvelopeTest, RefusesInTheOrderOfTheChecks) {
  const Key key = key_of(1);
  using Kind = BundleEnvelopeError::Kind;
  std::string digest_upper = sha256_hex(kManifest);
  for (char& c : digest_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upper_payload = payload_for(kManifest);
  // The payload is sealed only after this change, so its MAC is correct and the digest comparison
  // is what refuses it.
  upper_payload.replace(upper_payload.find(sha256_hex(kManifest)), 64, digest_upper);

  const std::string spaced_manifest = std::string(kManifest) + " ";
  // The row with first byte 3 changes the frame after it was sealed, so its MAC is wrong too; the
  // answer BadVersion shows that the version is checked before the MAC. The row of 33 bytes is one
  // short of header and MAC without a payload.
  const struct {
    std::string name;
    std::string manifest;
    std::string envelope;
    BundleEnvelopeError error;
  } cases[] = {
      {"seq 1", std::string(kManifest), seal(key, payload_for(kManifest), 1), {Kind::Open, "WrongSeq"}},
      {"plane 1", std::string(kManifest), seal(key, payload_for(kManifest), 0, 1), {Kind::Open, "WrongPlane"}},
      {"another token's key", std::string(kManifest), seal(key_of(2), payload_for(kManifest)), {Kind::Open, "Frame(BadMac)"}},
      {"33 bytes", std::string(kManifest), seal(key, "").substr(0, 33), {Kind::Open, "Frame(TooShort)"}},
      {"first byte 3", std::string(kManifest), [&] {
         std::string frame = seal(key, payload_for(kManifest));
         frame[0] = 3;
         return frame;
       }(), {Kind::Open, "Frame(BadVersion)"}},
      {"v 1", std::string(kManifest), seal(key, payload_for(kManifest, kToken, 1)), {Kind::Malformed, "unsupported v 1"}},
      {"not JSON", std::string(kManifest), seal(key, R"({"v":2,"token":"tok-1","sealed_at":1})"),
       {Kind::Malformed, "missing field `manifest_sha256` at line 1 column 1"}},
      {"other token", std::string(kManifest), seal(key, payload_for(kManifest, "tok-2")), {Kind::TokenMismatch, {}}},
      {"digest in upper case", std::string(kManifest), seal(key, upper_payload), {Kind::ManifestShaMismatch, {}}},
      {"space appended", spaced_manifest, seal(key, payload_for(kManifest)), {Kind::ManifestShaMismatch, {}}},
  };
  for (const auto& c : cases) {
    auto checked = check_bundle_envelope(key, kToken, c.manifest, c.envelope);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error(), c.error) << c.name;
  }
  // The spaced manifest still reads.
  EXPECT_TRUE(parse_bundle_manifest(spaced_manifest));
  // Open and Malformed errors show their detail behind the prefix, while the other kinds have a
  // fixed sentence.
  EXPECT_EQ(BundleEnvelopeError({Kind::Open, "Frame(BadMac)"}).display(), "envelope_invalid: Frame(BadMac)");
  EXPECT_EQ(BundleEnvelopeError({Kind::Malformed, "unsupported v 1"}).display(),
            "envelope_invalid: malformed payload: unsupported v 1");
  EXPECT_EQ(BundleEnvelopeError({Kind::ManifestShaMismatch, {}}).display(),
            "envelope_invalid: manifest sha256 does not match sealed payload");
  EXPECT_EQ(BundleEnvelopeError({Kind::TokenMismatch, {}}).display(),
            "envelope_invalid: payload token does not match checkout token");
  EXPECT_EQ(BundleEnvelopeError({Kind::Missing, {}}).display(), "envelope_invalid: missing envelope.json");
}

TEST(BundleEnvelopeTest, RefusesAnEnvelopeOver64KiBBeforeOpeningIt) {
  const Key key = key_of(1);
  const std::string payload = payload_for(kManifest);
  std::string padded = payload;
  // The 34 bytes are header and MAC, so the sealed envelope comes to exactly the limit. The spaces
  // go in after the opening brace, where JSON allows them.
  padded.insert(1, std::string(kMaxEnvelopeBytes - 34 - payload.size(), ' '));
  ASSERT_TRUE(check_bundle_envelope(key, kToken, kManifest, seal(key, padded)));
  // One more space, sealed again with a correct MAC, leaves the size as the only reason to refuse.
  padded.insert(1, " ");
  EXPECT_EQ(check_bundle_envelope(key, kToken, kManifest, seal(key, padded)).error(),
            (BundleEnvelopeError{BundleEnvelopeError::Kind::Open, "envelope.json is larger than 65536 bytes"}));
}

}  // namespace
}  // namespace palisor::bundle_transfer

// minisign verification against keys and signatures made by Debian's minisign: both signature
// forms verify; a changed byte, another key, an edited trusted comment and malformed keys and
// signature files are refused with their reason.
#include "updater/minisign.hpp"

#include "core/base64.hpp"
#include "update_fixtures.hpp"

#include <gtest/gtest.h>

namespace palisor::updater {
namespace {

// Built on the first call and then shared, so the tests here sign with one key, and a separate
// MinisignKey stands for a stranger's.
const testing::MinisignKey& key() {
  static const testing::MinisignKey k;
  return k;
}

std::string first_line_changed(std::string signature, std::size_t line, const std::string& replacement) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < signature.size()) {
    const auto end = signature.find('\n', start);
    // For a last line without a line feed, end is npos, and the huge count is cut to the rest of
    // the string.
    lines.push_back(signature.substr(start, end - start));
    start = end == std::string::npos ? signature.size() : end + 1;
  }
  lines.at(line) = replacement;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(MinisignTest, BothFormsVerifyAndEveryChangeIsRefused) {
  const auto public_key = parse_public_key_setting(key().setting());
  ASSERT_TRUE(public_key) << public_key.error();
  const testing::MinisignKey other;
  // 70018 bytes, so the byte changed below, at 12345, lies among the x's and becomes a y.
  const std::string message = "the package bytes\n" + std::string(70000, 'x');
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string file = key().sign(message, "palisor-update 1.2.0 linux-x86_64", legacy);
    const auto signature = parse_signature_file(file);
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(signature->prehashed, !legacy);
    EXPECT_EQ(signature->trusted_comment, "palisor-update 1.2.0 linux-x86_64");
    EXPECT_TRUE(verify_signature(*public_key, *signature, message));

    std::string tampered = message;
    tampered[12345] ^= 1;
    EXPECT_EQ(verify_signature(*public_key, *signature, tampered).error(), "the signature does not match the package");
    EXPECT_EQ(verify_signature(*public_key, *signature, message + "x").error(), "the signature does not match the package");

    // Correctly signed, but by the other key: the answer must name the key and not the package.
    const auto foreign = parse_signature_file(other.sign(message, "palisor-update 1.2.0 linux-x86_64", legacy));
    ASSERT_TRUE(foreign);
    EXPECT_EQ(verify_signature(*public_key, *foreign, message).error(), "signed with another key");

    auto edited = *signature;
    // The global signature covers the trusted comment, so the edit fails although the package's
    // own signature still matches.
    edited.trusted_comment = "palisor-update 9.9.9 linux-x86_64";
    EXPECT_EQ(verify_signature(*public_key, edited, message).error(), "the trusted comment does not match its signature");
    // The same edit in the file, as a server would serve it.
    const auto edited_file = parse_signature_file(first_line_changed(file, 2, "trusted comment: palisor-update 9.9.9 linux-x86_64"));
    ASSERT_TRUE(edited_file);
    EXPECT_FALSE(verify_signature(*public_key, *edited_file, message));
  }
}

TEST(MinisignTest, MalformedKeysAndSignatureFilesAreRefused) {
  // The setting is the Base64 of the whole public key file, so decoding gives its comment line and
  // its key line.
  const std::string pub_file = [] {
    auto bytes = base64::decode(key().setting());
    return std::string(bytes->begin(), bytes->end());
  }();
  // The key line is 42 bytes in Base64: 2 of algorithm, 8 of key id and 32 of key, so 42 / 3 * 4 =
  // 56 characters.
  const std::string key_line = pub_file.substr(pub_file.find('\n') + 1, 56);
  EXPECT_TRUE(parse_public_key_line(key_line));
  EXPECT_EQ(key().setting().size(), 152u);
  struct KeyCase {
    std::string name;
    std::string setting;
  };
  // The key line alone is valid Base64, but it decodes to the raw key instead of a file of two
  // lines.
  const std::vector<KeyCase> keys = {
      {"empty", ""},
      {"not Base64", "not a key!"},
      {"the key line alone", key_line},
      {"one line", base64::encode("untrusted comment: x\n")},
      {"no comment first", base64::encode(key_line + "\n" + key_line + "\n")},
      {"a signature line for a key", base64::encode("untrusted comment: x\nRUSbh/w0UO2Acb7bhzWl/Al6MVw4Y+qRkfI9M9tLoXmoyduiR52QCzw1SdcYPJhGYluNWvcOhYLpkfdprMtCPZqzCY8JUK/rUwU=\n")},
  };
  for (const auto& c : keys) EXPECT_FALSE(parse_public_key_setting(c.setting)) << c.name;

  const std::string good = key().sign("m", "t");
  ASSERT_TRUE(parse_signature_file(good));
  const std::string unterminated = good.substr(0, good.size() - 1);
  EXPECT_TRUE(parse_signature_file(unterminated)) << "the last line feed is optional";
  struct SigCase {
    std::string name;
    std::string text;
  };
  // Each text spoils one thing in a good file. A signature decodes to 74 bytes (2 + 8 + 64), so 73
  // is one short, while the unknown algorithm has the full length and fails on its first two bytes
  // alone. The global signature is 64 bytes, so 63 is again one short.
  const std::vector<SigCase> signatures = {
      {"three lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1)},
      {"no untrusted comment", first_line_changed(good, 0, "comment: x")},
      {"no trusted comment", first_line_changed(good, 2, "comment: t")},
      {"signature not Base64", first_line_changed(good, 1, "!!!!")},
      {"signature too short", first_line_changed(good, 1, base64::encode(std::string(73, 'E')))},
      {"unknown algorithm", first_line_changed(good, 1, base64::encode("Xx" + std::string(72, 'a')))},
      {"global signature too short", first_line_changed(good, 3, base64::encode(std::string(63, 'a')))},
  };
  for (const auto& c : signatures) EXPECT_FALSE(parse_signature_file(c.text)) << c.name;
}

}  // namespace
}  // namespace palisor::updater

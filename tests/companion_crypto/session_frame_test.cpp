// Frames are made here with OpenSSL's one-shot HMAC, apart from the code under test.
#include "companion_crypto/session_frame.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace palisor::companion_crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Neighbouring seeds give keys that differ in every byte, so key_of(1) and key_of(2) stand for two
// unrelated keys while failures stay repeatable.
std::array<std::uint8_t, 32> key_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

void put_big_endian(Bytes& out, std::uint64_t value) {
  // The shift is signed so that the loop can end: after 0 it becomes -8. The highest byte goes
  // first, so 3 is written as seven zero bytes and then 03.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A frame with a tag computed by OpenSSL's HMAC over the header and payload.
Bytes frame(const std::array<std::uint8_t, 32>& key, std::uint8_t plane, std::uint64_t epoch, std::uint64_t seq,
            std::string_view payload, std::uint8_t version = 2) {
  // The braces make a vector of these two bytes. Parentheses would mean a count and a fill value.
  Bytes out{version, plane};
  put_big_endian(out, epoch);
  put_big_endian(out, seq);
  // Copied before the tag is added, because the tag covers the header and payload only and sits
  // between them in the finished frame.
  Bytes signed_bytes = out;
  signed_bytes.insert(signed_bytes.end(), payload.begin(), payload.end());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), signed_bytes.data(), signed_bytes.size(), mac, &mac_length);
  out.insert(out.end(), mac, mac + 16);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(SessionFrameTest, TheTagIsTheFirstHalfOfHmacSha256OverHeaderAndPayload) {
  const auto key = key_of(7);
  const Bytes made = frame(key, 1, 3, 9, "{\"a\":1}");
  const FrameTag tag = session_frame_mac(key, std::span(made).first(18), std::span(made).subspan(34));
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), made.begin() + 18));
}

TEST(SessionFrameTest, OpensAFrameWithItsNumbersAndPayload) {
  const auto key = key_of(1);
  // The epoch has a different value in each byte, so a swapped or dropped byte shows. The sequence
  // needs all 64 bits and would not survive a narrower or signed reading.
  auto opened = open_session_frame(key, frame(key, 3, 0x0102030405060708, 0xFFFFFFFFFFFFFFFE, "clip"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->plane, 3);
  EXPECT_EQ(opened->epoch, 0x0102030405060708u);
  EXPECT_EQ(opened->seq, 0xFFFFFFFFFFFFFFFEu);
  EXPECT_EQ(std::string(opened->payload.begin(), opened->payload.end()), "clip");

  auto empty = open_session_frame(key, frame(key, 1, 0, 0, ""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload.empty());
}

TEST(SessionFrameTest, RefusesShortFramesOtherVersionsAndChangedBytes) {
  const auto key = key_of(1);
  const Bytes good = frame(key, 1, 5, 6, "xyz");
  // These are 33 bytes of value 2, so the version byte is right and only the length can be the
  // reason.
  EXPECT_EQ(open_session_frame(key, Bytes(33, 2)).error(), FrameError::TooShort);
  EXPECT_EQ(open_session_frame(key, std::span(good).first(33)).error(), FrameError::TooShort);
  // The version is looked at before the tag, even when the tag matches.
  EXPECT_EQ(open_session_frame(key, frame(key, 1, 5, 6, "xyz", 3)).error(), FrameError::BadVersion);
  // The offsets are the edges of each field: plane at 1, epoch 2 to 9, sequence 10 to 17, tag 18
  // to 33, and payload 34 to 36. Byte 0 is absent because a changed version gives another error.
  for (std::size_t at : {1u, 2u, 9u, 10u, 17u, 18u, 33u, 34u, 36u}) {
    Bytes changed = good;
    changed[at] ^= 0x01;
    EXPECT_EQ(open_session_frame(key, changed).error(), FrameError::BadMac) << "byte " << at;
  }
  EXPECT_EQ(open_session_frame(key_of(2), good).error(), FrameError::BadMac);
}

// When several numbers are wrong, the error names the first in the order plane, epoch, sequence.
// The first refused frame has all three wrong and reports the plane; the next has the right plane
// and reports the epoch.
TEST(SessionFrameTest, ChecksPlaneThenEpochThenExactSequence) {
  const auto key = key_of(4);
  using Kind = EnvelopeError::Kind;
  EXPECT_TRUE(open_and_check_envelope(key, 2, 0, frame(key, 2, 0, 0, "{}")));
  EXPECT_EQ(open_and_check_envelope(key, 2, 0, frame(key, 1, 1, 1, "{}")).error().kind, Kind::WrongPlane);
  EXPECT_EQ(open_and_check_envelope(key, 2, 0, frame(key, 2, 1, 1, "{}")).error().kind, Kind::WrongEpoch);
  EXPECT_EQ(open_and_check_envelope(key, 2, 0, frame(key, 2, 0, 1, "{}")).error().kind, Kind::WrongSeq);
  // The sequence must equal the expected one: 5 is refused where 4 is due, so a gap is not skipped
  // over.
  EXPECT_EQ(open_and_check_envelope(key, 3, 4, frame(key, 3, 0, 5, "{}")).error().kind, Kind::WrongSeq);

  // The numbers in this frame are the expected ones, so the failure comes from the key alone.
  // Errors from opening the frame are wrapped in the Frame kind and keep their own reason.
  const auto bad_mac = open_and_check_envelope(key_of(5), 2, 0, frame(key, 2, 0, 0, "{}"));
  EXPECT_EQ(bad_mac.error(), (EnvelopeError{Kind::Frame, FrameError::BadMac}));
  EXPECT_EQ(bad_mac.error().debug_text(), "Frame(BadMac)");
  EXPECT_EQ((EnvelopeError{Kind::Frame, FrameError::TooShort}).debug_text(), "Frame(TooShort)");
  EXPECT_EQ((EnvelopeError{Kind::WrongSeq}).debug_text(), "WrongSeq");
}

}  // namespace
}  // namespace palisor::companion_crypto

// The data-plane formats: the l2cap_mode checks and the bundle chunk frame, the framing of writes
// to the phone, PLDP frame decoding and the DataControl replies. Golden bytes and exact texts.
#include "link/bundle_frames.hpp"
#include "link/pldp.hpp"
#include "link/write_framing.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palisor::ble_helper::link {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fixes the byte layouts and error texts of the link layer in both directions. For incoming data,
// small builders make frames and the cases spoil them in one way or another, which also shows the
// order in which the decoders check; for outgoing data the bytes are compared with literals. The
// two frame formats differ in byte order: the bundle chunk header is big-endian, the PLDP header
// little-endian. The functions are called directly, and no state passes from one test to the next.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string hex(const Bytes& bytes) { return fmt::format("{:02x}", fmt::join(bytes, " ")); }

TEST(L2capMode, ChecksModeTokenAndMemberInOrder) {
  const std::string t64(64, 'a');
  struct Case {
    std::string mode;
    std::optional<std::string> token, member;
    std::string expected;  // "audio", "bundle" or the error text
  };
  // The token rows walk the edges of the grammar: 7 characters fail and 8 pass, 64 pass and 65
  // fail; a lower-case letter or a digit may come first, while _ and - are accepted further in but
  // not at the start. Audio ignores the other two values, so its short token and unknown member do
  // not matter.
  const Case cases[] = {
      {"audio", "abc", "nonsense", "audio"},
      {"Audio", std::nullopt, std::nullopt, R"(unknown l2cap_mode "Audio")"},
      {"BUNDLE", "tok12345", "manifest.json", R"(unknown l2cap_mode "BUNDLE")"},
      {"bund\tle", std::nullopt, std::nullopt, R"(unknown l2cap_mode "bund\tle")"},
      {"bundle", std::nullopt, "manifest.json", "l2cap_mode bundle requires a non-empty token"},
      {"bundle", "", "manifest.json", "l2cap_mode bundle requires a non-empty token"},
      {"bundle", "abcdefg", "manifest.json", R"(l2cap_mode bundle token "abcdefg" failed grammar validation)"},
      {"bundle", "abcdefgh", "manifest.json", "bundle"},
      {"bundle", "12345678", "manifest.json", "bundle"},
      {"bundle", t64, "manifest.json", "bundle"},
      {"bundle", t64 + "a", "manifest.json", "l2cap_mode bundle token \"" + t64 + "a\" failed grammar validation"},
      {"bundle", "_bcdefgh", "manifest.json", R"(l2cap_mode bundle token "_bcdefgh" failed grammar validation)"},
      {"bundle", "-bcdefgh", "manifest.json", R"(l2cap_mode bundle token "-bcdefgh" failed grammar validation)"},
      {"bundle", "abcdEfgh", "manifest.json", R"(l2cap_mode bundle token "abcdEfgh" failed grammar validation)"},
      {"bundle", "abc.efgh", "manifest.json", R"(l2cap_mode bundle token "abc.efgh" failed grammar validation)"},
      {"bundle", "abc efgh", "manifest.json", R"(l2cap_mode bundle token "abc efgh" failed grammar validation)"},
      {"bundle", "a_c-efgh", "journal.jsonl", "bundle"},
      // The token is checked before the member.
      {"bundle", "bad", std::nullopt, R"(l2cap_mode bundle token "bad" failed grammar validation)"},
      {"bundle", "tok12345", std::nullopt, "l2cap_mode bundle requires a non-empty member_id"},
      {"bundle", "tok12345", "", "l2cap_mode bundle requires a non-empty member_id"},
      {"bundle", "tok12345", "Manifest.json", R"(l2cap_mode bundle member_id "Manifest.json" failed grammar validation)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.token.value_or("-") + " " + c.member.value_or("-"));
    auto result = validate_l2cap_mode(c.mode, c.token, c.member);
    using Result = std::expected<engine::TransferExpectation, std::string>;
    if (c.expected == "audio") {
      EXPECT_EQ(result, Result(engine::TransferExpectation{}));
    } else if (c.expected == "bundle") {
      EXPECT_EQ(result, Result(engine::BundleExpectation{*c.token, *c.member}));
    } else {
      EXPECT_EQ(result, Result(std::unexpected(c.expected)));
    }
  }
}

// The quoted value of a refused l2cap_mode: the six backslash escapes, and \u{…} with the code
// point of every other control or non-printable character; printable text stays as it is.
TEST(L2capMode, QuotesEveryControlOrNonPrintableCharacter) {
  // Three rows depend on C++ literal rules: the one with a NUL passes its length of 6, as the
  // string would otherwise end before the NUL, and two literals are split before b because the hex
  // escape would take b as another digit. The combining accent after e stays as it is, and a byte
  // that is not UTF-8 comes out as U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {"plain 'quote' é 日本 \xf0\x9f\x98\x80 e\xcc\x81", "\"plain 'quote' é 日本 \xf0\x9f\x98\x80 e\xcc\x81\""},
      {std::string("\"\\\t\r\n\0", 6), R"("\"\\\t\r\n\0")"},
      {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
      {"a\xc2\x85" "b", R"("a\u{85}b")"},            // NEXT LINE, a C1 control
      {"\xc2\xa0\xe3\x80\x80", R"("\u{a0}\u{3000}")"},  // spaces other than U+0020
      {"\xc2\xad\xe2\x80\x8b\xe2\x80\x8e\xef\xbb\xbf", R"("\u{ad}\u{200b}\u{200e}\u{feff}")"},  // format characters
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u{2028}\u{2029}")"},  // line and paragraph separators
      {"\xee\x80\x80\xcd\xb8\xef\xbf\xbf", R"("\u{e000}\u{378}\u{ffff}")"},  // private use, unassigned
      {"a\xff" "b", R"("a\u{fffd}b")"},  // not UTF-8: never copied
  };
  for (const auto& [mode, quoted] : cases) {
    EXPECT_EQ(validate_l2cap_mode(mode, std::nullopt, std::nullopt), std::unexpected("unknown l2cap_mode " + quoted)) << quoted;
  }
  EXPECT_EQ(validate_l2cap_mode("bundle", "tok\xe2\x80\xa8" "12345", std::nullopt),
            std::unexpected(std::string(R"(l2cap_mode bundle token "tok\u{2028}12345" failed grammar validation)")));
  // The token passes here, so the check goes on to the member; its trailing U+0085 fails the
  // grammar and is shown escaped.
  EXPECT_EQ(validate_l2cap_mode("bundle", "tok12345", "clips/1.aac\xc2\x85"),
            std::unexpected(std::string(R"(l2cap_mode bundle member_id "clips/1.aac\u{85}" failed grammar validation)")));
}

TEST(L2capMode, AcceptsTheThreeFilesAndClipsUpToThirtyTwoBits) {
  // 4294967295 is the largest 32-bit value and passes; one more is refused, and so is a number of
  // twenty digits, which must not wrap round into range. Leading zeros are allowed because the
  // value counts and not the number of digits. Names are case-sensitive and nothing may follow
  // .aac.
  const std::pair<const char*, std::optional<BundleMemberKind>> cases[] = {
      {"manifest.json", BundleMemberKind::Manifest}, {"envelope.json", BundleMemberKind::Envelope},
      {"journal.jsonl", BundleMemberKind::Journal},  {"clips/0.aac", BundleMemberKind::Clip},
      {"clips/4294967295.aac", BundleMemberKind::Clip}, {"clips/000000000000001.aac", BundleMemberKind::Clip},
      {"clips/4294967296.aac", std::nullopt},        {"clips/.aac", std::nullopt},
      {"clips/+1.aac", std::nullopt},                {"clips/1.AAC", std::nullopt},
      {"clips/1.aac.tmp", std::nullopt},             {"Journal.jsonl", std::nullopt},
      {"ENVELOPE.JSON", std::nullopt},               {"clips/99999999999999999999.aac", std::nullopt},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(bundle_member_kind(name), kind) << name;
}

TEST(BundleChunkFrame, SplitsOrAbortsWithTheFirstFault) {
  const engine::BundleExpectation bundle{"tok12345", "journal.jsonl"};
  // Builds the 14-byte header (version, one further byte, declared length in 4 bytes, offset in 8)
  // and then the payload. The declared length is separate from the real one so that the two can
  // disagree. The second byte is 0xee in the accepted frames as well, so that value is no fault.
  auto frame = [](std::uint8_t version, std::uint32_t declared, std::uint64_t offset, std::size_t payload) {
    Bytes f{version, 0xee, static_cast<std::uint8_t>(declared >> 24), static_cast<std::uint8_t>(declared >> 16),
            static_cast<std::uint8_t>(declared >> 8), static_cast<std::uint8_t>(declared)};
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<std::uint8_t>(offset >> shift));
    f.resize(f.size() + payload, 0x5a);
    return f;
  };
  // Also checks that an abort names the bundle's token and member, which come from the
  // expectation, as the frame carries neither.
  auto abort_reason = [&](const Bytes& f) {
    auto delivery = parse_bundle_chunk_frame(bundle, f);
    auto* abort = std::get_if<wire::BundleAbortDelivery>(&delivery);
    if (!abort) return std::string("<no abort>");
    EXPECT_EQ(abort->token, "tok12345");
    EXPECT_EQ(abort->member_id, "journal.jsonl");
    return abort->reason;
  };
  auto empty = parse_bundle_chunk_frame(bundle, frame(1, 0, 77, 0));
  ASSERT_TRUE(std::holds_alternative<wire::BundleChunkDelivery>(empty));
  EXPECT_EQ(std::get<wire::BundleChunkDelivery>(empty).offset, 77u);
  EXPECT_TRUE(std::get<wire::BundleChunkDelivery>(empty).payload.empty());
  auto full = parse_bundle_chunk_frame(bundle, frame(1, 8192, 8192, 8192));
  ASSERT_TRUE(std::holds_alternative<wire::BundleChunkDelivery>(full));
  EXPECT_EQ(std::get<wire::BundleChunkDelivery>(full).payload, Bytes(8192, 0x5a));

  EXPECT_EQ(abort_reason(Bytes(13, 1)), "bundle frame is 13 bytes, shorter than the 14-byte header");
  EXPECT_EQ(abort_reason(frame(2, 0, 0, 0)), "unsupported bundle frame version 2");
  EXPECT_EQ(abort_reason(frame(1, 5, 0, 4)), "bundle payload length mismatch: header declares 5, frame has 4");
  // Two faults at once show the order: 8193 bytes break the limit too, but the mismatch with the
  // declared 8192 is found first. The limit is named once header and frame agree on 8193.
  EXPECT_EQ(abort_reason(frame(1, 8192, 0, 8193)), "bundle payload length mismatch: header declares 8192, frame has 8193");
  EXPECT_EQ(abort_reason(frame(1, 8193, 0, 8193)), "bundle payload 8193 exceeds 8192 byte limit");

  // Audio takes the bytes as they are.
  auto audio = parse_bundle_chunk_frame(AudioExpectation{7}, Bytes(13, 1));
  // The same 13 bytes abort as a bundle frame for want of a full header. The clip hash comes from
  // the expectation, not from the data.
  ASSERT_TRUE(std::holds_alternative<wire::AudioDelivery>(audio));
  EXPECT_EQ(std::get<wire::AudioDelivery>(audio).payload, Bytes(13, 1));
  EXPECT_EQ(std::get<wire::AudioDelivery>(audio).clip_id_hash, 7u);
}

TEST(WriteFraming, RawJsonOrLengthPrefixedChunks) {
  const Bytes json10 = bytes_of(R"({"a":"bc"})");
  ASSERT_EQ(json10.size(), 10u);
  // A payload that starts with { and fits in w goes out bare; the plain text of the same length
  // below gets a marker byte and a 4-byte big-endian length, 0a for 10.
  EXPECT_EQ(frame_write(json10, 64), std::vector<Bytes>{json10});
  const Bytes plain10 = bytes_of("0123456789");
  EXPECT_EQ(hex(frame_write(plain10, 64).at(0)), "01 00 00 00 0a 30 31 32 33 34 35 36 37 38 39");
  EXPECT_EQ(frame_write(plain10, 64).size(), 1u);
  EXPECT_EQ(frame_write({}, 64), (std::vector<Bytes>{Bytes{1, 0, 0, 0, 0}}));

  Bytes json200(200, 'x');
  json200[0] = '{';
  const auto chunks = frame_write(json200, 64);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(hex(Bytes(chunks[0].begin(), chunks[0].begin() + 5)), "01 00 00 00 c8");
  // With w at 64 the first chunk holds 5 header bytes and 59 of payload, the middle ones a marker
  // and 63 each, and the last the remaining 200 - 59 - 63 - 63 = 15 plus its marker, 16 in all.
  // The markers are 1 first, 2 between, 3 last.
  const std::vector<std::pair<std::uint8_t, std::size_t>> shape{{1, 64}, {2, 64}, {2, 64}, {3, 16}};
  Bytes joined;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i][0], shape[i].first);
    EXPECT_EQ(chunks[i].size(), shape[i].second);
    joined.insert(joined.end(), chunks[i].begin() + (i == 0 ? 5 : 1), chunks[i].end());
  }
  EXPECT_EQ(joined, json200);

  // w is clamped to 64..450: a JSON payload of 65 bytes is chunked at w 20, raw at 500.
  Bytes json65(65, 'y');
  json65[0] = '{';
  EXPECT_EQ(frame_write(json65, 20).size(), 2u);
  EXPECT_EQ(frame_write(json65, 500).size(), 1u);
  // At the upper clamp of 450, 451 bytes no longer fit raw: 445 follow the 5-byte header and 6 go
  // into a second chunk.
  EXPECT_EQ(frame_write(Bytes(451, '{'), 1000).size(), 2u);
}

// A PLDP frame; `declared` overrides payload_len.
Bytes pldp_frame(std::uint8_t kind, std::uint16_t flags, std::uint8_t id, std::uint64_t offset, std::uint64_t total,
           std::size_t payload, std::optional<std::uint16_t> declared = std::nullopt, std::uint16_t reserved = 0) {
  Bytes f = bytes_of("PLDP");
  f.push_back(1);
  f.push_back(kind);
  auto le = [&f](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  le(flags, 2);
  // Consecutive bytes make a shifted or reversed id show: starting at 0x10, the last byte is 0x1f.
  for (int i = 0; i < 16; ++i) f.push_back(static_cast<std::uint8_t>(id + i));
  le(offset, 8);
  le(total, 8);
  le(declared.value_or(static_cast<std::uint16_t>(payload)), 2);
  le(reserved, 2);
  for (std::size_t i = 0; i < payload; ++i) f.push_back(static_cast<std::uint8_t>(i));
  return f;
}

TEST(PldpFrame, DecodesOrNamesTheFirstFault) {
  auto frame = decode_data_frame(pldp_frame(2, 1, 0x10, 4, 7, 3));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->stream_kind, 2);
  EXPECT_TRUE(frame->is_final());
  EXPECT_EQ(frame->offset, 4u);
  EXPECT_EQ(frame->total_len, 7u);
  EXPECT_EQ(Bytes(frame->payload.begin(), frame->payload.end()), (Bytes{0, 1, 2}));
  EXPECT_EQ(frame->transfer_id[15], 0x1f);
  EXPECT_TRUE(decode_data_frame(pldp_frame(1, 0, 0, 5, 9, 0))->is_probe());
  // Flags 3 are final and settle together; with no payload and the offset at the total, this is
  // the form a settle frame must have.
  EXPECT_TRUE(decode_data_frame(pldp_frame(1, 3, 0, 9, 9, 0)));

  Bytes magic = pldp_frame(1, 0, 0, 0, 0, 0);
  magic[0] = 'X';
  Bytes version = pldp_frame(1, 0, 0, 0, 0, 0);
  version[4] = 2;
  // UINT64_MAX plus one payload byte would wrap to 0 and slip under the total, so overflow has to
  // be caught before the end is compared. 8 + 3 = 11 runs past 10, while a final frame ending at 3
  // stops short of it.
  const std::pair<Bytes, std::string> cases[] = {
      {Bytes(43, 0), "frame is 43 bytes, shorter than the 44-byte header"},
      {magic, "bad PLDP frame magic"},
      {version, "unsupported PLDP frame version 2"},
      {pldp_frame(3, 0, 0, 0, 0, 0), "unsupported PLDP stream kind 3"},
      {pldp_frame(1, 4, 0, 0, 0, 0), "unknown PLDP flag bits in 0x0004"},
      {pldp_frame(1, 0, 0, 0, 0, 0, std::nullopt, 1), "PLDP reserved field must be zero, got 0x0001"},
      {pldp_frame(1, 0, 0, 0, 10, 3, 4), "payload length mismatch: header declares 4, frame has 3"},
      {pldp_frame(1, 2, 0, 0, 0, 0), "settle frames must be final, empty, and at offset == total_len"},
      {pldp_frame(1, 3, 0, 0, 5, 0), "settle frames must be final, empty, and at offset == total_len"},
      {pldp_frame(1, 0, 0, UINT64_MAX, UINT64_MAX, 1), "frame offset plus payload length overflows u64"},
      {pldp_frame(1, 0, 0, 8, 10, 3), "frame ends at 11, past declared total length 10"},
      {pldp_frame(1, 1, 0, 0, 10, 3), "final frame ends at 3, not declared total length 10"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(decode_data_frame(bytes).error(), text);
}

TEST(DataControl, WritesThreeMembersWithTheIdInUuidForm) {
  TransferId id{};
  for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
  EXPECT_EQ(encode_data_control({DataControl::Kind::Ack, id, 300}),
            bytes_of(R"({"kind":"data_ack","transfer_id":"a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf","next_offset":300})"));
  EXPECT_EQ(encode_data_control({DataControl::Kind::Settled, id, 0}),
            bytes_of(R"({"kind":"data_settled","transfer_id":"a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf","next_offset":0})"));
  // The largest offset has 20 digits, which brings a nack in the compact form above to 108 bytes,
  // and the constant has to equal that.
  EXPECT_EQ(encode_data_control({DataControl::Kind::Nack, id, UINT64_MAX}).size(), kMaxDataControlBytes);
}

}  // namespace
}  // namespace palisor::ble_helper::link

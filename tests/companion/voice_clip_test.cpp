// Voice clips through the helper's "l2cap_audio" line: sealed by the phone under the clip key of
// the live session's token, taken once for the clip announced, and each rejection in its order.
#include "companion/session/voice_clip.hpp"

#include "capture_sink.hpp"
#include "companion/session/live_session.hpp"
#include "companion_crypto/companion_kdf.hpp"
#include "core/base64.hpp"
#include "session_world.hpp"

#include <gtest/gtest.h>

namespace palisor::companion {
namespace {

using testing::SessionWorld;

constexpr std::string_view kVoiceClipTarget = "palisor_lib::ble_bridge";
constexpr std::string_view kAudio = "\x00\x01" "AAC frames";

// The clip as the phone seals it: plane 3, epoch `epoch`, the clip id as the sequence number.
std::string sealed_clip(std::string_view token, std::uint64_t seq, std::uint64_t epoch = 0) {
  const std::span<const std::uint8_t> token_bytes(reinterpret_cast<const std::uint8_t*>(token.data()), token.size());
  const auto key = companion_crypto::derive_labelled_key(testing::test_pairing_key(), companion_crypto::labels::kVoiceClip,
                                                         token_bytes);
  const std::span<const std::uint8_t> audio(reinterpret_cast<const std::uint8_t*>(kAudio.data()), kAudio.size());
  return base64::encode(companion_crypto::seal_session_frame(key->view(), 3, epoch, seq, audio));
}

class VoiceClipTest : public ::testing::Test {
 protected:
  VoiceClipTest() {
    world.store->stored = testing::test_pairing_record();
    world.establish();
    auto manifest = read_manifest_text(R"({"v":2,"kind":"narrative_voice","session_token":"tok-1"})");
    EXPECT_TRUE(open_live_session(*world.app, *world.bridge, *manifest));
    expect(7);
  }

  void expect(std::uint32_t clip) {
    std::lock_guard lock(world.bridge->expected_clip_mutex);
    world.bridge->expected_clip = ExpectedClip{"tok-1", clip};
  }

  // Feeds the event and answers the rejection, "" when none was logged.
  std::string feed(Json event) {
    capture.sink().clear();
    event["type"] = "l2cap_audio";
    world.dispatch(event);
    const auto warnings = capture.sink().messages(logging::Level::Warn, kVoiceClipTarget);
    for (const std::string& warning : warnings) {
      if (warning.starts_with("voice clip rejected: ")) return warning.substr(21);
    }
    return "";
  }

  std::vector<std::string> clips() const { return world.event_payloads("companion:l2cap_audio"); }

  testing::ScopedCapture capture;
  SessionWorld world;
};

TEST_F(VoiceClipTest, TheAnnouncedClipIsTakenOnce) {
  EXPECT_EQ(feed({{"clip_id_hash", 7}, {"clip_id", 9}, {"data", sealed_clip("tok-1", 7)}, {"byte_count", 12}}), "");
  const std::string audio_b64 = base64::encode(kAudio);
  EXPECT_EQ(clips(), (std::vector<std::string>{R"({"clip_id":7,"data":")" + audio_b64 + R"("})"}));
  EXPECT_EQ(capture.sink().messages(logging::Level::Info, kVoiceClipTarget),
            (std::vector<std::string>{"l2cap_audio received: clip_id=Some(7) byte_count=12 b64_len=" +
                                      std::to_string(sealed_clip("tok-1", 7).size()) + " gatt_ms=None"}));
  EXPECT_FALSE(world.bridge->expected_clip);
  EXPECT_EQ(feed({{"clip_id", 7}, {"data", sealed_clip("tok-1", 7)}}), "NoExpectedClip");

  // A clip id of the wrong type is treated as absent; the envelope's number decides; gatt_ms passes.
  expect(8);
  EXPECT_EQ(feed({{"clip_id", "8"}, {"data", sealed_clip("tok-1", 8)}, {"gatt_ms", 40}}), "");
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kVoiceClipTarget),
            (std::vector<std::string>{R"(l2cap_audio clip id present but not a u32; treating as absent: "8")"}));
  EXPECT_EQ(clips().back(), R"({"clip_id":8,"data":")" + audio_b64 + R"(","gatt_ms":40})");
}

TEST_F(VoiceClipTest, RejectionsInOrderKeepTheSlot) {
  const struct {
    std::string name;
    Json event;
    std::string rejection;
  } cases[] = {
      {"another token's key", {{"clip_id", 7}, {"data", sealed_clip("tok-2", 7)}}, "Envelope(Frame(BadMac))"},
      {"epoch 1", {{"clip_id", 7}, {"data", sealed_clip("tok-1", 7, 1)}}, "Envelope(WrongEpoch)"},
      {"event id differs", {{"clip_id", 6}, {"data", sealed_clip("tok-1", 7)}}, "ClipIdMismatch"},
      {"envelope number differs", {{"data", sealed_clip("tok-1", 6)}}, "ClipIdMismatch"},
      {"out of range id, wrong number", {{"clip_id", 4294967296}, {"data", sealed_clip("tok-1", 5)}}, "ClipIdMismatch"},
      {"too short", {{"clip_id", 7}, {"data", base64::encode(std::string_view("short"))}}, "Envelope(Frame(TooShort))"},
      {"not base64", {{"clip_id", 7}, {"data", "abc"}}, "base64 decode failed: length 3 is not a multiple of 4"},
      {"no data", {{"clip_id", 7}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(feed(c.event), c.rejection) << c.name;
  EXPECT_TRUE(clips().empty());
  EXPECT_EQ(world.bridge->expected_clip, (ExpectedClip{"tok-1", 7}));

  // No pairing stored: NoPairing, unless an earlier check fails first.
  world.store->stored.reset();
  EXPECT_EQ(feed({{"clip_id", 7}, {"data", sealed_clip("tok-1", 7)}}), "NoPairing");
  EXPECT_EQ(feed({{"clip_id", 6}, {"data", sealed_clip("tok-1", 7)}}), "ClipIdMismatch");
  // A clip sealed for the old id after a new voice_clip_start.
  world.store->stored = testing::test_pairing_record();
  expect(11);
  EXPECT_EQ(feed({{"data", sealed_clip("tok-1", 7)}}), "ClipIdMismatch");
  // After the close: no session at all.
  ASSERT_TRUE(close_live_session(*world.bridge));
  EXPECT_EQ(feed({{"clip_id", 11}, {"data", sealed_clip("tok-1", 11)}}), "NoSession");
}

}  // namespace
}  // namespace palisor::companion

// decode_voice_clip on clips of espeak-ng speech that Debian's ffmpeg encodes in the test (compared
// sample for sample with ffmpeg's own float decode), the ADTS header rewrite, and the packet loop's counting, limits and
// write faults over a scripted packet source.
#include "voice/clip_decoding.hpp"

#include "clip_fixtures.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <fstream>

namespace palisor::voice {
namespace {

namespace stdfs = std::filesystem;
using palisor::testing::FloatWav;
using palisor::testing::read_bytes;
using palisor::testing::read_float_wav;
using Kind = ClipPacketSource::Packet::Kind;

// Decodes go to one clip.wav in a folder of the test's own, so a later decode in the same test
// meets the file an earlier one left. The log lines pile up in the same way until a test clears
// them.
class ClipDecodingTest : public ::testing::Test {
 protected:
  std::expected<void, std::string> decode(const std::vector<std::uint8_t>& clip) {
    return decode_voice_clip(clip, wav(), fs::real_fs(), [this](std::string_view line) { lines.emplace_back(line); });
  }
  stdfs::path wav() const { return dir.path() / "clip.wav"; }

  palisor::testing::TempDir dir;
  std::vector<std::string> lines;
};

// Each clip must come out bit for bit as ffmpeg decodes it, with no resampling or mixing: the WAV
// header has to show the clip's own rate and channel count.
TEST_F(ClipDecodingTest, ClipsDecodeToTheSameSamplesAsFfmpegWithTheirOwnRateAndChannels) {
  if (!palisor::testing::have_espeak_ng()) GTEST_SKIP() << palisor::testing::kNoEspeakNg;
  struct Case {
    const char* name;
    int rate;
    int channels;
    std::vector<std::string> extra;
    std::uint32_t mask;
  };
  // The rows cover both containers, MP4 and raw ADTS. The last one makes ffmpeg write MPEG-2 ids
  // into the ADTS headers, the form that normalize_adts_headers rewrites.
  const std::vector<Case> cases = {
      {"mono.m4a", 16000, 1, {}, 1},
      {"stereo.m4a", 44100, 2, {}, 3},
      {"stereo.aac", 44100, 2, {}, 3},
      {"mpeg2.aac", 16000, 1, {"-write_mpeg2", "1"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path clip = palisor::testing::make_speech_clip(dir.path() / c.name, c.rate, c.channels, c.extra);
    const std::vector<std::uint8_t> bytes = read_bytes(clip);
    const std::vector<std::uint8_t> before = bytes;
    ASSERT_TRUE(decode(bytes)) << decode(bytes).error();
    EXPECT_EQ(bytes, before);  // the rewrite works on a copy

    const FloatWav out = read_float_wav(wav());
    EXPECT_EQ(out.format_tag, 0xFFFE);
    EXPECT_EQ(out.channels, c.channels);
    EXPECT_EQ(out.sample_rate, static_cast<std::uint32_t>(c.rate));
    // A sample is a 4-byte float, so a stereo frame takes 8 bytes and a second at 44100 Hz takes 4
    // * 44100 * 2 = 352800.
    EXPECT_EQ(out.block_align, 4 * c.channels);
    EXPECT_EQ(out.bytes_per_second, static_cast<std::uint32_t>(4 * c.rate * c.channels));
    EXPECT_EQ(out.channel_mask, c.mask);
    EXPECT_EQ(out.data_size, out.samples.size() * 4);
    // RIFF counts everything after its own 8-byte id and size, so 60 bytes of header fields come
    // on top of the samples.
    EXPECT_EQ(out.riff_size, out.data_size + 60);
    const std::vector<float> reference = palisor::testing::ffmpeg_float_decode(clip, dir.path());
    // Guards the comparison below against a reference that is empty or cut short; for 44.1 kHz
    // stereo it must hold more than 176400 interleaved samples.
    ASSERT_GT(reference.size(), static_cast<std::size_t>(2 * c.rate * c.channels));  // more than two seconds
    // Compared as a bool so that a mismatch prints the two lengths and not every sample.
    EXPECT_TRUE(out.samples == reference) << out.samples.size() << " samples, ffmpeg " << reference.size();
    EXPECT_TRUE(lines.empty());
  }
}

TEST_F(ClipDecodingTest, OnlyTheDefaultTrackOfAnMp4IsDecoded) {
  if (!palisor::testing::have_espeak_ng()) GTEST_SKIP() << palisor::testing::kNoEspeakNg;
  // The speech twice: 16 kHz mono as the first (default) track, 44.1 kHz stereo as the second.
  const stdfs::path clip = dir.path() / "two.m4a";
  const std::string speech = palisor::testing::espeak_speech(dir.path()).string();
  // The tracks differ in both rate and channels, so decoding the wrong one, or both, would show in
  // the WAV header as well as in the samples.
  palisor::testing::run_ffmpeg({"-i", speech, "-i", speech, "-map", "0", "-map", "1", "-ar:0", "16000", "-ar:1", "44100",
                       "-ac:1", "2", "-c:a", "aac", "-y", clip.string()});
  ASSERT_TRUE(decode(read_bytes(clip)));
  const FloatWav out = read_float_wav(wav());
  EXPECT_EQ(out.channels, 1);
  EXPECT_EQ(out.sample_rate, 16000u);
  EXPECT_TRUE(out.samples == palisor::testing::ffmpeg_float_decode(clip, dir.path()));
}

// Each clip fails at a later stage than a plain probe error where it can: no audio track, a codec
// the decoder does not take, then a valid track without packets. No stage may leave a WAV behind,
// which also means that the file is not created before there is audio to write.
TEST_F(ClipDecodingTest, ClipsTheReaderRefusesLeaveNoFile) {
  const stdfs::path adts = palisor::testing::make_tone_clip(dir.path() / "tone.aac", 16000, 1, 0.5);
  const stdfs::path playlist = dir.path() / "list.m3u8";
  // The playlist names a real, decodable clip, so a reader that followed it would succeed; the
  // expected probe failure shows that it was not followed.
  std::ofstream(playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" << adts.string() << "\n#EXT-X-ENDLIST\n";
  const stdfs::path video = dir.path() / "video.mp4";
  palisor::testing::run_ffmpeg({"-f", "lavfi", "-i", "color=size=16x16:duration=0.2", "-c:v", "mpeg4", "-y", video.string()});
  // ALAC sits in the same kind of container as AAC, so this clip passes the probe and the track
  // choice and is refused only at the decoder.
  const stdfs::path alac = dir.path() / "alac.m4a";
  palisor::testing::run_ffmpeg(
      {"-f", "lavfi", "-i", "sine=sample_rate=16000:duration=0.2", "-c:a", "alac", "-y", alac.string()});
  const stdfs::path empty_track = dir.path() / "empty.m4a";
  // A fragmented MP4 whose header declares the track and no fragment follows.
  palisor::testing::run_ffmpeg({"-f", "lavfi", "-i", "sine=sample_rate=16000:duration=1", "-c:a", "aac", "-movflags",
                       "+frag_keyframe+empty_moov", "-frames:a", "0", "-y", empty_track.string()});

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    ::testing::Matcher<std::string> error;
  };
  // Errors that end in a reason after the colon are matched by their prefix, the fixed messages in
  // full.
  const std::vector<Case> cases = {
      {"empty", {}, ::testing::StartsWith("AAC probe failed: ")},
      {"short noise", {0x00, 0x01, 0x02}, ::testing::StartsWith("AAC probe failed: ")},
      // A playlist would open the files it names; its reader is not one of ours.
      {"playlist", read_bytes(playlist), ::testing::StartsWith("AAC probe failed: ")},
      {"video only", read_bytes(video), ::testing::Eq("AAC stream has no default track")},
      {"another codec", read_bytes(alac), ::testing::StartsWith("AAC decoder init failed: ")},
      {"no packets", read_bytes(empty_track), ::testing::Eq("AAC stream contained no decodable audio")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode(c.bytes);
    ASSERT_FALSE(decoded);
    EXPECT_THAT(decoded.error(), c.error);
    EXPECT_FALSE(stdfs::exists(wav()));
  }
}

// Reads four bytes from `at` without a bounds check, so the caller must know that they exist. The
// bytes 00 00 01 2C give 300. The casts keep the top byte from being shifted into the sign bit of
// an int.
std::uint32_t be32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) << 24 | static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}
// Writes the lowest `bytes` bytes of the value, highest first: value 2 in 2 bytes becomes 00 02.
void append_be(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Offsets of the MP4 boxes along `path`, each looked for inside the one before.
std::vector<std::size_t> box_chain(const std::vector<std::uint8_t>& bytes, const std::vector<std::string>& path) {
  std::vector<std::size_t> chain;
  std::size_t at = 0;
  std::size_t end = bytes.size();
  for (const std::string& type : path) {
    // A box starts with a 4-byte size, which includes this 8-byte head, and a 4-byte type; adding
    // the size leads to the next sibling. A size below 8 ends the walk, since a size of 0 would
    // never move on.
    while (at + 8 <= end && std::string(bytes.begin() + at + 4, bytes.begin() + at + 8) != type && be32(bytes, at) >= 8) {
      at += be32(bytes, at);
    }
    if (at + 8 > end || be32(bytes, at) < 8) {
      ADD_FAILURE() << "no " << type << " box";
      // The chain is then shorter than the path, which is how a caller can tell that a box was not
      // found.
      return chain;
    }
    chain.push_back(at);
    // The next type is searched only among this box's children, which begin right after its head
    // and end where the box ends.
    end = at + be32(bytes, at);
    at += 8;
  }
  return chain;
}

// The header of `mp4` (its boxes before "mdat") with the track's one data reference entry
// replaced by `entry`, the sizes of the boxes around it grown to match.
std::vector<std::uint8_t> with_data_reference(std::vector<std::uint8_t> mp4, const std::vector<std::uint8_t>& entry) {
  // All six boxes are kept, not just the last, because each of them encloses the entry and has its
  // size corrected below.
  const std::vector<std::size_t> chain = box_chain(mp4, {"moov", "trak", "mdia", "minf", "dinf", "dref"});
  if (chain.size() != 6) return {};
  // The cut leaves the offsets in the chain valid only if "moov" comes before "mdat", so the input
  // has to be written with its header first.
  mp4.resize(box_chain(mp4, {"mdat"}).at(0));
  const std::size_t at = chain.back() + 16;  // after the version, flags and entry count
  const std::uint32_t old_size = be32(mp4, at);
  mp4.erase(mp4.begin() + at, mp4.begin() + at + old_size);
  mp4.insert(mp4.begin() + at, entry.begin(), entry.end());
  // The offsets still hold after the splice, because each enclosing box starts before the replaced
  // entry. A 12-byte entry replaced by one of 40 bytes makes every size 28 larger; a shorter entry
  // works too, as the unsigned sum wraps back to the right value.
  for (std::size_t box : chain) {
    std::vector<std::uint8_t> size;
    append_be(size, be32(mp4, box) - old_size + static_cast<std::uint32_t>(entry.size()), 4);
    std::copy(size.begin(), size.end(), mp4.begin() + box);
  }
  return mp4;
}

// The 12 bytes are the size, the type and the version with flags, 4 each. The type must be exactly
// four characters, which is why "url " has a trailing space.
std::vector<std::uint8_t> reference_entry(std::string_view type, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> entry;
  append_be(entry, static_cast<std::uint32_t>(12 + body.size()), 4);
  entry.insert(entry.end(), type.begin(), type.end());
  append_be(entry, 0, 4);  // version 0, flags 0: the data is not in this file
  entry.insert(entry.end(), body.begin(), body.end());
  return entry;
}

TEST_F(ClipDecodingTest, AnMp4WhoseSamplesLieInAnotherFileOpensNothing) {
  // The outside file is a whole MP4 with its header first; each clip is that header alone, its
  // data reference naming the outside file, so the sample offsets point into that file.
  const stdfs::path outside =
      palisor::testing::make_tone_clip(dir.path() / "outside.m4a", 16000, 1, 0.5, {"-movflags", "+faststart"});
  const std::vector<std::uint8_t> whole = read_bytes(outside);
  const std::string url = "file://" + outside.string();
  std::vector<std::uint8_t> location(url.begin(), url.end());
  // The location in a "url " entry is a string that ends with a zero byte.
  location.push_back(0);
  // A Mac alias record: 150 bytes of volume, file name and levels, then the absolute path (type 2)
  // and the end mark (type -1).
  std::vector<std::uint8_t> alias(150, 0);
  // Path data is padded to an even length while the length field keeps the true size: a path of 15
  // characters is stored as 16 bytes with length 15.
  const std::string path = outside.string() + (outside.string().size() % 2 ? std::string(1, '\0') : "");
  append_be(alias, 2, 2);
  append_be(alias, static_cast<std::uint32_t>(outside.string().size()), 2);
  alias.insert(alias.end(), path.begin(), path.end());
  append_be(alias, 0xFFFF, 2);
  append_be(alias, 0, 2);
  const std::vector<std::uint8_t> by_alias = with_data_reference(whole, reference_entry("alis", alias));

  // The alias is a working reference: ffmpeg told to follow it decodes the outside file's audio.
  const stdfs::path followed = dir.path() / "followed.f32";
  std::ofstream(dir.path() / "alias.m4a", std::ios::binary).write(reinterpret_cast<const char*>(by_alias.data()),
                                                                   static_cast<std::streamsize>(by_alias.size()));
  palisor::testing::run_ffmpeg({"-enable_drefs", "1", "-use_absolute_path", "1", "-i", (dir.path() / "alias.m4a").string(),
                       "-f", "f32le", "-y", followed.string()});
  // An equal sample count, at 4 bytes a sample, proves that the alias record is well formed, so
  // the refusal below cannot be put down to a broken record.
  ASSERT_EQ(read_bytes(followed).size(), palisor::testing::ffmpeg_float_decode(outside, dir.path()).size() * 4);

  // Neither is followed: the clip holds no sample data of its own.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> clip;
  };
  const std::vector<Case> cases = {
      {"url entry", with_data_reference(whole, reference_entry("url ", location))},
      {"alias entry", by_alias},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without IN_NONBLOCK the read that expects no events would wait forever; with it, the read
    // returns -1 and EAGAIN.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch starts after the fixtures and ffmpeg have read the file, so only the decode under
    // test can cause an event before the check.
    ASSERT_GE(::inotify_add_watch(watch, outside.c_str(), IN_OPEN | IN_ACCESS), 0);
    auto decoded = decode(c.clip);
    ASSERT_FALSE(decoded);
    // The header still declares an AAC track, so the clip gets through to the packet loop and
    // fails there for want of packets.
    EXPECT_EQ(decoded.error(), "AAC stream contained no decodable audio");
    EXPECT_FALSE(stdfs::exists(wav()));
    char events[4096];
    EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the outside file was opened";
    EXPECT_EQ(errno, EAGAIN);
    // The watch sees an open of the file.
    std::ifstream(outside).get();
    // This control shows that the silence above means no open, and not a watch that reports
    // nothing.
    EXPECT_GT(::read(watch, events, sizeof events), 0);
    ::close(watch);
  }
}

// ADTS headers: 0xFFF9 (MPEG-2) with a 13-bit frame length.
std::vector<std::uint8_t> adts_frame(std::size_t length, std::uint8_t second = 0xF9) {
  // The filler differs from 0xFF, so no body byte looks like the start of a header. The length
  // must be at least 7, since the seven header bytes are written whatever it is.
  std::vector<std::uint8_t> frame(length, 0xAB);
  frame[0] = 0xFF;
  frame[1] = second;
  frame[2] = 0x50;
  // The 13-bit length is spread over three bytes as 2, 8 and 3 bits. For 3000 the parts are 1,
  // 0x77 and 0, which gives the bytes 0x81, 0x77 and 0x1F. Lengths above 8191 do not fit.
  frame[3] = static_cast<std::uint8_t>(0x80 | ((length >> 11) & 0x03));
  frame[4] = static_cast<std::uint8_t>((length >> 3) & 0xFF);
  frame[5] = static_cast<std::uint8_t>(((length & 0x07) << 5) | 0x1F);
  frame[6] = 0xFC;
  return frame;
}

std::vector<std::uint8_t> joined(const std::vector<std::vector<std::uint8_t>>& parts) {
  std::vector<std::uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The rewrite steps from header to header by the frame length and stops at the first place that is
// no header; it does not search for a later one. Frames behind a gap therefore keep their second
// byte.
TEST(NormalizeAdtsHeadersTest, RewritesTheLeadingRunOfFramesOnly) {
  const std::vector<std::uint8_t> gap = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> rewritten;  // offsets whose second byte turns 0xF9 -> 0xF1
    std::vector<std::size_t> kept;       // offsets of headers left as they were
  };
  // Offsets are sums of the lengths before them: 20 + 3000 = 3020 for the third frame, 20 + 8 = 28
  // behind the gap, 20 + 14 = 34 for the short tail. The bytes 0x80, 0x00, 0xDF spell a length of
  // 6.
  const std::vector<Case> cases = {
      {"three frames", joined({adts_frame(20), adts_frame(3000), adts_frame(9)}), {0, 20, 3020}, {}},
      {"a gap ends the run", joined({adts_frame(20), gap, adts_frame(20)}), {0}, {28}},
      // A length below 7 stops after its own header.
      {"length 6", joined({adts_frame(20), [] { auto f = adts_frame(20); f[4] = 0; f[5] = 0xDF; return f; }(),
                           adts_frame(20)}),
       {0, 20}, {40}},
      // A frame whose end leaves fewer than 7 bytes: its header is rewritten, the rest is not read.
      {"tail of 6 bytes", joined({adts_frame(20), adts_frame(14), {0xFF, 0xF9, 0x50, 0x80, 0x00, 0xDF}}), {0, 20}, {34}},
      {"first byte not 0xFF", joined({gap, adts_frame(20)}), {}, {8}},
      {"second byte below 0xF0", joined({adts_frame(20, 0xE9), adts_frame(20)}), {}, {20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = c.bytes;
    normalize_adts_headers(bytes);
    std::vector<std::uint8_t> expected = c.bytes;
    // The whole buffer is compared with this copy, so a change to any other byte fails the case
    // too.
    for (std::size_t at : c.rewritten) expected[at + 1] = 0xF1;
    EXPECT_EQ(bytes, expected);
    for (std::size_t at : c.kept) EXPECT_EQ(bytes[at + 1], c.bytes[at + 1]);
  }
  // Buffers shorter than the 7-byte header must come back untouched. They are cut from a full
  // frame, so sizes 1 and 6 do begin like a header.
  for (std::size_t size : {0, 1, 6}) {
    std::vector<std::uint8_t> tiny = adts_frame(7);
    tiny.resize(size);
    const std::vector<std::uint8_t> before = tiny;
    normalize_adts_headers(tiny);
    EXPECT_EQ(tiny, before) << size;
  }
}

// A packet source that plays back a script; each decoded packet yields one buffer of its format.
class ScriptedPackets final : public ClipPacketSource {
 public:
  struct Step {
    Kind kind;
    std::uint16_t channels = 1;
    std::uint32_t rate = 16000;
    std::size_t samples = 4;
    std::string detail;
  };
  explicit ScriptedPackets(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}
  static std::vector<Step> repeat(std::size_t times, Step step) { return std::vector<Step>(times, step); }

  // Plays one step per call and answers End for good once the script has run out.
  Packet next() override {
    if (steps_.empty()) return {Kind::End, {}, {}};
    // Copied, because pop_front destroys the element that front() refers to.
    const Step step = steps_.front();
    steps_.pop_front();
    if (step.kind != Kind::Decoded) return {step.kind, step.detail, {}};
    // The nth decoded packet is filled with n * 0.25, so the file shows which packets reached it
    // and in what order; other kinds do not advance the counter. The samples sit in a member to
    // outlast the call, and the next decoded packet overwrites them.
    samples_.assign(step.samples, 0.25F * static_cast<float>(++counter_));
    return {Kind::Decoded, {}, {ClipBuffer{step.channels, step.rate, samples_}}};
  }

 private:
  std::deque<Step> steps_;
  std::vector<float> samples_;
  int counter_ = 0;
};

std::vector<ScriptedPackets::Step> script(std::initializer_list<std::vector<ScriptedPackets::Step>> parts) {
  std::vector<ScriptedPackets::Step> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Drives decode_clip_packets directly, so faults that are hard to get from a real clip can be
// scripted while the WAV is still written to disk.
class ClipPacketLoopTest : public ClipDecodingTest {
 protected:
  std::expected<void, std::string> run(std::vector<ScriptedPackets::Step> steps, fs::FsOps& files = fs::real_fs(),
                                       std::uint64_t cap = kMaxDecodedClipBytes) {
    // A new source for each run starts the sample counter again, so the first good packet always
    // holds 0.25.
    ScriptedPackets source(std::move(steps));
    return decode_clip_packets(source, wav(), files, [this](std::string_view line) { lines.emplace_back(line); },
                               cap);
  }
  // One good packet is 4 mono floats, 16 bytes of audio; the sizes and limits in the tests below
  // are multiples of it.
  static inline const ScriptedPackets::Step kGood{Kind::Decoded, 1, 16000, 4, {}};
  static inline const ScriptedPackets::Step kBad{Kind::Corrupt, 1, 16000, 0, "bad bits"};
  static inline const ScriptedPackets::Step kOther{Kind::OtherTrack, 1, 16000, 0, {}};
};

// A clip fails when at least 3 frames are corrupt and 5 times that number exceeds the frames of
// its track: 15 > 15 is false for 3 of 15, 15 > 14 is true for 3 of 14. The count is judged after
// the last packet, as the rows with the bad frames first show.
TEST_F(ClipPacketLoopTest, CorruptFramesFailTheClipOnlyWhenThereAreThreeAndMoreThanAFifth) {
  using Steps = std::vector<ScriptedPackets::Step>;
  struct Case {
    const char* name;
    Steps steps;
    std::optional<std::string> error;
  };
  // With 2 of 2 the corruption rule does not apply, so the lack of audio is reported; with 3 of 3
  // both hold and the corruption message wins.
  const std::vector<Case> cases = {
      {"3 of 15", script({Steps{kBad, kBad, kBad}, ScriptedPackets::repeat(12, kGood)}), std::nullopt},
      // Packets of another track count neither way.
      {"3 of 14", script({Steps{kBad, kOther, kBad, kBad}, ScriptedPackets::repeat(11, kGood), Steps{kOther}}),
       "AAC stream too corrupt to transcribe: 3 of 14 frames failed to decode"},
      {"2 of 2", Steps{kBad, kBad}, "AAC stream contained no decodable audio"},
      {"3 of 3", Steps{kBad, kBad, kBad}, "AAC stream too corrupt to transcribe: 3 of 3 frames failed to decode"},
      {"2 of 3", Steps{kBad, kGood, kBad}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Log lines and the WAV survive from the row before and would otherwise be taken for this
    // row's result.
    lines.clear();
    stdfs::remove(wav());
    const std::size_t corrupt = std::count_if(c.steps.begin(), c.steps.end(),
                                              [](const auto& s) { return s.kind == Kind::Corrupt; });
    auto decoded = run(c.steps);
    EXPECT_EQ(decoded ? std::nullopt : std::optional(decoded.error()), c.error);
    // One line for each corrupt frame, also when the clip as a whole is accepted.
    EXPECT_EQ(lines, std::vector<std::string>(corrupt, "[voice_clip] skipping corrupt AAC frame: bad bits"));
  }
}

TEST_F(ClipPacketLoopTest, AFailureAfterGoodPacketsKeepsTheirSamplesWithTheSizesSet) {
  auto decoded = run(script({ScriptedPackets::repeat(2, kGood), ScriptedPackets::repeat(3, kBad)}));
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "AAC stream too corrupt to transcribe: 3 of 5 frames failed to decode");
  const FloatWav out = read_float_wav(wav());
  // Two packets of 4 samples make 8 floats, 32 bytes of data, and 32 + 60 = 92 for RIFF. The sizes
  // are right although the run failed, so the header is completed on this path too.
  EXPECT_EQ(out.samples, (std::vector<float>{0.25F, 0.25F, 0.25F, 0.25F, 0.5F, 0.5F, 0.5F, 0.5F}));
  EXPECT_EQ(out.data_size, 32u);
  EXPECT_EQ(out.riff_size, 92u);
}

// The good packet in front fixes the format and is already written when the fault arrives, so its
// 4 samples stay and nothing of the faulty step is added.
TEST_F(ClipPacketLoopTest, TheLoopStopsAtTheFirstFault) {
  // Each of these two steps differs from kGood in a single property, so the channel check and the
  // rate check are tested apart.
  const ScriptedPackets::Step stereo{Kind::Decoded, 2, 16000, 4, {}};
  const ScriptedPackets::Step faster{Kind::Decoded, 1, 44100, 4, {}};
  struct Case {
    const char* name;
    std::vector<ScriptedPackets::Step> steps;
    std::string error;
    std::size_t samples_kept;
  };
  const std::vector<Case> cases = {
      {"channels change", {kGood, stereo}, "AAC decode failed: sample rate or channel count changed mid-stream", 4},
      {"rate changes", {kGood, faster}, "AAC decode failed: sample rate or channel count changed mid-stream", 4},
      {"read fault", {kGood, {Kind::ReadFailed, 1, 0, 0, "Input/output error"}},
       "AAC packet read failed: Input/output error", 4},
      {"decoder fault", {kGood, {Kind::DecodeFailed, 1, 0, 0, "Not yet implemented in FFmpeg, patches welcome"}},
       "AAC decode failed: Not yet implemented in FFmpeg, patches welcome", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = run(c.steps);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.error);
    EXPECT_EQ(read_float_wav(wav()).samples.size(), c.samples_kept);
  }
}

TEST_F(ClipPacketLoopTest, DecodedAudioIsCappedAtTheLimitItself) {
  // Three packets of 16 bytes: 48 bytes pass a limit of 48 and fail one of 47.
  ASSERT_TRUE(run(ScriptedPackets::repeat(3, kGood), fs::real_fs(), 48));
  EXPECT_EQ(read_float_wav(wav()).data_size, 48u);
  // The limit counts sample bytes without the header and is checked before a packet is written:
  // the third would bring 32 to 48, above 47, so it is left out whole and 32 bytes remain.
  auto capped = run(ScriptedPackets::repeat(3, kGood), fs::real_fs(), 47);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(), "AAC decode failed: decoded audio exceeds 47 bytes");
  EXPECT_EQ(read_float_wav(wav()).data_size, 32u);
}

// The error names the step that failed, followed by the system's text for the injected errno.
TEST_F(ClipPacketLoopTest, FileFaultsNameTheirStep) {
  struct Case {
    const char* name;
    fs::Fault fault;
    std::size_t packets;
    std::string error;
  };
  // The write row needs 5000 packets because 5000 * 16 = 80000 bytes overflow the 65536-byte
  // buffer, so samples reach the file while the loop still runs; with a single packet they would
  // not leave the buffer before finalizing.
  const std::vector<Case> cases = {
      {"create", {fs::FsOp::Open, "*clip.wav", EACCES}, 1, "WAV create failed: Permission denied"},
      // The header goes in at creation; samples go through a 64 KiB buffer.
      {"write", {fs::FsOp::Write, "*clip.wav", ENOSPC, 1}, 5000, "WAV write failed: No space left on device"},
      {"finalize", {fs::FsOp::SyncFile, "*clip.wav", EIO}, 1, "WAV finalize failed: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new one for each row, so a fault injected earlier cannot fire again.
    fs::FaultyFs files;
    files.inject(c.fault);
    auto decoded = run(ScriptedPackets::repeat(c.packets, kGood), files);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.error);
  }
}

}  // namespace
}  // namespace palisor::voice

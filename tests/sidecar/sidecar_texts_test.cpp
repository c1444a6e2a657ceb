// The fixed texts and pure rules of the inference supervisor: exit explanations, the stderr
// filter, the request lines, the handshake failure texts, the processor floor and the breaker.
#include "sidecar/cpu_floor.hpp"
#include "sidecar/handshake.hpp"
#include "sidecar/sidecar_binary.hpp"
#include "sidecar/sidecar_request.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "sidecar/stderr_capture.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace palisor::sidecar {
namespace {

using namespace std::chrono_literals;

// The startup flag changes the wording only for a plain code: 1 reads "exited during startup" with
// it and "exit code 1" without it, while the access violation reads the same both ways.
TEST(ExplainExitStatusTest, NamesTheFourCodesAndOtherwiseTheNumber) {
  struct Case {
    // Signed, so a Windows status with its top bit set arrives negative: 0xC0000005 is 3221225477,
    // less 4294967296 gives -1073741819. The hexadecimal part of each text shows the same 32 bits
    // unsigned, which is why -1 ends in 0xFFFFFFFF.
    std::int32_t code;
    bool during_startup;
    std::string text;
  };
  const Case cases[] = {
      {-1073741819, false, "the program crashed (access violation) (0xC0000005)"},
      {-1073741819, true, "the program crashed (access violation) (0xC0000005)"},
      {static_cast<std::int32_t>(0xC000001Du), true,
       "the processor doesn't support an instruction this program needs (0xC000001D)"},
      {static_cast<std::int32_t>(0xC0000135u), false, "a required system component (DLL) is missing (0xC0000135)"},
      {static_cast<std::int32_t>(0xC0000409u), false, "the program stopped itself after detecting an error (0xC0000409)"},
      {1, true, "exited during startup (exit status 0x00000001)"},
      {1, false, "exit code 1 (0x00000001)"},
      {-1, false, "exit code -1 (0xFFFFFFFF)"},
      {137, false, "exit code 137 (0x00000089)"},
  };
  for (const Case& c : cases) EXPECT_EQ(explain_exit_status(c.code, c.during_startup), c.text) << c.code;
}

// A line without a known tag, or with a path left in it, is withheld whole (nullopt) instead of
// being published with the path cut out.
TEST(SanitizeStderrLineTest, KeepsTaggedLinesWithoutPathsAndShowsTheProfileAsTilde) {
  const std::string_view profile = "C:\\Users\\user1";
  struct Case {
    std::string line;
    std::optional<std::string> published;
  };
  // The profile is replaced before the search for paths, so the first row passes as ~\models. It
  // must end at a folder boundary: user12 merely begins with user1, stays a drive path and drops
  // the line. A slash after a space or "=" counts as the start of a path, one between letters as
  // in half/way does not. The tag is matched with its case.
  const Case cases[] = {
      {"[palisor-infer] loading C:\\Users\\user1\\models\\x.gguf", "[palisor-infer] loading ~\\models\\x.gguf"},
      {"[palisor-infer] model at D:\\m.gguf", std::nullopt},
      {"[palisor-infer] see /tmp/x", std::nullopt},
      {"[palisor-infer] a / b", std::nullopt},
      {"[palisor-infer] C:\\Users\\user12", std::nullopt},
      {"[palisor-infer] share \\\\server\\x", std::nullopt},
      {"[palisor-infer] key=/etc/passwd", std::nullopt},
      {"[palisor-infer-mlx] ready", "[palisor-infer-mlx] ready"},
      {"[palisor-infer] half/way is fine", "[palisor-infer] half/way is fine"},
      {"llama: loaded", std::nullopt},
      {"[Palisor-infer] other case", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_stderr_line(c.line, profile), c.published) << c.line;

  // A Linux profile folder is replaced the same way; a kept line is cut to 200 characters.
  EXPECT_EQ(sanitize_stderr_line("[palisor-infer] at /home/ada/models", "/home/ada"), "[palisor-infer] at ~/models");
  // The tag and its space take 16 characters, so the cut at 200 leaves 184 of the 300 letters and
  // never reaches the two-byte character at the end.
  const std::string long_line = "[palisor-infer] " + std::string(300, 'e') + "\xC3\xA9";
  EXPECT_EQ(sanitize_stderr_line(long_line, std::nullopt), long_line.substr(0, 200));
  // Here each character after the tag takes two bytes. Keeping 200 characters gives 16 + 184 * 2 =
  // 384 bytes; a cut at 200 bytes would keep only 92 of them.
  std::string wide = "[palisor-infer] ";
  for (int i = 0; i < 250; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(sanitize_stderr_line(wide, std::nullopt)->size(), 16 + 184 * 2u) << "characters, not bytes";
}

TEST(StderrTailTest, KeepsTheLastTwentyLines) {
  StderrTail tail;
  for (int i = 1; i <= 25; ++i) tail.push("line " + std::to_string(i));
  const auto lines = tail.lines();
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.front(), "line 6");
  EXPECT_EQ(lines.back(), "line 25");
}

// A request is one line of JSON ended by a newline. The line break inside the prompt must
// therefore come out as the two characters \n, or the reader would see two requests.
TEST(SidecarRequestLineTest, WritesEachRequestByteForByte) {
  GenerateParams params;
  params.prompt = "say \"hi\"\nnow";
  params.model_path = "/m/x.gguf";
  params.max_tokens = 256;
  params.context_size = 4096;
  // The float has to be written in its own shortest form. Widened to double first, it would print
  // as 0.6499999761581421.
  params.temperature = 0.65f;
  params.min_p = 1.0f;
  params.top_p = 1e-7f;
  // JSON has no NaN, so this one is written as null.
  params.repeat_penalty = std::numeric_limits<float>::quiet_NaN();
  params.repeat_last_n = -1;
  // Copied once the common fields are set, so the two generate requests differ only in the
  // optional fields and the stop tokens.
  GenerateParams full = params;
  full.model_revision = "r1";
  full.adapter_path = "/a/b.gguf";
  full.json_schema = "{\"type\":\"object\"}";
  full.stop_tokens = {"</s>", "\n"};
  struct Case {
    SidecarRequest request;
    std::string line;
  };
  // The numeric fields sit between the optional texts and stop_tokens, in the same order for both
  // generate requests.
  const std::string tail =
      "\"max_tokens\":256,\"context_size\":4096,\"temperature\":0.65,\"min_p\":1.0,\"top_p\":1e-07,"
      "\"repeat_penalty\":null,\"repeat_last_n\":-1,";
  // An optional field that is unset is left out altogether, key included, whereas an empty
  // stop_tokens is still written as [].
  const Case cases[] = {
      {PingRequest{}, "{\"type\":\"ping\"}\n"},
      {ShutdownRequest{}, "{\"type\":\"shutdown\"}\n"},
      {CancelRequest{}, "{\"type\":\"cancel\"}\n"},
      {TokenCountRequest{"abc", "m.gguf", std::nullopt}, "{\"type\":\"token_count\",\"prompt\":\"abc\",\"model_path\":\"m.gguf\"}\n"},
      {TokenCountRequest{"abc", "m.gguf", "v2"},
       "{\"type\":\"token_count\",\"prompt\":\"abc\",\"model_path\":\"m.gguf\",\"model_revision\":\"v2\"}\n"},
      {GenerateRequest{params}, "{\"type\":\"generate\",\"prompt\":\"say \\\"hi\\\"\\nnow\",\"model_path\":\"/m/x.gguf\"," +
                                    tail + "\"stop_tokens\":[]}\n"},
      {GenerateStreamRequest{full},
       "{\"type\":\"generate_stream\",\"prompt\":\"say \\\"hi\\\"\\nnow\",\"model_path\":\"/m/x.gguf\","
       "\"model_revision\":\"r1\",\"adapter_path\":\"/a/b.gguf\",\"json_schema\":\"{\\\"type\\\":\\\"object\\\"}\"," +
           tail + "\"stop_tokens\":[\"</s>\",\"\\n\"]}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(sidecar_request_line(c.request), c.line);
}

TEST(HandshakeFailureMessageTest, WordsEachKind) {
  using Kind = HandshakeError::Kind;
  // Fills every field whatever the kind, so each expected text also shows which fields that kind
  // reads: the time-out uses seconds, the version mismatch uses expected and received.
  auto error = [](Kind kind) {
    HandshakeError e;
    e.kind = kind;
    e.program = "palisor-infer";
    e.seconds = 60;
    e.quoted = "pong";
    e.expected = 1;
    e.received = 2;
    e.exit_code = 3;
    return e;
  };
  EXPECT_EQ(handshake_failure_message(error(Kind::TimedOut)),
            "[sidecar:palisor-infer] no handshake within 60s — binary may be outdated. Reinstall required.");
  EXPECT_EQ(handshake_failure_message(error(Kind::NoHandshake)),
            "[sidecar:palisor-infer] no handshake received — binary may be outdated. Reinstall required.");
  EXPECT_EQ(handshake_failure_message(error(Kind::UnexpectedType)),
            "[sidecar:palisor-infer] expected hello, got: pong — binary may be outdated. Reinstall required.");
  EXPECT_EQ(handshake_failure_message(error(Kind::VersionMismatch)),
            "[sidecar:palisor-infer] protocol version mismatch — host expects 1, sidecar reports 2. Reinstall required.");
  // The program's own error is passed on as it was quoted, without the advice to reinstall.
  EXPECT_EQ(handshake_failure_message(error(Kind::ProgramError)), "[sidecar:palisor-infer] pong");
  // The wording after the tag is the one explain_exit_status gives a plain code during startup.
  EXPECT_EQ(handshake_failure_message(error(Kind::ExitedEarly)),
            "[sidecar:palisor-infer] exited during startup (exit status 0x00000003)");
}

TEST(CpuFloorTest, FeaturesNeedTheirBitsAndAvxTheSavedRegisterState) {
  CpuRegisters all;
  all.max_leaf = 7;
  // Bits 12, 28 and 29 report fma, avx and f16c; 26 and 27 report xsave and that the system has
  // turned it on. In leaf 7 below, bits 5 and 8 report avx2 and bmi2. In xcr0, bits 1 and 2 stand
  // for the saved SSE and AVX registers.
  all.leaf1_ecx = (1u << 12) | (1u << 26) | (1u << 27) | (1u << 28) | (1u << 29);
  all.leaf7_ebx = (1u << 5) | (1u << 8);
  all.xcr0 = 0b110;
  for (std::string_view feature : kFloorFeatures) EXPECT_FALSE(feature_missing(all, feature)) << feature;

  CpuRegisters no_avx_state = all;
  no_avx_state.xcr0 = 0b010;  // the system does not save the AVX registers
  EXPECT_TRUE(feature_missing(no_avx_state, "avx"));
  EXPECT_TRUE(feature_missing(no_avx_state, "avx2"));
  EXPECT_TRUE(feature_missing(no_avx_state, "fma"));
  // These two are judged by their feature bits alone, so the changed xcr0 leaves them present.
  EXPECT_FALSE(feature_missing(no_avx_state, "f16c"));
  EXPECT_FALSE(feature_missing(no_avx_state, "bmi2"));

  CpuRegisters old_leaves = all;
  // The bits in leaf7_ebx stay set, so only the check of max_leaf can make avx2 and bmi2 missing.
  // The avx bit comes from leaf 1 and is unaffected.
  old_leaves.max_leaf = 6;  // leaf 7 is not asked
  EXPECT_TRUE(feature_missing(old_leaves, "avx2"));
  EXPECT_TRUE(feature_missing(old_leaves, "bmi2"));
  EXPECT_FALSE(feature_missing(old_leaves, "avx"));
}

TEST(CpuFloorTest, NamesTheMissingFeaturesInOrder) {
  auto fma_and_bmi2 = [](std::string_view feature) { return feature == "bmi2" || feature == "fma"; };
  // The unary plus turns the lambda, which captures nothing, into a plain function pointer.
  auto refused = cpu_meets_floor(+fma_and_bmi2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kFloorText);
  EXPECT_TRUE(cpu_meets_floor(+[](std::string_view) { return false; }));
}

TEST(SidecarBinaryTest, ResolvesBesideTheProgramAndRefusesMlx) {
  EXPECT_EQ(sidecar_binary_name(SidecarKind::Infer), "palisor-infer");
  EXPECT_EQ(sidecar_binary_name(SidecarKind::Audio), "palisor-audio");
  // Mlx is refused already when its name is asked for, before any folder is searched.
  auto mlx = sidecar_binary_name(SidecarKind::Mlx);
  ASSERT_FALSE(mlx);
  EXPECT_TRUE(mlx.error().starts_with("MLX sidecar requires Apple Silicon (aarch64-apple-darwin); current target "));
  EXPECT_EQ(mlx.error().find("x86_64-pc-windows-msvc"), std::string::npos);
  EXPECT_TRUE(mlx.error().ends_with(" is not supported. Use a GGUF model."));

  // This test program's own folder holds the stand-in "palisor-infer"; an empty one holds no voice program.
  auto infer = resolve_sidecar_binary(SidecarKind::Infer);
  ASSERT_TRUE(infer) << infer.error();
  EXPECT_EQ(infer->filename(), "palisor-infer");
  EXPECT_TRUE(infer->is_absolute());
  testing::TempDir empty;
  // The second argument names the folder to search in place of the default one.
  auto audio = resolve_sidecar_binary(SidecarKind::Audio, empty.path());
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error(), "Audio sidecar binary not found at: " + (empty / "palisor-audio").string());
}

// One record goes through the whole test, because the length of a cool-down depends on the trip
// before it.
TEST(CrashBreakerTest, TripsAtTheThirdCrashInSixtySecondsWithGrowingCoolDowns) {
  CrashRecord record;
  const clock::SteadyTime t0{};
  EXPECT_EQ(count_crash(record, t0), std::nullopt);
  EXPECT_EQ(count_crash(record, t0 + 10s), std::nullopt);
  // The crashes at 0, 10 and 60 s make three, and the cool-down of 30 s runs from the third: 60 +
  // 30 = 90.
  EXPECT_EQ(count_crash(record, t0 + 60s), 30u) << "a crash exactly 60 s old still counts";
  EXPECT_EQ(record.cooldown_until, t0 + 90s);

  // Trips less than 300 s after the previous one double, capped at 120 s; at 300 s it is 30 s.
  struct Trip {
    clock::Duration at;
    std::uint64_t seconds;
  };
  // The first trip was at 60 s. 359 is 299 s later, so 30 doubles to 60; 600 is 241 s later,
  // giving 120; 800 is 200 s later and would give 240 but for the cap; 1100 is exactly 300 s later
  // and starts again at 30.
  const Trip trips[] = {{359s, 60}, {600s, 120}, {800s, 120}, {1100s, 30}};
  for (const Trip& trip : trips) {
    // Two fresh crashes are put in directly, so the next one counted is the third. The rest of the
    // record keeps the earlier trip.
    record.crash_times = {t0 + trip.at - 2s, t0 + trip.at - 1s};
    EXPECT_EQ(count_crash(record, t0 + trip.at), trip.seconds);
    EXPECT_EQ(record.cooldown_until, t0 + trip.at + std::chrono::seconds(trip.seconds));
  }
  // An old crash drops out of the window: two recent crashes are no trip.
  record.crash_times = {t0 + 1000s};
  EXPECT_EQ(count_crash(record, t0 + 2000s), std::nullopt);
  // The crash at 1000 s is removed from the record, not just skipped in the count; only the one at
  // 2000 s remains.
  EXPECT_EQ(record.crash_times.size(), 1u);
}

}  // namespace
}  // namespace palisor::sidecar

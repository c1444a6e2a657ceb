// The interview conversion (as its command runs it) with Debian's ffmpeg on recordings made in the
// test, and with stand-in converters for the paths a real converter rarely takes.
#include "interviews/audio_conversion.hpp"

#include "capture_sink.hpp"
#include "interview_conversion.hpp"
#include "core/runtime.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "platform/process/child_process.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace palisor::interviews {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

const stdfs::path kFixtures = PALISOR_CONVERTER_FIXTURES;

// A file that cannot be opened reads as an empty string, not as an error. wait_for_file_text()
// depends on this to poll for a file that does not exist yet.
std::string read_all(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The error_code form of the iterator turns a missing folder into an empty list, so a check for
// "no file left" holds whether the folder is empty or was never made. The names are sorted because
// a directory is listed in no fixed order.
std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : stdfs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class AudioConversionTest : public ::testing::Test {
 protected:
  // Only data_ exists when a test begins. managed_ and interviews_ are left to the conversion, so
  // a test can check that they were not made or put a link in their place.
  void SetUp() override { stdfs::create_directories(data_); }

  // The request names managed_ as its app data folder while data_ is passed separately as the
  // folder it is checked against. Tests of a wrong folder therefore call convert_and_wait
  // themselves.
  std::expected<std::string, std::string> convert(const std::string& src, const std::string& id,
                                                  const AudioConverter& converter, fs::FsOps& fs = fs::real_fs()) {
    return testing::convert_and_wait(ConversionRequest{src, id, managed_.string()}, converter, data_, fs);
  }
  std::expected<std::string, std::string> convert_with_ffmpeg(const std::string& src, const std::string& id) {
    return convert(src, id, build_audio_converter());
  }
  static AudioConverter stand_in(const char* script, std::chrono::milliseconds limit = 60s) {
    return AudioConverter{kFixtures / script, limit};
  }
  // A small recording made by ffmpeg itself: `seconds` of a 440 Hz tone, stereo 44.1 kHz.
  stdfs::path make_recording(const std::string& name, const std::string& codec, double seconds) {
    // ffmpeg picks the container from the extension of the name, so name and codec have to suit
    // each other, such as "talk.m4a" with "aac".
    const stdfs::path path = temp_ / name;
    auto made = process::run_child(process::ChildRequest{
        "/usr/bin/ffmpeg",
        {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds), "-ac", "2", "-c:a", codec, "-y",
         path.string()},
        60s});
    // The ASSERT macros work only in functions returning void. A failed ffmpeg is recorded here
    // and the path is returned all the same, so the test goes on and fails again at its own
    // checks.
    EXPECT_TRUE(made && made->exit_status == 0) << (made ? made->stderr_tail : made.error().message);
    return path;
  }
  // ffprobe's view of a file: its first stream and its format.
  nlohmann::json probe(const stdfs::path& file) {
    // Each call writes the same report file anew, so a result has to be parsed before the next
    // probe, as is done here.
    const stdfs::path report = temp_ / "probe.json";
    auto probed = process::run_child(process::ChildRequest{
        "/usr/bin/ffprobe",
        {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels:format=format_name,duration", "-of",
         "json", "-o", report.string(), file.string()},
        60s});
    EXPECT_TRUE(probed && probed->exit_status == 0) << (probed ? probed->stderr_tail : probed.error().message);
    // Parsing throws if ffprobe left no valid JSON, which ends the test instead of handing back an
    // empty object.
    return nlohmann::json::parse(read_all(report));
  }

  // Members are initialised in the order they are declared and each path is built from the one
  // before it, so temp_ has to stay first and the others in this order.
  testing::TempDir temp_;
  stdfs::path data_ = temp_ / "data";
  stdfs::path managed_ = data_ / "palisor-data";
  stdfs::path interviews_ = managed_ / "interviews";
};

TEST_F(AudioConversionTest, RealRecordingsBecomeMonoFloatWaveAt16k) {
  struct Case { const char* name; const char* codec; double seconds; };
  // Both rounds convert to the id "iv-42", so the second also shows that a finished recording is
  // replaced: one name is expected in the folder after each round.
  for (const Case& c : {Case{"talk.m4a", "aac", 1.5}, Case{"talk.mp3", "libmp3lame", 2.0}}) {
    SCOPED_TRACE(c.name);
    const stdfs::path source = make_recording(c.name, c.codec, c.seconds);
    auto answer = convert_with_ffmpeg(source.string(), "iv-42");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, (interviews_ / "interview_iv-42.wav").string());

    const nlohmann::json info = probe(*answer);
    const nlohmann::json& stream = info["streams"][0];
    EXPECT_EQ(stream["codec_name"], "pcm_f32le");
    // ffprobe prints the sample rate and the duration as JSON strings but the channel count as a
    // number, hence the quoted "16000", the plain 1 and the std::stod below.
    EXPECT_EQ(stream["sample_rate"], "16000");
    EXPECT_EQ(stream["channels"], 1);
    EXPECT_EQ(info["format"]["format_name"], "wav");
    // Lossy codecs work in whole frames and may pad the ends, so the length is not exact. An AAC
    // frame of 1024 samples at 44.1 kHz lasts about 23 ms, so 0.08 s leaves room for roughly three
    // of them.
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), c.seconds, 0.08);
    EXPECT_EQ(names_in(interviews_), std::vector<std::string>{"interview_iv-42.wav"});  // no staging left
    // The mask 0777 drops the file type bits from st_mode. What remains must give access to the
    // owner alone: 0600 for the recording and 0700 for its folder.
    struct stat st{};
    ASSERT_EQ(::stat(answer->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(interviews_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST_F(AudioConversionTest, DamagedSourceFailsLeavesNoFileAndKeepsAnEarlierRecording) {
  testing::ScopedCapture capture;
  const stdfs::path damaged = temp_ / "damaged.m4a";
  std::ofstream(damaged) << "ftypM4A this is not a recording at all";

  // The id has no recording yet, so a failure must leave the folder with neither a result nor a
  // staging file.
  auto first = convert_with_ffmpeg(damaged.string(), "a1");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), kCouldNotConvert);
  EXPECT_TRUE(names_in(interviews_).empty());
  const auto warnings = capture.sink().messages(logging::Level::Warn, kConversionLogTarget);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("[interview audio] afconvert failed: ")) << warnings[0];
  // The text after the prefix comes from ffmpeg and may differ between its versions, so the test
  // only asks that there is some.
  EXPECT_GT(warnings[0].size(), std::string("[interview audio] afconvert failed: ").size());

  // A complete recording for the id survives a failed conversion of another source.
  auto good = convert_with_ffmpeg(make_recording("ok.m4a", "aac", 0.5).string(), "a1");
  ASSERT_TRUE(good.has_value()) << good.error();
  // The bytes are kept for comparison because the second failure uses the same id: writing
  // straight to the final name would damage this recording.
  const std::string before = read_all(*good);
  EXPECT_EQ(convert_with_ffmpeg(damaged.string(), "a1").error(), kCouldNotConvert);
  EXPECT_EQ(read_all(*good), before);
  EXPECT_EQ(names_in(interviews_), std::vector<std::string>{"interview_a1.wav"});
}

TEST_F(AudioConversionTest, PlaylistsAndFileListsAreRefusedNotFollowed) {
  testing::ScopedCapture capture;
  // Segments that ffmpeg would read through the file protocol if the list were followed.
  const stdfs::path segment = make_recording("seg.aac", "aac", 0.5);
  // Both lists carry the .m4a extension of a normal recording, so only their content shows what
  // they are.
  const stdfs::path hls = temp_ / "playlist.m4a";
  std::ofstream(hls) << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.5,\n" << segment.filename().string()
                     << "\n#EXTINF:0.5,\n" << segment.filename().string() << "\n#EXT-X-ENDLIST\n";
  const stdfs::path concat = temp_ / "list.m4a";
  std::ofstream(concat) << "ffconcat version 1.0\nfile " << segment.filename().string() << "\nfile "
                        << segment.filename().string() << "\n";
  for (const stdfs::path& source : {hls, concat}) {
    SCOPED_TRACE(source.filename().string());
    auto answer = convert_with_ffmpeg(source.string(), "pl");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), kCouldNotConvert);
    EXPECT_TRUE(names_in(interviews_).empty());
  }
  const auto warnings = capture.sink().messages(logging::Level::Warn, kConversionLogTarget);
  ASSERT_EQ(warnings.size(), 2u);
  // Any failed conversion answers kCouldNotConvert. The log text is what tells a refusal by
  // ffmpeg's whitelist from, for example, a segment that was opened and could not be decoded.
  for (const std::string& warning : warnings) EXPECT_NE(warning.find("not on whitelist"), std::string::npos) << warning;
}

TEST_F(AudioConversionTest, OutputReachingTheCapFailsAndLeavesNoFile) {
  testing::ScopedCapture capture;
  const stdfs::path source = make_recording("long.m4a", "aac", 2.0);  // about 128 000 bytes converted
  AudioConverter capped = build_audio_converter();
  // 2.0 s at 16 000 samples per second, one channel and 4 bytes per sample make 128 000 bytes.
  // This cap is half of that, so it is reached midway; the later cap of 256 000 is twice the size
  // and leaves room for the header.
  capped.output_cap = 64000;
  auto answer = convert(source.string(), "big", capped);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kTooLarge);
  EXPECT_TRUE(names_in(interviews_).empty());
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kConversionLogTarget),
            std::vector<std::string>{"[interview audio] afconvert output reached the limit of 64000 bytes"});

  // The same recording within a cap above its size converts.
  capped.output_cap = 256000;
  auto fits = convert(source.string(), "big", capped);
  ASSERT_TRUE(fits.has_value()) << fits.error();
  EXPECT_EQ(names_in(interviews_), std::vector<std::string>{"interview_big.wav"});
}

TEST_F(AudioConversionTest, ALongNonAsciiErrorKeepsItsReasonInTheLog) {
  testing::ScopedCapture capture;
  const stdfs::path source = temp_ / "in.m4a";
  std::ofstream(source) << "x";
  auto answer = convert(source.string(), "utf", stand_in("non_ascii_reason.sh"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kCouldNotConvert);
  const auto warnings = capture.sink().messages(logging::Level::Warn, kConversionLogTarget);
  ASSERT_EQ(warnings.size(), 1u);
  // The reason must begin with a whole character. \xc3\xa9 is one character of two bytes, and a
  // cut between them would leave a lone \xa9 after the prefix, which is not valid UTF-8.
  EXPECT_TRUE(warnings[0].starts_with("[interview audio] afconvert failed: \xc3\xa9")) << warnings[0].substr(0, 60);
  // The useful words stand at the very end of the converter's output, so shortening must drop text
  // from the front and keep the tail.
  EXPECT_TRUE(warnings[0].ends_with("\xc3\xa9Invalid data found when processing input"));
}

TEST_F(AudioConversionTest, ConverterFloodingStandardErrorFinishesNormally) {
  const stdfs::path source = temp_ / "in.m4a";
  std::ofstream(source) << "x";
  // A child that writes more to a pipe than it can hold blocks until somebody reads, so its
  // standard error has to be drained while it runs. Later tests use the same script simply as a
  // converter that succeeds and writes "converted".
  auto answer = convert(source.string(), "flood", stand_in("flood_stderr.sh"));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(read_all(*answer), "converted");
}

TEST_F(AudioConversionTest, TimeLimitEndsTheConverterAndRemovesItsOutput) {
  testing::ScopedCapture capture;
  const stdfs::path source = temp_ / "in.m4a";
  std::ofstream(source) << "x";
  // The limit of 1s also appears in the expected log line, so the two have to be changed together.
  auto answer = convert(source.string(), "slow", stand_in("never_ends.sh", 1s));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kTookTooLong);
  EXPECT_TRUE(names_in(interviews_).empty());
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, kConversionLogTarget),
            std::vector<std::string>{"[interview audio] afconvert timed out after 1s"});
}

TEST_F(AudioConversionTest, ConverterThatCannotStartIsReportedWithTheSystemText) {
  const stdfs::path source = temp_ / "in.m4a";
  std::ofstream(source) << "x";
  auto answer = convert(source.string(), "a", AudioConverter{temp_ / "no-such-ffmpeg", 5s});
  ASSERT_FALSE(answer.has_value());
  // Unlike a converter that ran and failed, one that cannot be started is answered with the
  // system's own text and error number, here ENOENT, which is 2.
  EXPECT_EQ(answer.error(), "failed to run afconvert: No such file or directory (os error 2)");
  EXPECT_TRUE(names_in(interviews_).empty());
}

TEST_F(AudioConversionTest, BadIdsAndSourcesAreRefusedBeforeAnythingIsMade) {
  const stdfs::path source = temp_ / "in.m4a";
  std::ofstream(source) << "x";
  stdfs::create_directories(temp_ / "folder.m4a");
  struct Case { std::string src, id, error; };
  // Ids with an underscore, a space, a path or a non-ASCII letter are refused, and the message
  // quotes the id with a quote, a backslash and a newline each escaped. "-i" is refused as a
  // relative path, so it never reaches the converter, where it would read as an option. A folder
  // gets the same answer as a missing file.
  const std::vector<Case> cases = {
      {source.string(), "", "invalid interview id: \"\""},
      {source.string(), "a b", "invalid interview id: \"a b\""},
      {source.string(), "a_b", "invalid interview id: \"a_b\""},
      {source.string(), "../x", "invalid interview id: \"../x\""},
      {source.string(), "\xc3\xbc", "invalid interview id: \"\xc3\xbc\""},
      {source.string(), "q\"\\\n", "invalid interview id: \"q\\\"\\\\\\n\""},
      {"in.m4a", "a", "source audio path is not absolute: in.m4a"},
      {"-i", "a", "source audio path is not absolute: -i"},
      {(temp_ / "missing.m4a").string(), "a", "source audio file not found: " + (temp_ / "missing.m4a").string()},
      {(temp_ / "folder.m4a").string(), "a", "source audio file not found: " + (temp_ / "folder.m4a").string()},
  };
  for (const Case& c : cases) {
    auto answer = convert(c.src, c.id, stand_in("flood_stderr.sh"));
    ASSERT_FALSE(answer.has_value()) << c.id;
    EXPECT_EQ(answer.error(), c.error);
  }
  // Not even the managed folder exists after all the cases, which shows that the checks come
  // before the first folder is made.
  EXPECT_FALSE(stdfs::exists(managed_));
}

TEST_F(AudioConversionTest, AppDataDirOtherThanTheManagedFolderIsRefusedWithNothingCreated) {
  const stdfs::path source = temp_ / "in.m4a";
  std::ofstream(source) << "x";
  const stdfs::path elsewhere = temp_ / "elsewhere";
  stdfs::create_directories(elsewhere);
  stdfs::create_directory_symlink(elsewhere, temp_ / "link-elsewhere");
  // In turn: an unrelated folder, a relative name, the parent of the managed folder, that parent
  // again spelled through "..", a link to elsewhere, and a folder with the right last name under
  // the wrong parent.
  const std::vector<std::string> refused = {
      elsewhere.string(), "palisor-data", data_.string(), (data_ / "palisor-data" / "..").string(),
      (temp_ / "link-elsewhere").string(), (data_ / "other" / "palisor-data").string()};
  for (const std::string& dir : refused) {
    auto answer = testing::convert_and_wait(ConversionRequest{source.string(), "a", dir}, stand_in("flood_stderr.sh"),
                                            data_);
    ASSERT_FALSE(answer.has_value()) << dir;
    EXPECT_TRUE(answer.error().starts_with("refusing appDataDir")) << answer.error();
  }
  // "palisor-data" itself a link to another folder: refused too.
  stdfs::create_directory_symlink(elsewhere, managed_);
  auto linked = convert(source.string(), "a", stand_in("flood_stderr.sh"));
  ASSERT_FALSE(linked.has_value());
  EXPECT_TRUE(linked.error().starts_with("refusing appDataDir")) << linked.error();
  EXPECT_TRUE(names_in(elsewhere).empty());
  EXPECT_FALSE(stdfs::exists(data_ / "other"));

  // Another spelling of the managed folder is the managed folder.
  stdfs::remove(managed_);
  auto spelled = testing::convert_and_wait(ConversionRequest{source.string(), "a", managed_.string() + "//./"},
                                           stand_in("flood_stderr.sh"), data_);
  EXPECT_TRUE(spelled.has_value()) << spelled.error();
}

TEST_F(AudioConversionTest, FailedRenameKeepsTheEarlierRecordingAndLeavesNoStaging) {
  const stdfs::path source = temp_ / "in.m4a";
  std::ofstream(source) << "x";
  ASSERT_TRUE(convert(source.string(), "r1", stand_in("flood_stderr.sh")).has_value());
  std::ofstream(interviews_ / "interview_r1.wav") << "earlier";
  fs::FaultyFs faulty;
  // The conversion itself succeeds and only its last step fails: each rename reports EIO, so the
  // staged output is complete but cannot take the final name.
  faulty.inject(fs::Fault{fs::FsOp::RenameAt, "*", EIO});
  auto answer = convert(source.string(), "r1", stand_in("flood_stderr.sh"), faulty);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "failed to store the converted audio: Input/output error (os error 5)");
  EXPECT_EQ(read_all(interviews_ / "interview_r1.wav"), "earlier");
  EXPECT_EQ(names_in(interviews_), std::vector<std::string>{"interview_r1.wav"});
}

// The program ended the call at its exit while the converter ran: the finished recording is not
// kept, and an earlier one of the id stays as it was; a call still open keeps it.
TEST_F(AudioConversionTest, ARecordingWhoseAnswerCanNoLongerBeSentIsNotKept) {
  const stdfs::path source = temp_ / "in.m4a";
  std::ofstream(source) << "x";
  // The ended call comes first and the open one last, because the steps after the loop write into
  // the folder that the open round leaves behind; a stream does not create a missing folder.
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "the call is open" : "the call was ended");
    stdfs::remove_all(managed_);
    int asked = 0;
    // The last argument is asked whether the answer can still be sent. It must be asked exactly
    // once for each conversion, and its reply alone decides whether the recording is kept.
    auto answer = testing::convert_and_wait(ConversionRequest{source.string(), "k", managed_.string()},
                                            stand_in("flood_stderr.sh"), data_, fs::real_fs(), [&] {
                                              ++asked;
                                              return open;
                                            });
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(answer.has_value(), open);
    EXPECT_EQ(names_in(interviews_), open ? std::vector<std::string>{"interview_k.wav"} : std::vector<std::string>{});
  }
  std::ofstream(interviews_ / "interview_k.wav") << "earlier";
  EXPECT_FALSE(testing::convert_and_wait(ConversionRequest{source.string(), "k", managed_.string()},
                                         stand_in("flood_stderr.sh"), data_, fs::real_fs(), [] { return false; }));
  EXPECT_EQ(read_all(interviews_ / "interview_k.wav"), "earlier");
  EXPECT_EQ(names_in(interviews_), std::vector<std::string>{"interview_k.wav"});
}

TEST_F(AudioConversionTest, InterviewsFolderThatIsALinkIsNotFollowed) {
  const stdfs::path source = temp_ / "in.m4a";
  std::ofstream(source) << "x";
  const stdfs::path elsewhere = temp_ / "elsewhere";
  stdfs::create_directories(elsewhere);
  stdfs::create_directories(managed_);
  // Here managed_ is a real folder and only the folder inside it is a link, so the check of the
  // app data folder passes and making the interviews folder has to notice it.
  stdfs::create_directory_symlink(elsewhere, interviews_);
  auto answer = convert(source.string(), "a", stand_in("flood_stderr.sh"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("failed to create interviews dir: ")) << answer.error();
  EXPECT_TRUE(names_in(elsewhere).empty());
}

TEST_F(AudioConversionTest, TwoConversionsForOneIdRunOneAfterTheOther) {
  const stdfs::path source = temp_ / "in.m4a";
  std::ofstream(source) << "x";
  std::expected<std::string, std::string> a, b;
  // Two blocking threads let both conversions run at the same time if nothing holds them apart.
  // With one thread the pool itself would put them in order and the test would prove nothing.
  Runtime runtime(clock::system_clock(), RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
  const auto convert_same = [&] {
    return testing::convert_and_wait(runtime, ConversionRequest{source.string(), "same", managed_.string()},
                                     stand_in("records_turns.sh"), data_);
  };
  // Each thread writes its own result and both are read after the joins, so they need no lock.
  std::thread first([&] { a = convert_same(); });
  std::thread second([&] { b = convert_same(); });
  first.join();
  second.join();
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  // Conversions that overlapped would log "start" twice before the first "end".
  EXPECT_EQ(read_all(data_ / "turns.log"), "start\nend\nstart\nend\n");
  EXPECT_EQ(names_in(interviews_), std::vector<std::string>{"interview_same.wav"});
}

// A stand-in converter that notes its start and end in "turns.log" two folders above its output
// and between them waits until a file "gate" appears there (at most about 60 s, then it fails).
AudioConverter gated_converter(const stdfs::path& folder) {
  const stdfs::path script = folder / "gated_converter.sh";
  // The empty loop leaves the last argument in `last`, so the output has to come last on the
  // command line, and a leading "file:" is cut off to get a plain path. For
  // data/palisor-data/interviews/x.wav, `top` is the data folder, where the tests look for the log
  // and put the gate.
  std::ofstream(script) << "#!/bin/sh\n"
                           "for last in \"$@\"; do :; done\n"
                           "out=${last#file:}\n"
                           "top=\"$(dirname \"$out\")/../..\"\n"
                           "echo start >> \"$top/turns.log\"\n"
                           "n=0\n"
                           "while [ ! -e \"$top/gate\" ]; do n=$((n+1)); [ $n -gt 6000 ] && exit 3; sleep 0.01; done\n"
                           "echo end >> \"$top/turns.log\"\n"
                           "printf converted > \"$out\"\n";
  // The stream above is a temporary and has closed the file by now. A script still open for
  // writing may be refused by the system when it is started.
  stdfs::permissions(script, stdfs::perms::owner_all);
  // The limit is twice the script's own wait of about 60 s, so a gate that never opens ends in the
  // script's exit code 3 and not in a timeout.
  return AudioConverter{script, 120s};
}

// The answers of queued conversions, in the order they came.
struct Answers {
  // Guards `got`, which the callbacks fill from other threads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<int, std::expected<std::string, std::string>>> got;

  // The callback keeps a plain pointer to this object, which therefore has to outlive it. The
  // number tells the calls apart, so a test can compare the order of answers with the order of
  // requests.
  ConversionDone slot(int number) {
    return [this, number](std::expected<std::string, std::string> answer) {
      std::lock_guard lock(mutex);
      got.emplace_back(number, std::move(answer));
      changed.notify_all();
    };
  }
  // Waits for at least `count` answers in total, including those that came before the call, and
  // returns false after 60 s.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return got.size() >= count; });
  }
};

// The whole text has to match, so a state that passes quickly can be missed. "start\n" can be
// awaited because the gate holds the converter there. 6000 tries of 10 ms give up after about a
// minute.
bool wait_for_file_text(const stdfs::path& file, const std::string& text) {
  for (int tries = 0; tries < 6000; ++tries) {
    if (read_all(file) == text) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Conversions of one id queued behind a running one hold no thread of the blocking pool: with
// more of them than the pool has threads, other blocking work still runs at once, and once the
// running one ends they run and answer one by one in the order they were asked for.
TEST_F(AudioConversionTest, ConversionsQueuedForOneIdHoldNoThreadAndAnswerInOrder) {
  const stdfs::path source = temp_ / "in.m4a";
  std::ofstream(source) << "x";
  const AudioConverter converter = gated_converter(temp_.path());
  Runtime runtime(clock::system_clock(), RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
  Answers answers;
  // One call runs and three wait. If the waiting ones held threads, both threads of the pool would
  // be taken and the job spawned below could not run.
  constexpr int kCalls = 4;  // the running one and one more queued than the pool has threads
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(convert_interview_audio_in_turn(runtime, ConversionRequest{source.string(), "queued", managed_.string()},
                                                converter, data_, answers.slot(i)));
  }
  // The first converter has to be inside its wait before the pool is probed; otherwise the probe
  // could run before there is anything to queue behind.
  ASSERT_TRUE(wait_for_file_text(data_ / "turns.log", "start\n")) << "the first conversion never started";

  std::promise<void> ran;
  ASSERT_TRUE(runtime.spawn_blocking([&ran] { ran.set_value(); }));
  ASSERT_EQ(ran.get_future().wait_for(60s), std::future_status::ready)
      << "another blocking job did not run while the conversions waited for their turn";
  {
    std::lock_guard lock(answers.mutex);
    EXPECT_TRUE(answers.got.empty()) << "nothing answers before the running conversion ends";
  }

  // Only the existence of the file counts. It stays in place, so the converters that follow pass
  // the gate without waiting.
  std::ofstream(data_ / "gate") << "open";
  ASSERT_TRUE(answers.wait_for(kCalls)) << "the queued conversions were not all answered";
  // All the calls made so far have answered, so nothing adds to `got` during this loop and it is
  // read without the lock.
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(answers.got[i].first, i);
    EXPECT_EQ(answers.got[i].second, (interviews_ / "interview_queued.wav").string());
  }
  EXPECT_EQ(read_all(data_ / "turns.log"), "start\nend\nstart\nend\nstart\nend\nstart\nend\n");
  EXPECT_EQ(names_in(interviews_), std::vector<std::string>{"interview_queued.wav"});

  // A failed check answers at once, queued behind nothing.
  ASSERT_TRUE(convert_interview_audio_in_turn(runtime, ConversionRequest{"relative.m4a", "queued", managed_.string()},
                                              converter, data_, answers.slot(kCalls)));
  ASSERT_TRUE(answers.wait_for(kCalls + 1));
  EXPECT_EQ(answers.got.back().second, std::unexpected(std::string("source audio path is not absolute: relative.m4a")));
}

// A turn that comes once the program is stopping finds the pool closed: that conversion does not
// run and its answer is dropped unanswered (the command then answers as any call cut by the exit).
TEST_F(AudioConversionTest, AQueuedConversionWhoseTurnComesAtTheExitDoesNotRun) {
  const stdfs::path source = temp_ / "in.m4a";
  std::ofstream(source) << "x";
  const AudioConverter converter = gated_converter(temp_.path());
  Runtime runtime(clock::system_clock(), RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
  Answers answers;
  auto dropped = std::make_shared<std::promise<void>>();
  // Tells when the queued callback is gone: the promise is set when the last copy of the callback
  // is destroyed. The callback holds it through a shared_ptr, so copies share one witness; setting
  // a promise twice would throw.
  struct Dropped {
    explicit Dropped(std::shared_ptr<std::promise<void>> told) : told(std::move(told)) {}
    ~Dropped() { told->set_value(); }
    std::shared_ptr<std::promise<void>> told;
  };
  auto queued_answered = std::make_shared<bool>(false);
  ConversionDone queued = [queued_answered, witness = std::make_shared<Dropped>(dropped)](
                              std::expected<std::string, std::string>) { *queued_answered = true; };
  const ConversionRequest request{source.string(), "at-exit", managed_.string()};
  ASSERT_TRUE(convert_interview_audio_in_turn(runtime, request, converter, data_, answers.slot(0)));
  // The callback is moved in because a copy left in this test would keep the witness alive, and
  // the wait for `dropped` below would run out.
  ASSERT_TRUE(convert_interview_audio_in_turn(runtime, request, converter, data_, std::move(queued)));
  ASSERT_TRUE(wait_for_file_text(data_ / "turns.log", "start\n")) << "the first conversion never started";
  // The second one's checks have run once a later blocking job has.
  std::promise<void> ran;
  ASSERT_TRUE(runtime.spawn_blocking([&ran] { ran.set_value(); }));
  ASSERT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);

  // The shutdown runs on a thread of its own because the first converter is still held at the
  // gate, which this thread opens later. A shutdown waiting here for that conversion would block
  // the step that lets it end.
  std::thread stopping([&runtime] { runtime.shutdown(); });
  for (int tries = 0; tries < 6000 && !runtime.stopping(); ++tries) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(runtime.stopping()) << "the shutdown never began";
  // The gate opens only once the runtime reports that it is stopping. Opened earlier, the first
  // conversion could end in time for the second to get a normal turn.
  std::ofstream(data_ / "gate") << "open";
  stopping.join();
  ASSERT_TRUE(answers.wait_for(1));
  // The conversion that was already running when the shutdown began is still finished, stored and
  // answered.
  EXPECT_EQ(answers.got[0].second, (interviews_ / "interview_at-exit.wav").string());
  EXPECT_EQ(dropped->get_future().wait_for(60s), std::future_status::ready) << "the queued answer was kept";
  EXPECT_FALSE(*queued_answered);
  EXPECT_EQ(read_all(data_ / "turns.log"), "start\nend\n") << "the queued conversion ran";
}

}  // namespace
}  // namespace palisor::interviews

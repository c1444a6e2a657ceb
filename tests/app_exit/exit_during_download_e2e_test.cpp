// Quitting while a model downloads, end to end: the test program (fixtures/download_program: the
// program with one more base model and a voice model of its own, served here over TLS at 2 KiB/s) runs headless against a real
// Secret Service (ctest runs these inside run_with_secret_service.sh; elsewhere they are skipped).
// Whatever ends it (the shell's exit request, quit_app, restart_app, the last window closed), the
// download's call is answered as at any exit, the process ends by itself (or the next image
// announces its window; how soon is bench_startup's figure), no file holds a partial model under its final name, and the next
// start on the same data folder opens its own window. The download ends at the program's stop, as
// its cancel ends it: the bound that ends a job still running is not what ends it.
#include "program_process.hpp"
#include "temp_dir.hpp"
#include "test_certificate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProgramProcess;

constexpr const char* kFirstWindowLine =
    R"({"window_created":"main","page":"index.html","title":"Palisor","width":1200.0,"height":800.0,)"
    R"("min_width":680.0,"min_height":540.0,"resizable":true,"centered":true})";
constexpr const char* kModelDownloadEnded = R"({"reply":1,"err":"command download_model ended without an answer"})";
constexpr const char* kVoiceDownloadEnded =
    R"({"reply":1,"err":"command download_audio_models ended without an answer"})";
constexpr std::size_t kModelBytes = 4u << 20;  // at 2 KiB/s: more than half an hour
// From the exit line to the end of the process (or the next image's start): a bound only a
// program that does not end reaches. The promised end (5 s) is measured by bench_startup.
constexpr auto kEndFaultBound = 30000ms;

std::string model_digest(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

struct ExitCase {
  const char* name;
  std::string line;          // what ends the program while the download runs
  std::string last_line;     // the last line of the running image
  bool restarts = false;
  bool voice = false;        // a voice model's download instead of a model's
};

class ExitDuringDownloadE2eTest : public ::testing::TestWithParam<ExitCase> {
 protected:
  void SetUp() override {
    const char* with_service = std::getenv("PALISOR_SECRET_SERVICE_TEST");
    const char* bin = std::getenv("PALISOR_TEST_BIN_DIR");
    if (with_service == nullptr || std::string(with_service) != "1" || bin == nullptr ||
        !stdfs::exists(stdfs::path(bin) / "download_program")) {
      GTEST_SKIP() << "needs the download test program and a private Secret Service (ctest: app_exit.secret_service)";
    }
    program_ = stdfs::path(bin) / "download_program";
    for (const char* folder : {"data", "state", "tmp", "tls"}) stdfs::create_directories(temp / folder);
    tls_ = testing::make_test_certificate(temp / "tls");
    server_.emplace(*tls_);
    const std::string bytes = testing::pattern_bytes(kModelBytes);
    digest_ = model_digest(bytes);
    server_->put("exit-test-base.gguf", bytes);
    server_->put("exit-test-voice.bin", bytes);
    server_->set_throttle(256, 125000);  // 2 KiB/s
  }

  std::map<std::string, std::string> env() const {
    return {{"XDG_DATA_HOME", (temp / "data").string()},
            {"XDG_STATE_HOME", (temp / "state").string()},
            {"TMPDIR", (temp / "tmp").string()},
            {"PALISOR_TEST_MODEL_URL", server_->url("exit-test-base.gguf")},
            {"PALISOR_TEST_MODEL_SIZE", std::to_string(kModelBytes)},
            {"PALISOR_TEST_MODEL_SHA256", digest_},
            {"PALISOR_TEST_VOICE_URL", server_->url("exit-test-voice.bin")},
            {"PALISOR_TEST_TRUST_FILE", tls_->certificate}};
  }

  // The test program in place of `palisor` (the launcher executes it with the arguments).
  std::unique_ptr<ProgramProcess> start(const std::string& stderr_name) const {
    return std::make_unique<ProgramProcess>(std::vector<std::string>{"--headless"}, env(), temp / stderr_name,
                                            std::vector<std::string>{"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"",
                                                                     program_.string()});
  }

  // Starts the model's (or the voice model's) download and reads until its bytes flow.
  void start_download(ProgramProcess& program, bool voice) const {
    if (voice) {
      const stdfs::path folder = temp / "data" / "com.palisor.app" / "palisor-data" / "audio-models";
      program.send(R"({"call":1,"window":"main","cmd":"download_audio_models","args":{"audioModelsDir":")" +
                   folder.string() + R"(","modelIds":["exit-test-voice"]}})");
      ASSERT_TRUE(program.line_starting(R"({"event":"audio-model://progress")")) << program.error_text();
    } else {
      program.send(R"({"call":1,"window":"main","cmd":"download_model","args":{"name":"exit-test-base"}})");
      ASSERT_TRUE(program.line_starting(R"({"event":"download-progress")")) << program.error_text();
    }
  }

  // Files under the data folder that carry a model's final name outside the voice downloads'
  // staging folder (where a resume takes them up again).
  std::vector<std::string> final_named_files() const {
    std::vector<std::string> found;
    for (auto it = stdfs::recursive_directory_iterator(temp / "data"); it != stdfs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".download-staging") {
        it.disable_recursion_pending();
        continue;
      }
      const auto& entry = *it;
      const stdfs::path name = entry.path().filename();
      if (name == "exit-test-base.gguf" || name == "exit-test-voice.bin") found.push_back(entry.path().string());
    }
    return found;
  }

  std::string log_text() const {
    std::ifstream in(temp / "state" / "com.palisor.app" / "Palisor.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  testing::TempDir temp;

 private:
  stdfs::path program_;
  std::optional<testing::TlsFiles> tls_;
  std::optional<testing::LoopbackServer> server_;
  std::string digest_;
};

TEST_P(ExitDuringDownloadE2eTest, TheProgramEndsByItselfAndTheNextStartOpensAWindow) {
  const ExitCase& exit_case = GetParam();
  auto program = start("first.err");
  ASSERT_EQ(program->next_line(), kFirstWindowLine) << program->error_text();
  start_download(*program, exit_case.voice);
  if (HasFatalFailure()) return;

  program->send(exit_case.line);
  std::vector<std::string> lines;
  while (auto line = program->next_line()) {
    if (line->starts_with(R"({"event":)")) continue;  // progress still comes until the end
    lines.push_back(*line);
    if (*line == exit_case.last_line) break;
  }
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.back(), exit_case.last_line) << program->error_text();
  EXPECT_NE(std::find(lines.begin(), lines.end(), exit_case.voice ? kVoiceDownloadEnded : kModelDownloadEnded),
            lines.end())
      << ::testing::PrintToString(lines);
  const auto ended_at = std::chrono::steady_clock::now();

  if (exit_case.restarts) {
    // The old image ends, up to the new image's first log record; the new image's keyring and
    // database start after it are only waited for.
    const auto starts = [&] {
      const std::string log = log_text();
      std::size_t count = 0;
      for (auto at = log.find("starting with the headless shell"); at != std::string::npos;
           at = log.find("starting with the headless shell", at + 1)) {
        ++count;
      }
      return count;
    };
    while (starts() < 2 && std::chrono::steady_clock::now() - ended_at < kEndFaultBound) {
      std::this_thread::sleep_for(10ms);
    }
    const auto old_end = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended_at);
    EXPECT_EQ(starts(), 2u) << "the new image never started after the restarting line";
    // The next image announces its window in the same process.
    const auto window = program->line_starting(R"({"window_created":"main")");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended_at);
    ASSERT_TRUE(window) << program->error_text();
    std::printf("figure: restarting line to the new image's start %lld ms, to its window line %lld ms, with a download running\n",
                static_cast<long long>(old_end.count()), static_cast<long long>(took.count()));
    program->finish();
  } else {
    EXPECT_TRUE(program->ended_within(kEndFaultBound)) << "the process did not end after its exit line\n"
                                                       << program->error_text();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended_at);
    std::printf("figure: exit line to the end of the process with a download running: %lld ms\n",
                static_cast<long long>(took.count()));
    EXPECT_EQ(program->exit_code(), 0);
    program->finish();
  }
  EXPECT_EQ(final_named_files(), std::vector<std::string>{});
  // The download ended at the program's stop, not at the bound that ends a job still running
  // (another job at the bound, a checkpoint's sync under load, is not what this asks).
  const std::string log = log_text();
  for (std::size_t at = log.find("still running"); at != std::string::npos; at = log.find("still running", at + 1)) {
    const std::string record = log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(record.find("download"), std::string::npos) << record;
  }

  // The next start on the same data folder is a first copy of its own.
  auto next = start("next.err");
  EXPECT_EQ(next->next_line(), kFirstWindowLine) << next->error_text();
  next->finish();
  EXPECT_EQ(next->exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Exits, ExitDuringDownloadE2eTest,
    ::testing::Values(
        ExitCase{"ExitRequest", R"({"exit_request":true})", R"({"exit":0})"},
        ExitCase{"ExitRequestDuringAVoiceModelDownload", R"({"exit_request":true})", R"({"exit":0})", false, true},
        ExitCase{"QuitApp", R"({"call":2,"window":"main","cmd":"quit_app","args":{"install":false}})", R"({"exit":0})"},
        ExitCase{"RestartApp", R"({"call":2,"window":"main","cmd":"restart_app","args":{"install":false}})",
                 R"({"restarting":true})", true},
        ExitCase{"LastWindowClosed", R"({"close_window":"main"})", R"({"exit":0})"}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace palisor

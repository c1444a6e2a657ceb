// One model's download over TLS: the probe's source choice (range ignored, unknown or wrong
// total, 404, no answer while a cancel comes, proxies refusing with 403 or 407), the streamed
// body's checks (one byte too long, a clean short body, a wrong digest, no declared length),
// the exact Warn lines and the progress events.
#include "voice_download_world.hpp"

#include "capture_sink.hpp"
#include "connect_proxy.hpp"
#include "http_client/proxy_failure.hpp"
#include "platform/clock/manual_clock.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace palisor::voice {
namespace {

namespace stdfs = std::filesystem;
using ::palisor::testing::ServerFault;
using testing::VoiceDownloadWorld;

constexpr std::string_view kSidecar = "palisor_lib::audio_sidecar";
constexpr std::string_view kManager = "palisor_lib::model_manager";

class TransferTest : public ::testing::Test {
 protected:
  std::expected<void, std::string> run(const VoiceModelSpec& entry, std::uint64_t completed = 0,
                                       std::uint64_t total = 0) {
    const stdfs::path staging = world.models_dir() / ".download-staging" / entry.id;
    stdfs::create_directories(staging);
    auto client = http_client::build_client(options);
    return download_voice_model(
        VoiceTransfer{world.models_dir(), entry, staging, completed, total, cancel, *client, *world.app, world.io, proxies});
  }
  std::vector<std::string> warnings(std::string_view target) { return capture.sink().messages(logging::Level::Warn, target); }
  stdfs::path staged(const VoiceModelSpec& entry) {
    return world.models_dir() / ".download-staging" / entry.id / artifact_file_name(entry.artifacts[0].filename);
  }

  VoiceDownloadWorld world;
  http_client::ClientOptions options = world.client_options();
  Poisonable<bool> cancel{false};
  clock::ManualClock proxy_clock;
  testing::OneProxyResolver no_proxy{""};
  http_client::ProxyCache proxies{proxy_clock, no_proxy};
  ::palisor::testing::ScopedCapture capture;
};

TEST_F(TransferTest, StreamsVerifiesAndPublishesWithProgressPerChunk) {
  const auto entry = world.single("alpha", 3 << 20);
  stdfs::create_directories(world.models_dir() / "alpha");
  std::ofstream(world.models_dir() / "alpha/alpha.bin") << "an old file of the wrong size";
  ASSERT_TRUE(run(entry, 1000, 1000 + (3 << 20) + 500));
  EXPECT_EQ(testing::slurp(world.models_dir() / "alpha/alpha.bin"), world.bytes_of("alpha/alpha.bin"));
  EXPECT_FALSE(stdfs::exists(staged(entry)));
  const auto events = world.progress();
  ASSERT_GT(events.size(), 2u);  // one per chunk the client hands over
  std::uint64_t last = 0;
  for (const auto& event : events) {
    EXPECT_EQ(event.file, "alpha/alpha.bin");
    EXPECT_EQ(event.total, 1000u + (3 << 20) + 500);
    EXPECT_GT(event.downloaded, last);
    last = event.downloaded;
  }
  EXPECT_EQ(last, 1000u + (3 << 20));
  EXPECT_EQ(world.primary->ranges(), (std::vector<std::string>{"bytes=0-0", ""}));
  EXPECT_EQ(world.mirror->requests(), 0u);
  EXPECT_TRUE(warnings(kSidecar).empty());
}

TEST_F(TransferTest, ProgressPayload) {
  EXPECT_EQ(write_json(voice_progress_json("a/b.bin", 0, 0, 0, 0)),
            R"({"file":"a/b.bin","downloaded_bytes":0,"total_bytes":0,"percent":100.0,"speed_mbps":0.0})");
  EXPECT_EQ(write_json(voice_progress_json("a/b.bin", 50, 200, 1048576, 0.5)),
            R"({"file":"a/b.bin","downloaded_bytes":50,"total_bytes":200,"percent":25.0,"speed_mbps":2.0})");
}

TEST_F(TransferTest, RejectedPrimaryFallsBackToTheMirror) {
  const std::size_t size = 4096;
  struct Case {
    std::string name;
    ServerFault fault;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"range ignored", ServerFault::FullBodyFor206, "expected 206 Partial Content, got 200 OK"},
      {"unknown total", ServerFault::UnknownTotal, "expected a 4096 byte file, server reports None"},
      {"not found", ServerFault::NotFound, "expected 206 Partial Content, got 404 Not Found"},
      {"total one off", ServerFault::None, "expected a 4096 byte file, server reports Some(4097)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = world.single("m" + std::to_string(&c - cases.data()), size);
    if (c.name == "total one off") world.primary->put("resolve/rev/" + entry.id + ".bin", std::string(size + 1, 'x'));
    world.primary->set_fault(c.fault, 1, false);
    const std::size_t mirror_before = world.mirror->requests();
    capture.sink().clear();
    ASSERT_TRUE(run(entry));
    EXPECT_EQ(warnings(kManager),
              (std::vector<std::string>{"[model download] source " + entry.artifacts[0].url + " rejected: " + c.reason}));
    EXPECT_EQ(world.mirror->requests(), mirror_before + 2);
    EXPECT_EQ(testing::slurp(world.models_dir() / entry.artifacts[0].filename), world.bytes_of(entry.artifacts[0].filename));
  }
}

TEST_F(TransferTest, APlainHttpSourceIsRefused) {
  auto entry = world.single("alpha", 100);
  std::string& url = entry.artifacts[0].url;
  url.replace(0, 5, "http");
  ASSERT_TRUE(run(entry));
  EXPECT_EQ(warnings(kManager), (std::vector<std::string>{"[model download] source " + url +
                                                          " rejected: error sending request for url (" + url +
                                                          "): URL scheme is not allowed: http"}));
  EXPECT_EQ(world.primary->requests(), 0u);
}

TEST_F(TransferTest, NoSourceGivesTheRetryText) {
  const auto entry = world.single("alpha", 100);
  world.primary->set_fault(ServerFault::NotFound, -1, false);
  world.mirror->set_fault(ServerFault::FullBodyFor206, -1, false);
  auto failed = run(entry);
  EXPECT_EQ(failed.error(), kNotDownloaded);
  EXPECT_EQ(warnings(kManager).size(), 2u);
  EXPECT_EQ(warnings(kSidecar),
            (std::vector<std::string>{
                "alpha/alpha.bin: no source served it: The AI model could not be downloaded. Retry the download.",
                "alpha/alpha.bin: The transcription model could not be downloaded. Retry the download."}));
  EXPECT_FALSE(stdfs::exists(world.models_dir() / "alpha/alpha.bin"));
}

TEST_F(TransferTest, CancelWhileTheProbeGetsNoAnswerLeavesTheMirrorUntried) {
  const auto entry = world.single("alpha", 100);
  world.primary->set_fault(ServerFault::NoAnswer, -1, false);
  std::thread canceller([&] {
    while (world.primary->requests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    **cancel.lock() = true;
  });
  auto failed = run(entry);
  canceller.join();
  EXPECT_EQ(failed.error(), "cancelled");
  EXPECT_EQ(world.mirror->requests(), 0u);
  EXPECT_TRUE(warnings(kManager).empty());
  EXPECT_EQ(warnings(kSidecar), (std::vector<std::string>{"alpha/alpha.bin: cancelled"}));
  world.primary->release_stalls();
}

TEST_F(TransferTest, CancelBeforeAFileOrAfterTheLastIsNotLogged) {
  const auto entry = world.single("alpha", 100);
  **cancel.lock() = true;
  EXPECT_EQ(run(entry).error(), "cancelled");
  EXPECT_EQ(world.primary->requests(), 0u);
  EXPECT_TRUE(warnings(kSidecar).empty());
}

TEST_F(TransferTest, BodyFaults) {
  const std::size_t size = 1 << 20;
  struct Case {
    std::string name;
    ServerFault fault;
    bool wrong_digest;
    std::string error;
    std::vector<std::string> sidecar_lines;  // before "{filename}: {error}"
  };
  const std::vector<Case> cases = {
      {"one byte too long", ServerFault::OneByteLong, false, "artifact exceeded expected 1048576 bytes before validation", {}},
      {"clean short body", ServerFault::ShortBody, false, std::string(kNotVerified),
       {"artifact size mismatch: expected 1048576 bytes, got 524288"}},
      {"wrong digest", ServerFault::None, true, std::string(kNotVerified), {}},
      {"no declared length", ServerFault::ChunkedWhole, false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = world.single("b" + std::to_string(&c - cases.data()), size);
    std::string digest = entry.artifacts[0].sha256;
    if (c.wrong_digest) {
      for (char& ch : entry.artifacts[0].sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    world.primary->set_fault(c.fault, 1);
    capture.sink().clear();
    const std::size_t events_before = world.progress().size();
    auto result = run(entry);
    const auto target = world.models_dir() / entry.artifacts[0].filename;
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(testing::slurp(target), world.bytes_of(entry.artifacts[0].filename));
      continue;
    }
    EXPECT_EQ(result.error(), c.error);
    auto lines = c.sidecar_lines;
    if (c.wrong_digest)
      lines.push_back("artifact checksum mismatch: expected " + entry.artifacts[0].sha256 + ", got " + digest);
    lines.push_back(entry.artifacts[0].filename + ": " + c.error);
    EXPECT_EQ(warnings(kSidecar), lines);
    EXPECT_FALSE(stdfs::exists(staged(entry)));
    EXPECT_FALSE(stdfs::exists(target));
    const auto events = world.progress();
    for (std::size_t i = events_before; i < events.size(); ++i) EXPECT_LE(events[i].downloaded, size);
  }
}

TEST_F(TransferTest, ProxyFailuresGiveTheProxyTexts) {
  using ::palisor::testing::ConnectProxy;
  const auto entry = world.single("alpha", 100);
  for (auto mode : {ConnectProxy::Mode::Refuse, ConnectProxy::Mode::RequireAuth}) {
    ConnectProxy proxy(mode);
    testing::OneProxyResolver resolver(proxy.url());
    http_client::ProxyCache cache(proxy_clock, resolver);
    // The primary goes through the proxy; the mirror is direct and fails otherwise (closed port).
    const std::string primary = entry.artifacts[0].url;
    options.proxy_for = [&](std::string_view url) {
      return url == primary ? cache.proxy_for_url(url) : http_client::ProxyDecision{};
    };
    auto closed = entry;
    closed.artifacts[0].mirror_url =
        "https://127.0.0.1:" + std::to_string(::palisor::testing::closed_local_port()) + "/voice/alpha/alpha.bin";
    const stdfs::path staging = world.models_dir() / ".download-staging" / "alpha";
    stdfs::create_directories(staging);
    auto client = http_client::build_client(options);
    auto failed = download_voice_model(
        VoiceTransfer{world.models_dir(), closed, staging, 0, 100, cancel, *client, *world.app, world.io, cache});
    const auto kind = mode == ConnectProxy::Mode::Refuse ? http_client::ProxyFailure::Blocked
                                                         : http_client::ProxyFailure::AuthRequired;
    EXPECT_EQ(failed.error(), http_client::proxy_error_text(kind));
    EXPECT_EQ(proxy.tunnels(), 1);
    EXPECT_EQ(world.primary->requests(), 0u);
  }
}

}  // namespace
}  // namespace palisor::voice

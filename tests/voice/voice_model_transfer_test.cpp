// One model's download over TLS: the probe's source choice (range ignored, unknown or wrong
// total, 404, no answer while a cancel comes, proxies refusing with 403 or 407), the streamed
// body's checks (one byte too long, a clean short body, a wrong digest, no declared length),
// the exact Warn lines and the progress events; a server that never ends its headers or trickles
// its body, direct and through the proxy, cancelled or failing the stall floor by itself.
#include "voice_download_world.hpp"

#include "capture_sink.hpp"
#include "connect_proxy.hpp"
#include "scripted_server.hpp"
#include "http_client/proxy_failure.hpp"
#include "platform/clock/manual_clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

namespace palisor::voice {
namespace {

namespace stdfs = std::filesystem;
using ::palisor::testing::ServerFault;
using testing::VoiceDownloadWorld;

// The two log targets the tests tell apart: rejected sources are logged under the manager's,
// failures of a file under the sidecar's.
constexpr std::string_view kSidecar = "palisor_lib::audio_sidecar";
constexpr std::string_view kManager = "palisor_lib::model_manager";

// Drives the transfer of one model directly, without the id selection and folder check of a whole
// run. Member order matters: the client options come from the world, and the proxy cache is built
// from the clock and resolver declared before it.
class TransferTest : public ::testing::Test {
 protected:
  // Creates the staging folder itself and builds a new client on each call, so a change to the
  // options made before the call takes effect. completed is the byte count of models already done,
  // and total is that of the whole run.
  std::expected<void, std::string> run(const VoiceModelSpec& entry, std::uint64_t completed = 0,
                                       std::uint64_t total = 0) {
    const stdfs::path staging = world.models_dir() / ".download-staging" / entry.id;
    stdfs::create_directories(staging);
    auto client = http_client::build_client(options);
    return download_voice_model(
        VoiceTransfer{world.models_dir(), entry, staging, completed, total, cancel, *client, *world.app, world.io, proxies});
  }
  std::vector<std::string> warnings(std::string_view target) { return capture.sink().messages(logging::Level::Warn, target); }
  // The staged file drops the folder part of its name: "alpha/alpha.bin" is staged as
  // .download-staging/alpha/alpha.bin, while its final path keeps the name as given.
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

// Poses as the middle of a larger run: 1000 bytes done before it, 3145728 of its own and 500 still
// to come. Events must therefore carry the total 3147228 and end at 3146728, short of the total.
TEST_F(TransferTest, StreamsVerifiesAndPublishesWithProgressPerChunk) {
  const auto entry = world.single("alpha", 3 << 20);
  stdfs::create_directories(world.models_dir() / "alpha");
  // A file already under the final name must be replaced, not kept and not appended to.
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
    // Strictly greater, so an event that adds no bytes would fail, as would a count that restarts
    // for this model.
    EXPECT_GT(event.downloaded, last);
    last = event.downloaded;
  }
  EXPECT_EQ(last, 1000u + (3 << 20));
  // The probe asks for the first byte only; the empty entry is the transfer, which sends no Range
  // header and fetches the file from its start.
  EXPECT_EQ(world.primary->ranges(), (std::vector<std::string>{"bytes=0-0", ""}));
  EXPECT_EQ(world.mirror->requests(), 0u);
  EXPECT_TRUE(warnings(kSidecar).empty());
}

TEST_F(TransferTest, ProgressPayload) {
  // A zero total counts as complete and zero elapsed time as speed 0.0, so neither division by
  // zero reaches the payload.
  EXPECT_EQ(write_json(voice_progress_json("a/b.bin", 0, 0, 0, 0)),
            R"({"file":"a/b.bin","downloaded_bytes":0,"total_bytes":0,"percent":100.0,"speed_mbps":0.0})");
  // 50 of 200 bytes is 25 percent. The last two arguments are bytes and seconds: 1048576 bytes in
  // 0.5 s is 2097152 per second, shown as 2.0, so the speed is in units of 1048576 bytes per
  // second.
  EXPECT_EQ(write_json(voice_progress_json("a/b.bin", 50, 200, 1048576, 0.5)),
            R"({"file":"a/b.bin","downloaded_bytes":50,"total_bytes":200,"percent":25.0,"speed_mbps":2.0})");
}

// Each case spoils only the primary's answer to the probe, so the download still succeeds from the
// mirror and leaves one Warn line that names the source and the reason.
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
    // The case's position in the vector gives it its own id, m0 to m3, so no case finds a file an
    // earlier one installed. This works only because c is a reference into the vector.
    auto entry = world.single("m" + std::to_string(&c - cases.data()), size);
    // Puts a file of 4097 bytes on the primary in place of the right one, while the catalogue
    // entry and the mirror stay at 4096. The server itself behaves normally in this case.
    if (c.name == "total one off") world.primary->put("resolve/rev/" + entry.id + ".bin", std::string(size + 1, 'x'));
    // The fault is used once, and the false makes it hit the probe. BodyFaults leaves that
    // argument out, and there the probe passes and the transfer is hit.
    world.primary->set_fault(c.fault, 1, false);
    const std::size_t mirror_before = world.mirror->requests();
    capture.sink().clear();
    ASSERT_TRUE(run(entry));
    EXPECT_EQ(warnings(kManager),
              (std::vector<std::string>{"[model download] source " + entry.artifacts[0].url + " rejected: " + c.reason}));
    // Two more requests: the mirror is probed like the primary before its body is fetched.
    EXPECT_EQ(world.mirror->requests(), mirror_before + 2);
    EXPECT_EQ(testing::slurp(world.models_dir() / entry.artifacts[0].filename), world.bytes_of(entry.artifacts[0].filename));
  }
}

// The client refuses the scheme before it sends anything, which counts as a rejected source, so
// the mirror still serves the file. The test with the plain scripted server has to switch
// https_only off for this reason.
TEST_F(TransferTest, APlainHttpSourceIsRefused) {
  auto entry = world.single("alpha", 100);
  std::string& url = entry.artifacts[0].url;
  // Replaces the five letters of "https" and leaves the rest of the address as it was.
  url.replace(0, 5, "http");
  ASSERT_TRUE(run(entry));
  EXPECT_EQ(warnings(kManager), (std::vector<std::string>{"[model download] source " + url +
                                                          " rejected: error sending request for url (" + url +
                                                          "): URL scheme is not allowed: http"}));
  EXPECT_EQ(world.primary->requests(), 0u);
}

// Both sources fail their probe on every request, for different reasons, so there is one manager
// line for each.
TEST_F(TransferTest, NoSourceGivesTheRetryText) {
  const auto entry = world.single("alpha", 100);
  world.primary->set_fault(ServerFault::NotFound, -1, false);
  world.mirror->set_fault(ServerFault::FullBodyFor206, -1, false);
  auto failed = run(entry);
  EXPECT_EQ(failed.error(), kNotDownloaded);
  EXPECT_EQ(warnings(kManager).size(), 2u);
  // Two texts on purpose: the first line records that the source search failed, the second carries
  // the error the caller gets, prefixed with the file name.
  EXPECT_EQ(warnings(kSidecar),
            (std::vector<std::string>{
                "alpha/alpha.bin: no source served it: The AI model could not be downloaded. Retry the download.",
                "alpha/alpha.bin: The transcription model could not be downloaded. Retry the download."}));
  EXPECT_FALSE(stdfs::exists(world.models_dir() / "alpha/alpha.bin"));
}

// A cancel during the probe ends the download at once. It must not be taken for a rejected source,
// which would log a manager line and go on to the mirror.
TEST_F(TransferTest, CancelWhileTheProbeGetsNoAnswerLeavesTheMirrorUntried) {
  const auto entry = world.single("alpha", 100);
  world.primary->set_fault(ServerFault::NoAnswer, -1, false);
  // Once the probe has reached the server it waits for an answer that never comes.
  std::thread canceller([&] {
    // Waits up to 12000 x 5 ms, one minute, for the probe to arrive. The flag is raised even if it
    // never does, so that the download can end and the join below returns.
    for (int i = 0; i < 12000 && world.primary->requests() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(world.primary->requests(), 1u) << "the probe never reached the server";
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

// The flag is already up when the download starts, so it ends before the first request. It leaves
// no sidecar line, unlike a cancel in mid-request, which logs the file name with "cancelled".
TEST_F(TransferTest, CancelBeforeAFileOrAfterTheLastIsNotLogged) {
  const auto entry = world.single("alpha", 100);
  **cancel.lock() = true;
  EXPECT_EQ(run(entry).error(), "cancelled");
  EXPECT_EQ(world.primary->requests(), 0u);
  EXPECT_TRUE(warnings(kSidecar).empty());
}

// The probe succeeds in each case and the fault lies in the body. The fault is set for one use, so
// a second attempt would get a good file; the expected errors show that a bad body ends the
// download without a retry or a turn to the mirror.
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
    // Copied before the entry's digest is changed, because the log line must show the digest
    // computed from the bytes, in lower case.
    std::string digest = entry.artifacts[0].sha256;
    if (c.wrong_digest) {
      // The wrong digest is the right one in upper case, which also shows that the comparison is
      // case-sensitive.
      for (char& ch : entry.artifacts[0].sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    world.primary->set_fault(c.fault, 1);
    capture.sink().clear();
    // Progress events pile up in the world over all cases, so each case looks only at those added
    // after this point.
    const std::size_t events_before = world.progress().size();
    auto result = run(entry);
    const auto target = world.models_dir() / entry.artifacts[0].filename;
    // An empty error marks the case that must succeed: a body without a declared length is
    // accepted, because the bytes received are counted and hashed anyway.
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(testing::slurp(target), world.bytes_of(entry.artifacts[0].filename));
      continue;
    }
    EXPECT_EQ(result.error(), c.error);
    auto lines = c.sidecar_lines;
    if (c.wrong_digest)
      lines.push_back("artifact checksum mismatch: expected " + entry.artifacts[0].sha256 + ", got " + digest);
    // The specific lines come first and the file's own line last; the comparison covers order and
    // count.
    lines.push_back(entry.artifacts[0].filename + ": " + c.error);
    EXPECT_EQ(warnings(kSidecar), lines);
    // After a failure the staged file is gone and nothing has appeared under the final name.
    EXPECT_FALSE(stdfs::exists(staged(entry)));
    EXPECT_FALSE(stdfs::exists(target));
    const auto events = world.progress();
    // With one byte too many, the surplus is refused before it is reported, so progress never
    // passes the expected 1048576 bytes.
    for (std::size_t i = events_before; i < events.size(); ++i) EXPECT_LE(events[i].downloaded, size);
  }
}

// When one source fails at the proxy and the other fails to connect, the user must get the proxy's
// text, since that is the cause they can act on.
TEST_F(TransferTest, ProxyFailuresGiveTheProxyTexts) {
  using ::palisor::testing::ConnectProxy;
  const auto entry = world.single("alpha", 100);
  for (auto mode : {ConnectProxy::Mode::Refuse, ConnectProxy::Mode::RequireAuth}) {
    ConnectProxy proxy(mode);
    testing::OneProxyResolver resolver(proxy.url());
    http_client::ProxyCache cache(proxy_clock, resolver);
    // The primary goes through the proxy; the mirror is direct and fails otherwise (closed port).
    const std::string primary = entry.artifacts[0].url;
    // Only the primary's address is looked up in the cache; a default decision means a direct
    // connection. The function refers to locals of this round, so it is set again before each
    // round builds its client.
    options.proxy_for = [&](std::string_view url) {
      return url == primary ? cache.proxy_for_url(url) : http_client::ProxyDecision{};
    };
    // Works on a copy, so the shared entry keeps its mirror address for the next round.
    auto closed = entry;
    closed.artifacts[0].mirror_url =
        "https://127.0.0.1:" + std::to_string(::palisor::testing::closed_local_port()) + "/voice/alpha/alpha.bin";
    const stdfs::path staging = world.models_dir() / ".download-staging" / "alpha";
    stdfs::create_directories(staging);
    auto client = http_client::build_client(options);
    // Called directly instead of through run(), which would pass the fixture's cache, the one
    // without a proxy, and not this round's.
    auto failed = download_voice_model(
        VoiceTransfer{world.models_dir(), closed, staging, 0, 100, cancel, *client, *world.app, world.io, cache});
    const auto kind = mode == ConnectProxy::Mode::Refuse ? http_client::ProxyFailure::Blocked
                                                         : http_client::ProxyFailure::AuthRequired;
    EXPECT_EQ(failed.error(), http_client::proxy_error_text(kind));
    // One tunnel request is made and refused, so the primary behind the proxy never sees anything.
    EXPECT_EQ(proxy.tunnels(), 1);
    EXPECT_EQ(world.primary->requests(), 0u);
  }
}

// Covers the ways a silent or slow transfer can end: the user's cancel, the stall floor, or the
// client's read time-out. Each case leaves just one of them able to act in time, so the error text
// shows which one ended it.
TEST_F(TransferTest, AServerThatStopsSendingIsCancelledOrFailsByItself) {
  using namespace std::chrono_literals;
  // A plain server of the test's own answers the probe in full on a connection it keeps, then
  // the transfer with a header block it never ends, or with a body that trickles.
  using ::palisor::testing::ConnectProxy;
  using ::palisor::testing::ScriptedServer;
  using Reply = ScriptedServer::Reply;
  const std::uint64_t size = 100;
  enum Shape { UnendedHeaders, SilentBody, TricklingBody };
  // Atomic because the server's handler reads it while answering and the test changes it between
  // cases.
  std::atomic<Shape> shape{UnendedHeaders};
  ScriptedServer server([&](const std::string& head) {
    using ::palisor::testing::response_head;
    // The probe is recognised by its Range header. The total of 100 matches the entry, and the
    // connection stays open so that the transfer travels over the same one.
    if (head.find("Range: bytes=0-0") != std::string::npos)
      return Reply{response_head("206 Partial Content", {"Content-Range: bytes 0-0/100", "Content-Length: 1"}) + "x",
                   {}, {}, Reply::After::KeepOpen};
    if (shape == TricklingBody) return Reply{response_head("200 OK", {"Content-Length: 100"}), std::string(size, 'y'), 100ms};
    // The last argument says whether the header block is closed: with a silent body it is, and no
    // body follows; otherwise the blank line that ends the headers never comes.
    return Reply{response_head("200 OK", {"Content-Length: 100"}, shape == SilentBody)};
  });
  ConnectProxy relay(ConnectProxy::Mode::Relay);
  enum class Ending { Cancel, Floor, ClientTimeOut };
  struct Case {
    std::string name;
    bool through_proxy;
    Shape shape;
    Ending ending;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"headers never end, cancelled", false, UnendedHeaders, Ending::Cancel, "cancelled"},
      {"headers never end through the proxy, cancelled", true, UnendedHeaders, Ending::Cancel, "cancelled"},
      {"headers never end, under the floor", false, UnendedHeaders, Ending::Floor, std::string(kStoppedSending)},
      {"headers never end through the proxy, under the floor", true, UnendedHeaders, Ending::Floor,
       std::string(kStoppedSending)},
      // The client's own read time-out on the connection the probe left: the server's silence.
      {"headers never end through the proxy, the client's time-out", true, UnendedHeaders, Ending::ClientTimeOut,
       "download failed for alpha/alpha.bin: error sending request for url"},
      {"a silent body through the proxy, cancelled", true, SilentBody, Ending::Cancel, "cancelled"},
      {"a trickling body, under the floor", false, TricklingBody, Ending::Floor, std::string(kStoppedSending)},
  };
  auto entry = world.single("alpha", size);
  entry.artifacts[0].url = server.url("/alpha.bin");
  // Nothing listens at the mirror's address, so a rejected probe could not be hidden by a good
  // copy from there. No case gets as far as checking the digest.
  entry.artifacts[0].mirror_url = "http://127.0.0.1:" + std::to_string(::palisor::testing::closed_local_port()) + "/m";
  entry.artifacts[0].size_bytes = size;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shape.store(c.shape);
    testing::OneProxyResolver resolver(c.through_proxy ? relay.url() : "");
    http_client::ProxyCache cache(proxy_clock, resolver);
    auto options = world.client_options();
    options.https_only = false;
    options.proxy_for = [&](std::string_view url) { return cache.proxy_for_url(url); };
    http_client::StallFloor stall{1024, 1000ms};
    // The floor is 1024 bytes in each 1000 ms. Outside the floor cases the window grows to 600 s,
    // far beyond the waits of 60 s and 20 s below, so the floor cannot be what ended the transfer.
    if (c.ending != Ending::Floor) stall.window = 600s;
    if (c.ending == Ending::ClientTimeOut) options.read_timeout = 1s;
    auto client = http_client::build_client(options);
    const stdfs::path staging = world.models_dir() / ".download-staging" / entry.id;
    stdfs::create_directories(staging);
    // A flag of its own for each case, since a raised one would cancel the next case before its
    // first request.
    Poisonable<bool> flag{false};
    // The server and the relay serve all cases, so requests and tunnels are measured as
    // differences from here.
    const std::size_t before = server.requests();
    const int tunnels_before = relay.tunnels();
    // Runs on another thread so that this one can watch the server's request count and raise the
    // flag while the transfer waits.
    auto running = std::async(std::launch::async, [&] {
      return download_voice_model(VoiceTransfer{world.models_dir(), entry, staging, 0, size, flag, *client, *world.app,
                                                world.io, cache, stall});
    });
    if (c.ending == Ending::Cancel) {
      // The probe and the transfer are in; the transfer waits.
      for (int i = 0; i < 2000 && server.requests() < before + 2; ++i) std::this_thread::sleep_for(5ms);
      // Noted before the cancel but asserted after it. Leaving the test with the flag down would
      // block in the future's destructor until the download ended by itself.
      const bool in = server.requests() == before + 2;
      **flag.lock() = true;
      ASSERT_TRUE(in) << "the probe and the transfer never reached the server";
      // Its stall bound is far beyond this wait: only the cancel ends it.
      ASSERT_EQ(running.wait_for(60s), std::future_status::ready) << "the cancel did not end the transfer";
    } else {
      ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    }
    auto failed = running.get();
    ASSERT_FALSE(failed);
    // Only the start is compared, because the client's time-out text goes on after the words given
    // in the case.
    EXPECT_THAT(failed.error(), ::testing::StartsWith(c.error));
    // The proxy did its part and the server went silent, so the error must not send the user after
    // a proxy or a blocked connection.
    EXPECT_THAT(failed.error(), ::testing::Not(::testing::HasSubstr("proxy")));
    EXPECT_THAT(failed.error(), ::testing::Not(::testing::HasSubstr("block")));
    EXPECT_FALSE(stdfs::exists(staged(entry)));
    if (c.ending == Ending::Floor) {
      const auto lines = warnings(kSidecar);
      // The bound is written out in the line: 1024 bytes per 1000 ms becomes "under 1 KiB/s for
      // 1s". The line is searched for because the sink is not cleared between cases and holds
      // others too.
      EXPECT_NE(std::find(lines.begin(), lines.end(), "alpha/alpha.bin: the server stopped sending (under 1 KiB/s for 1s)"),
                lines.end());
    }
    // Through the proxy, the probe's tunnel carried the transfer too.
    EXPECT_EQ(relay.tunnels() - tunnels_before, c.through_proxy ? 1 : 0);
  }
}

}  // namespace
}  // namespace palisor::voice

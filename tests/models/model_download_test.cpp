// Model downloads against the loopback server: the event sequences of a fresh, resumed,
// cancelled, mismatched and queued download, the chunk layout, resume decisions, server faults
// that each attempt recovers from, a full disk, stalls, a trickle under the floor (and its time on
// the clock, against a stand-in server), back-off, a cancel or the program's stop in each phase,
// and the flush of a cancelled transfer after its answer, on the manual clock.
#include "models/chunk_transfer.hpp"
#include "models/download_wait.hpp"
#include "models/file_integrity.hpp"
#include "models/model_download.hpp"
#include "models/part_manifest.hpp"

#include "capture_sink.hpp"
#include "download_fixture.hpp"
#include "download_wait.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <future>
#include <sstream>

namespace palisor::models {
namespace {

using namespace std::chrono_literals;
using palisor::testing::ServerFault;
using testing::ClockPump;
using testing::DownloadFixture;
using testing::eventually;
using Events = std::vector<std::string>;

constexpr std::size_t kTwelveMiB = 12 * 1024 * 1024;  // two chunks


std::string logged(palisor::testing::ScopedCapture& capture) {
  std::string text;
  for (const auto& record : capture.sink().records()) text += record.message + "\n";
  return text;
}

TEST(ModelDownloadPlan, ChunkCountsAndLayout) {
  const std::pair<std::uint64_t, std::uint64_t> counts[] = {
      {3 * 1048576, 1}, {4000000, 1},       {12 * 1048576, 2},          {700000000, 4},
      {1073741823, 4},  {1073741824, 6},    {2500000000, 6},            {3221225472, 8},
      {6000000000, 8},  {0, 1},             {5242880 * 3 - 1, 2},
  };
  for (const auto& [total, chunks] : counts) EXPECT_EQ(chunk_count(total), chunks) << total;
  // The last chunk takes the remainder and ends at the last byte.
  EXPECT_EQ(chunk_span(0, 3, 100), (ChunkSpan{0, 0, 32}));
  EXPECT_EQ(chunk_span(1, 3, 100), (ChunkSpan{1, 33, 65}));
  EXPECT_EQ(chunk_span(2, 3, 100), (ChunkSpan{2, 66, 99}));
  EXPECT_EQ(disk_space_message(""), std::string(kGenericDownloadFailure));
  EXPECT_EQ(disk_space_message("Write error in chunk 0: seek_write failed: No space left on device (os error 28)"),
            "There isn't enough free disk space to download the AI model. Free up space, then retry the download.");
  EXPECT_EQ(disk_space_message("There is not enough space on the disk."),
            disk_space_message("No space left on device"));
}

TEST(ModelDownload, FreshDownloadEventsAndFiles) {
  DownloadFixture f(kTwelveMiB);
  f.world.put("palisor-qwen3-4b-v2-q6_k.gguf", "old merged model");
  ClockPump pump(f.clock, 100ms);
  ASSERT_TRUE(f.download()) << "download failed";
  auto events = f.take_events();
  // Progress events may or may not come before the check, one comes right after it.
  std::erase(events, "progress");
  const std::string total = std::to_string(kTwelveMiB);
  EXPECT_EQ(events, (Events{"status starting 0", "status verifying " + total, "status complete " + total}));
  const auto& seen = f.events_seen;
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[seen.size() - 2].name, "download-progress");
  EXPECT_EQ(seen[seen.size() - 2].payload["percent"].get<double>(), 100.0);
  EXPECT_EQ(seen[seen.size() - 2].payload["downloaded_bytes"].get<std::uint64_t>(), kTwelveMiB);
  EXPECT_EQ(palisor::testing::read_file_text(f.final_path()), f.bytes);
  EXPECT_FALSE(std::filesystem::exists(f.part_path()));
  EXPECT_FALSE(std::filesystem::exists(f.checkpoint_path()));
  EXPECT_FALSE(std::filesystem::exists(f.world.models_dir() / "palisor-qwen3-4b-v2-q6_k.gguf"));
  // One probe, then one request per chunk; the chunks run side by side, so in either order.
  const auto half = kTwelveMiB / 2;
  auto ranges = f.server.ranges();
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.front(), "bytes=0-0");
  std::sort(ranges.begin() + 1, ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-0", fmt::format("bytes=0-{}", half - 1),
                                              fmt::format("bytes={}-{}", half, kTwelveMiB - 1)}));
  // The last download stays reported until the next one starts.
  auto active = query_active_download(f.state);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->name, "test-base");
}

TEST(ModelDownload, TheProbeChunksAndRetriesShareTheClientsConnections) {
  {
    // Two chunks: the probe's connection serves one of them, so at most two handshakes in all
    // (one, when the first chunk is over before the second asks).
    DownloadFixture f(kTwelveMiB, std::nullopt, true);
    ClockPump pump(f.clock, 100ms);
    ASSERT_TRUE(f.download()) << "download failed";
    EXPECT_EQ(palisor::testing::read_file_text(f.final_path()), f.bytes);
    const auto ports = f.server.client_ports();
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_LE(f.server.handshakes(), 2);
    EXPECT_TRUE(ports[1] == ports[0] || ports[2] == ports[0]) << ::testing::PrintToString(ports);
  }
  {
    // One chunk whose first attempt is answered 404: the probe, the failed attempt and the
    // retry all go over the one connection.
    constexpr std::size_t kThreeMiB = 3 * 1024 * 1024;
    DownloadFixture f(kThreeMiB, std::nullopt, true);
    f.server.set_fault(ServerFault::NotFound, 1);
    ClockPump pump(f.clock, 100ms);
    ASSERT_TRUE(f.download()) << "download failed";
    EXPECT_EQ(palisor::testing::read_file_text(f.final_path()), f.bytes);
    const auto whole = fmt::format("bytes=0-{}", kThreeMiB - 1);
    EXPECT_EQ(f.server.ranges(), (std::vector<std::string>{"bytes=0-0", whole, whole}));
    const auto ports = f.server.client_ports();
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[2], ports[1]);
    EXPECT_EQ(ports[1], ports[0]);
    EXPECT_EQ(f.server.handshakes(), 1);
  }
}

TEST(ModelDownload, ResumesOnlyTheMissingRanges) {
  DownloadFixture f(kTwelveMiB);
  const std::uint64_t half = kTwelveMiB / 2;
  // Chunk 0 complete and 1 MiB of chunk 1 on disk; the rest of the file is zeros.
  std::string partial(kTwelveMiB, '\0');
  partial.replace(0, half + 1048576, f.bytes.substr(0, half + 1048576));
  f.world.put("test-base.gguf.part", partial);
  f.world.put("test-base.gguf.part.json", part_manifest_text(PartManifest{kTwelveMiB, {half, 1048576}}));
  ClockPump pump(f.clock, 100ms);
  ASSERT_TRUE(f.download());
  auto events = f.take_events();
  std::erase(events, "progress");
  EXPECT_EQ(events.front(), "status resuming " + std::to_string(half + 1048576));
  EXPECT_EQ(f.server.ranges(),
            (std::vector<std::string>{"bytes=0-0", fmt::format("bytes={}-{}", half + 1048576, kTwelveMiB - 1)}));
  EXPECT_EQ(verify_file_sha256(f.final_path()).value(), f.base.sha256_hash);
}

TEST(ModelDownload, CheckpointsThatDoNotFitStartAfresh) {
  const std::uint64_t half = kTwelveMiB / 2;
  struct Case {
    const char* what;
    std::string checkpoint;
    bool part_file;
    const char* first_status;
  };
  const Case cases[] = {
      {"total one byte off", part_manifest_text(PartManifest{kTwelveMiB - 1, {half, half}}), true, "status starting 0"},
      {"one count too many", part_manifest_text(PartManifest{kTwelveMiB, {half, half, 0}}), true, "status starting 0"},
      {"partial file gone", part_manifest_text(PartManifest{kTwelveMiB, {half, half}}), false, "status starting 0"},
      {"unreadable", "{", true, "status starting 0"},
      {"all complete", part_manifest_text(PartManifest{kTwelveMiB, {half, half}}), true, "status resuming 12582912"},
  };
  for (const auto& c : cases) {
    DownloadFixture f(kTwelveMiB);
    if (c.part_file) f.world.put("test-base.gguf.part", f.bytes);
    f.world.put("test-base.gguf.part.json", c.checkpoint);
    ClockPump pump(f.clock, 100ms);
    ASSERT_TRUE(f.download()) << c.what;
    auto events = f.take_events();
    EXPECT_EQ(events.front(), c.first_status) << c.what;
    EXPECT_EQ(palisor::testing::read_file_text(f.final_path()), f.bytes) << c.what;
    if (std::string_view(c.first_status).starts_with("status resuming")) {
      EXPECT_EQ(f.server.requests(), 1u) << c.what;  // the probe only
    }
  }
}

TEST(ModelDownload, CancelThenResume) {
  DownloadFixture f(kTwelveMiB);
  f.server.set_throttle(64 * 1024, 20000);
  std::future<std::expected<void, std::string>> running;
  {
    ClockPump pump(f.clock, 100ms);
    running = std::async(std::launch::async, [&] { return f.download(); });
    ASSERT_TRUE(eventually([&] { return f.state.downloaded_bytes->load() > 0; }));
    ASSERT_TRUE(cancel_download(f.state));
    auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Download cancelled");
  }
  auto events = f.take_events();
  std::erase(events, "progress");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "status starting 0");
  EXPECT_TRUE(events[1].starts_with("status cancelled ")) << events[1];
  const auto cancelled_at = std::stoull(events[1].substr(17));
  EXPECT_GT(cancelled_at, 0u);
  auto checkpoint = read_part_manifest(f.checkpoint_path());
  ASSERT_TRUE(checkpoint);
  EXPECT_EQ(checkpoint->written[0] + checkpoint->written[1], cancelled_at);

  f.server.set_throttle(0, 0);
  ClockPump pump(f.clock, 100ms);
  ASSERT_TRUE(f.download());
  events = f.take_events();
  EXPECT_EQ(events.front(), "status resuming " + std::to_string(cancelled_at));
  EXPECT_EQ(palisor::testing::read_file_text(f.final_path()), f.bytes);
}

TEST(ModelDownload, AQueuedDownloadEndsWithTheSameCancel) {
  DownloadFixture f(kTwelveMiB);
  f.server.set_throttle(64 * 1024, 20000);
  ClockPump pump(f.clock, 100ms);
  auto first = std::async(std::launch::async, [&] { return f.download(); });
  ASSERT_TRUE(eventually([&] { return f.state.downloaded_bytes->load() > 0; }));
  auto second = std::async(std::launch::async, [&] { return f.download(); });
  ASSERT_TRUE(eventually([&] { return f.state.download_lock->waiting() == 1; })) << "the second call never queued";
  ASSERT_TRUE(cancel_download(f.state));
  EXPECT_EQ(first.get().error(), "Download cancelled");
  EXPECT_EQ(second.get().error(), "Download cancelled");
  auto events = f.take_events();
  std::erase(events, "progress");
  ASSERT_EQ(events.size(), 2u);  // nothing from the second
  EXPECT_TRUE(events[1].starts_with("status cancelled"));
  // Two cancels count twice and leave the flag set.
  ASSERT_TRUE(cancel_download(f.state));
  EXPECT_EQ(f.state.cancel_epoch->load(), 2u);
  EXPECT_TRUE(is_cancel_requested(*f.state.cancel_requested));
}

TEST(ModelDownload, MismatchedDigestRemovesThePartialFile) {
  const std::string wrong(64, 'a');
  DownloadFixture f(kTwelveMiB, wrong);
  f.world.put("test-base.gguf", "installed earlier");
  ClockPump pump(f.clock, 100ms);
  auto result = f.download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), fmt::format("Integrity check failed for test-base.gguf: expected SHA-256 {}, got {}", wrong,
                                        testing::sha256_hex(f.bytes)));
  auto events = f.take_events();
  std::erase(events, "progress");
  EXPECT_EQ(events, (Events{"status starting 0", "status verifying " + std::to_string(kTwelveMiB)}));
  EXPECT_FALSE(std::filesystem::exists(f.part_path()));
  EXPECT_FALSE(std::filesystem::exists(f.checkpoint_path()));
  EXPECT_EQ(palisor::testing::read_file_text(f.final_path()), "installed earlier");
  ASSERT_FALSE(f.download());
  EXPECT_EQ(f.take_events().front(), "status starting 0");
}

TEST(ModelDownload, RefusalsBeforeAnyEvent) {
  DownloadFixture f(kTwelveMiB);
  auto entries = f.catalogue->bases();
  auto changed = [&](auto change) {
    ModelEntry entry = f.base;
    change(entry);
    auto bases = program_catalogue().bases();
    bases.push_back(entry);
    f.catalogue.emplace(testing::catalogue_from(testing::shipped_document(), bases));
  };
  const std::pair<std::function<void(ModelEntry&)>, std::string> cases[] = {
      {[](ModelEntry& e) { e.sha256_hash.reset(); }, "Model test-base has no pinned sha256_hash"},
      {[](ModelEntry& e) { e.size_bytes.reset(); }, "Model test-base has no pinned size_bytes"},
      {[](ModelEntry& e) { e.download_url.reset(); }, "Model test-base has no download_url"},
      {[](ModelEntry& e) { e.gguf_file.reset(); },
       "Model test-base is downloaded on-demand by the sidecar; explicit download is not supported"},
  };
  for (const auto& [change, text] : cases) {
    changed(change);
    auto result = f.download();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), text);
  }
  EXPECT_EQ(f.download("no-such-model").error(), "Unknown model: no-such-model");
  EXPECT_TRUE(f.take_events().empty());
  EXPECT_EQ(f.server.requests(), 0u);
}

TEST(ModelDownload, ProbeRejectionsAndTheMirror) {
  struct Case {
    ServerFault fault;
    const char* reason;
  };
  const Case cases[] = {
      {ServerFault::FullBodyFor206, "rejected: expected 206 Partial Content, got 200 OK"},
      {ServerFault::UnknownTotal, "rejected: expected a 12582912 byte file, server reports None"},
      {ServerFault::NotFound, "rejected: expected 206 Partial Content, got 404 Not Found"},
  };
  for (const auto& c : cases) {
    DownloadFixture f(kTwelveMiB);
    f.server.set_fault(c.fault, 1, false);
    palisor::testing::ScopedCapture capture;
    ClockPump pump(f.clock, 100ms);
    auto result = f.download();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::string(kGenericDownloadFailure));
    EXPECT_NE(logged(capture).find(c.reason), std::string::npos) << logged(capture);
  }
  // The mirror is asked when the first source will not do.
  DownloadFixture f(kTwelveMiB);
  f.server.put("mirror.gguf", f.bytes);
  auto entry = f.base;
  entry.download_url = f.server.url("missing.gguf");
  entry.mirror_url = f.server.url("mirror.gguf");
  auto bases = program_catalogue().bases();
  bases.push_back(entry);
  f.catalogue.emplace(testing::catalogue_from(testing::shipped_document(), bases));
  ClockPump pump(f.clock, 100ms);
  ASSERT_TRUE(f.download());
  EXPECT_EQ(f.server.ranges().size(), 4u);
  EXPECT_EQ(palisor::testing::read_file_text(f.final_path()), f.bytes);
}

TEST(ModelDownload, EachAttemptRecoversFromAServerFault) {
  constexpr std::uint64_t kSize = 9 * 1024 * 1024;  // one chunk
  struct Case {
    ServerFault fault;
    std::string logged;
    std::optional<std::uint64_t> retry_from;  // where the retried range starts
  };
  const Case cases[] = {
      {ServerFault::FullBodyFor206,
       "Chunk 0 expected 206 Partial Content, got 200 OK — server may not support Range requests", 0},
      {ServerFault::ShortBody, fmt::format("Chunk 0 ended early: {} of {} bytes", kSize / 2, kSize), kSize / 2},
      {ServerFault::Stall, "Chunk 0 stalled: no data for 30s", kSize / 2},
      {ServerFault::SilentBody, "Chunk 0 stalled: no data for 30s", 0},
      // Where the retry starts depends on how the pieces arrived; nothing past the range is written.
      {ServerFault::ExtraBytes, "Stream error in chunk 0: the body runs past the requested range", std::nullopt},
      {ServerFault::WrongStart, "Chunk 0 got Content-Range bytes 1-", 0},
      {ServerFault::NotFound, "Chunk 0 expected 206 Partial Content, got 404 Not Found", 0},
  };
  for (const auto& c : cases) {
    DownloadFixture f(kSize);
    f.server.set_fault(c.fault, 1);
    palisor::testing::ScopedCapture capture;
    {
      ClockPump pump(f.clock, 100ms);
      auto running = std::async(std::launch::async, [&] { return f.download(); });
      if (c.fault == ServerFault::Stall || c.fault == ServerFault::SilentBody) {
        ASSERT_TRUE(eventually([&] { return logged(capture).find("stalled") != std::string::npos; }));
        f.server.release_stalls();
      }
      ASSERT_TRUE(running.get()) << static_cast<int>(c.fault);
    }
    const std::string text = logged(capture);
    EXPECT_NE(text.find("[model download] Chunk 0 will retry: " + c.logged), std::string::npos)
        << static_cast<int>(c.fault) << "\n" << text;
    const auto ranges = f.server.ranges();
    if (c.retry_from) {
      EXPECT_EQ(ranges.back(), fmt::format("bytes={}-{}", *c.retry_from, kSize - 1)) << static_cast<int>(c.fault);
    }
    EXPECT_EQ(verify_file_sha256(f.final_path()).value(), f.base.sha256_hash) << static_cast<int>(c.fault);
  }
}

TEST(ModelDownload, AServerThatAlwaysOverrunsItsRangesStillCompletes) {
  // Every answer, the probe's included, runs 1000 bytes past its range: each chunk keeps what
  // falls inside it, so one request per chunk fills the file.
  DownloadFixture f(kTwelveMiB);
  f.server.set_fault(ServerFault::ExtraBytes, -1, false);
  palisor::testing::ScopedCapture capture;
  {
    ClockPump pump(f.clock, 100ms);
    auto result = f.download();
    ASSERT_TRUE(result) << result.error() << "\n" << logged(capture);
  }
  EXPECT_EQ(verify_file_sha256(f.final_path()).value(), f.base.sha256_hash);
  EXPECT_EQ(f.server.ranges().size(), 3u) << ::testing::PrintToString(f.server.ranges());
  EXPECT_NE(logged(capture).find("will retry: Stream error in chunk 1: the body runs past the requested range"),
            std::string::npos);
}

TEST(ModelDownload, AFullDiskGivesUpAfterSixAttemptsThenResumes) {
  constexpr std::size_t kNineMiB = 9 * 1024 * 1024;  // one chunk
  const std::string disk_full =
      "There isn't enough free disk space to download the AI model. Free up space, then retry the download.";
  DownloadFixture f(kNineMiB);
  palisor::testing::ScopedCapture capture;
  // A disk full from the start: six attempts without progress after the probe.
  f.faulty.inject({fs::FsOp::WriteAt, "*.gguf.part", ENOSPC});
  {
    ClockPump pump(f.clock, 500ms);
    EXPECT_EQ(f.download().error(), disk_full);
  }
  EXPECT_EQ(f.server.requests(), 7u);
  EXPECT_NE(logged(capture).find("Chunk 0 gave up after 5 retries without progress: Write error in chunk 0: "
                                 "seek_write failed: No space left on device"),
            std::string::npos);
  EXPECT_EQ(f.state.downloaded_bytes->load(), 0u);  // the bytes that were not written are not counted
  // The first 4 MiB reach the file, then the disk is full: that attempt restarts the count, and
  // five more follow before the chunk gives up.
  f.faulty.clear();
  f.faulty.inject({fs::FsOp::WriteAt, "*.gguf.part", ENOSPC, 1});
  {
    ClockPump pump(f.clock, 500ms);
    EXPECT_EQ(f.download().error(), disk_full);
  }
  EXPECT_EQ(f.server.requests(), 7u + 1 + 6);
  const auto stored = read_part_manifest(f.checkpoint_path());
  ASSERT_TRUE(stored);
  ASSERT_GE(stored->written[0], 4194304u);
  f.faulty.clear();
  f.take_events();
  ClockPump pump(f.clock, 100ms);
  ASSERT_TRUE(f.download());
  EXPECT_EQ(f.take_events().front(), "status resuming " + std::to_string(stored->written[0]));
  EXPECT_EQ(f.server.ranges().back(), fmt::format("bytes={}-{}", stored->written[0], kNineMiB - 1));
  EXPECT_EQ(palisor::testing::read_file_text(f.final_path()), f.bytes);
}

TEST(ModelDownload, ACancelDuringTheLongestBackOffEndsInTheNextSlice) {
  DownloadFixture f(kTwelveMiB);
  f.server.set_fault(ServerFault::NotFound);
  auto running = std::async(std::launch::async, [&] { return f.download(); });
  // Back-offs of 1, 2, 4 and 8 s pass; the fifth failure starts the 16 s one (probe + 2 chunks).
  ASSERT_TRUE(eventually([&] {
    if (f.server.requests() >= 11) return true;
    f.clock.advance(250ms);
    return false;
  }));
  f.clock.wait_for_sleepers(2);  // both chunks in their 16 s back-off
  ASSERT_TRUE(cancel_download(f.state));
  // Slices of 250 ms (and the ticker's last 500 ms sleep) are all it takes, not 16 s.
  for (int slice = 0; slice < 6 && running.wait_for(100ms) != std::future_status::ready; ++slice)
    f.clock.advance(250ms);
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(running.get().error(), "Download cancelled");
}

// A transfer that hands every call to a real one; a test's wrapper overrides the waits it watches.
class ForwardingTransfer : public http_client::Transfer {
 public:
  explicit ForwardingTransfer(std::unique_ptr<http_client::Transfer> inner) : inner_(std::move(inner)) {}
  std::optional<std::expected<void, http_client::HttpError>> wait_headers(std::chrono::milliseconds slice) override {
    return inner_->wait_headers(slice);
  }
  int status() const override { return inner_->status(); }
  const std::string& url() const override { return inner_->url(); }
  std::optional<std::string> header(std::string_view name) const override { return inner_->header(name); }
  std::optional<std::uint64_t> content_length() const override { return inner_->content_length(); }
  BodyItem poll_body_chunk(std::chrono::milliseconds slice) override { return inner_->poll_body_chunk(slice); }
  void recycle(std::string buffer) override { inner_->recycle(std::move(buffer)); }

 protected:
  http_client::Transfer& inner() { return *inner_; }

 private:
  std::unique_ptr<http_client::Transfer> inner_;
};

// Where a download's chunk requests have got to: each request goes to a real client of the same
// options, and a chunk's request (any but the probe's one-byte range) notes its first wait for
// headers and its first wait for a body item, so a test can cancel inside a wait.
class WaitWatch {
 public:
  enum class Reached { Headers, Body };

  explicit WaitWatch(DownloadEnv& env) : client_(std::make_shared<http_client::HttpClient>(*http_client::build_client(env.client))) {
    env.client.stand_in = [this, client = client_](std::string_view url,
                                                   const std::vector<std::pair<std::string, std::string>>& headers) {
      const bool chunk = !headers.empty() && headers.front().second != "bytes=0-0";
      return std::make_unique<Watched>(client->get(url, headers), chunk ? this : nullptr);
    };
  }
  // Whether a chunk's request has reached the wait (real time, bounded).
  bool reached(Reached wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return wait == Reached::Headers ? headers_ : body_; });
  }

 private:
  class Watched final : public ForwardingTransfer {
   public:
    Watched(std::unique_ptr<http_client::Transfer> inner, WaitWatch* watch)
        : ForwardingTransfer(std::move(inner)), watch_(watch) {}
    std::optional<std::expected<void, http_client::HttpError>> wait_headers(std::chrono::milliseconds slice) override {
      if (watch_ != nullptr) watch_->note(Reached::Headers);
      return inner().wait_headers(slice);
    }
    BodyItem poll_body_chunk(std::chrono::milliseconds slice) override {
      if (watch_ != nullptr) watch_->note(Reached::Body);
      return inner().poll_body_chunk(slice);
    }

   private:
    WaitWatch* watch_;
  };
  void note(Reached wait) {
    std::lock_guard lock(mutex_);
    (wait == Reached::Headers ? headers_ : body_) = true;
    changed_.notify_all();
  }

  std::shared_ptr<http_client::HttpClient> client_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool headers_ = false;
  bool body_ = false;
};

// How a cancel is given: the user's cancel_download, or the program's stop on the runtime.
enum class Ending { Cancel, Stop };

void end_download(DownloadFixture& f, Ending ending) {
  if (ending == Ending::Cancel) {
    ASSERT_TRUE(cancel_download(f.state));
  } else {
    f.runtime->request_stop();
  }
}

// A download on a thread of its own. Its answer is awaited for a bounded time (real time, against
// a hang); whatever still runs when the test leaves it, on any path, is let go and pumped to its
// end, the last checkpoint included.
class Background {
 public:
  explicit Background(DownloadFixture& f) : Background(f, f.env()) {}
  Background(DownloadFixture& f, DownloadEnv env)
      : f_(f),
        running_(std::async(std::launch::async,
                            [&f, env] { return palisor::testing::download_and_wait(env, "test-base", f.state); })) {}
  ~Background() {
    f_.held.release();
    f_.server.release_stalls();
    ClockPump pump(f_.clock, 100ms);
    if (running_.valid()) running_.wait();
    f_.wait_for_checkpoint();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The answer, when it comes within the bound.
  std::optional<std::expected<void, std::string>> answer() {
    if (running_.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return running_.get();
  }

 private:
  DownloadFixture& f_;
  std::future<std::expected<void, std::string>> running_;
};

// Whether the last checkpoint of a cancelled transfer is written while the clock stands still.
bool settles(DownloadFixture& f) {
  return eventually([&] { return f.checkpoint_settled(); });
}

TEST(ModelDownload, ACancelOrTheStopEndsEveryPhaseWithinASliceOfTheClock) {
  constexpr std::size_t kNineMiB = 9 * 1024 * 1024;  // one chunk
  enum class Phase { Probe, Headers, Body, BackOff, Check, Checkpoint };
  struct Case {
    std::string name;
    Phase phase;
    Events events;  // the statuses of the download, "progress" left out
  };
  const std::string total = std::to_string(kNineMiB);
  const Case cases[] = {
      {"the range probe", Phase::Probe, {}},
      {"a chunk's headers", Phase::Headers, {"status starting 0", "status cancelled 0"}},
      {"a chunk's body", Phase::Body, {"status starting 0", "status cancelled 0"}},
      {"a back-off between attempts", Phase::BackOff, {"status starting 0", "status cancelled 0"}},
      {"the integrity check", Phase::Check,
       {"status starting 0", "status verifying " + total, "status cancelled " + total}},
      // Queued behind the flush and the last checkpoint of a cancelled download before it.
      {"the checkpoint of the download before", Phase::Checkpoint, {}},
  };
  for (const Ending ending : {Ending::Cancel, Ending::Stop}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (ending == Ending::Stop ? ", the program's stop" : ", a cancel"));
      DownloadFixture f(kNineMiB);
      // The clock stands still but for one slice after the cancel: no limit, no tick of the
      // ticker, and a back-off only when told.
      const std::size_t requests = c.phase == Phase::Probe ? 1 : 2;  // the probe's included
      if (c.phase == Phase::Probe) f.server.set_fault(ServerFault::NoAnswer, -1, false);
      if (c.phase == Phase::Headers) f.server.set_fault(ServerFault::NoAnswer);
      if (c.phase == Phase::Body) f.server.set_fault(ServerFault::SilentBody);
      if (c.phase == Phase::BackOff) f.server.set_fault(ServerFault::NotFound);
      if (c.phase == Phase::Check) f.held.hold(fs::FsOp::ReadAt, "*.gguf.part");
      std::uint64_t first_cancelled_at = 0;
      if (c.phase == Phase::Checkpoint) {
        // A first download is cancelled while it transfers; its flush hangs (a slow disk).
        f.server.set_throttle(64 * 1024, 20000);
        auto first = std::async(std::launch::async,
                                [&] { return palisor::testing::download_and_wait(f.env(), "test-base", f.state); });
        {
          ClockPump pump(f.clock, 100ms);
          ASSERT_TRUE(eventually([&] { return f.state.downloaded_bytes->load() > 0; }));
        }
        f.held.hold(fs::FsOp::SyncFile, "*.gguf.part");
        ASSERT_TRUE(cancel_download(f.state));
        ASSERT_EQ(first.wait_for(10s), std::future_status::ready) << "the first download did not answer its cancel";
        ASSERT_EQ(first.get().error(), "Download cancelled");
        ASSERT_TRUE(f.held.wait_until_held()) << "the first download's flush never began";
        const auto first_events = f.take_events();
        ASSERT_TRUE(first_events.back().starts_with("status cancelled ")) << first_events.back();
        first_cancelled_at = std::stoull(first_events.back().substr(17));
      }
      auto env = f.env();
      WaitWatch watch(env);
      Background running(f, env);
      if (c.phase == Phase::Check) {
        ASSERT_TRUE(f.held.wait_until_held());
      } else if (c.phase == Phase::Checkpoint) {
        ASSERT_TRUE(eventually([&] { return f.state.checkpoint_lock->waiting() == 1; }))
            << "the download never waited for the checkpoint before it";
      } else {
        ASSERT_TRUE(eventually([&] { return f.server.requests() >= requests; }));
        if (c.phase == Phase::Headers) {
      ASSERT_TRUE(watch.reached(WaitWatch::Reached::Headers)) << "no chunk waited for headers";
    }
        if (c.phase == Phase::Body) {
      ASSERT_TRUE(watch.reached(WaitWatch::Reached::Body)) << "no chunk waited for its body";
    }
        if (c.phase == Phase::BackOff) f.clock.wait_for_sleepers(1);
      }
      end_download(f, ending);
      // The checkpoint before still hangs while the queued download answers.
      if (c.phase != Phase::Checkpoint) f.held.release();
      // One slice of the clock ends a back-off's sleep; nothing else waits for the clock (the
      // ticker's next tick least of all).
      f.clock.advance(250ms);
      const auto answer = running.answer();
      f.held.release();
      ASSERT_TRUE(answer);
      ASSERT_FALSE(*answer);
      EXPECT_EQ(answer->error(), "Download cancelled");
      f.server.release_stalls();
      auto events = f.take_events();
      std::erase(events, "progress");
      EXPECT_EQ(events, c.events);
      // As at a cancel: the partial file and a checkpoint that names only what it holds, nothing
      // under the final name.
      ASSERT_TRUE(settles(f));
      EXPECT_FALSE(std::filesystem::exists(f.final_path()));
      if (c.phase != Phase::Probe) {
        const auto stored = read_part_manifest(f.checkpoint_path());
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->written[0], c.phase == Phase::Check        ? kNineMiB
                                      : c.phase == Phase::Checkpoint ? first_cancelled_at
                                                                     : 0u);
      }
      if (ending == Ending::Stop) {
        // A download asked for after the stop ends before it sends anything.
        const auto before = f.server.requests();
        const auto after = f.download();
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error(), "Download cancelled");
        EXPECT_EQ(f.server.requests(), before);
        EXPECT_TRUE(f.take_events().empty());
      }
    }
  }
}

// A cancel ends each wait of a chunk within a slice of the download's clock. While a chunk waits for
// its headers or a body byte the clock stands still, so no limit can end the wait and only the
// cancel does; the back-offs pass a slice at a time, each once the download sleeps in it, and the
// fifth retry's 16 s one ends in the one slice that follows the cancel.
TEST(ModelDownload, ACancelEndsEveryWaitOfAChunkWithinASecond) {
  constexpr std::size_t kNineMiB = 9 * 1024 * 1024;  // one chunk
  enum class Wait { Headers, Body, BackOff };
  struct Case {
    std::string name;
    ServerFault fault;
    std::size_t requests_before_cancel;  // the probe's included
    Wait wait;
  };
  const Case cases[] = {
      {"waiting for the headers", ServerFault::NoAnswer, 2, Wait::Headers},
      {"waiting for a body byte", ServerFault::SilentBody, 2, Wait::Body},
      {"between retries", ServerFault::NotFound, 6, Wait::BackOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadFixture f(kNineMiB);
    f.server.set_fault(c.fault);
    auto env = f.env();
    WaitWatch watch(env);
    Background running(f, env);
    if (c.wait == Wait::BackOff) {
      // Back-offs of 1, 2, 4 and 8 s; the request after the last starts the 16 s one.
      while (f.server.requests() < c.requests_before_cancel) {
        f.clock.wait_for_sleepers(1);
        f.clock.advance(kWaitSlice);
      }
      f.clock.wait_for_sleepers(1);
    }
    ASSERT_TRUE(eventually([&] { return f.server.requests() >= c.requests_before_cancel; }));
    if (c.wait == Wait::Headers) {
      ASSERT_TRUE(watch.reached(WaitWatch::Reached::Headers)) << "no chunk waited for headers";
    }
    if (c.wait == Wait::Body) {
      ASSERT_TRUE(watch.reached(WaitWatch::Reached::Body)) << "no chunk waited for its body";
    }
    ASSERT_TRUE(cancel_download(f.state));
    // The one slice that ends a back-off's sleep; the other waits end with the clock standing still.
    if (c.wait == Wait::BackOff) f.clock.advance(kWaitSlice);
    const auto answer = running.answer();
    ASSERT_TRUE(answer) << "the cancel did not end the wait";
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), "Download cancelled");
    EXPECT_EQ(f.server.requests(), c.requests_before_cancel);
    f.server.release_stalls();
  }
}

// A trickle of the loopback server on the download's clock: each chunk request goes to a real
// client of the same options, and each body byte a chunk's transfer hands on moves the clock
// `apart` first. The server sends the next byte (Trickle) only once the one before was handed on
// and the chunk waits again, so the bytes come `apart` of the clock after one another however the
// machine is loaded.
class ClockedTrickle {
 public:
  ClockedTrickle(DownloadEnv& env, clock::ManualClock& clock, clock::Duration apart)
      : client_(std::make_shared<http_client::HttpClient>(*http_client::build_client(env.client))),
        clock_(clock),
        apart_(apart) {
    env.client.stand_in = [this, client = client_](std::string_view url,
                                                   const std::vector<std::pair<std::string, std::string>>& headers) {
      const bool chunk = !headers.empty() && headers.front().second != "bytes=0-0";
      return std::make_unique<Clocked>(client->get(url, headers), chunk ? this : nullptr);
    };
  }

  // Lets `server` send a byte each time a chunk waits for one, until end(); false once the clock
  // reaches `give_up_at`, or when a chunk neither took nor asked for a byte within the bound (real
  // time, against a hang).
  bool feed(palisor::testing::LoopbackServer& server, clock::SteadyTime give_up_at) {
    std::unique_lock lock(mutex_);
    std::uint64_t let = 0;
    std::uint64_t waits_at_let = 0;
    while (true) {
      const bool moved =
          changed_.wait_for(lock, 60s, [&] { return ended_ || (handed_ == let && waits_ > waits_at_let); });
      if (!moved) return false;
      if (ended_) return true;
      if (clock_.now_steady() >= give_up_at) return false;
      waits_at_let = waits_;
      ++let;
      lock.unlock();
      server.let_bytes(1);
      lock.lock();
    }
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

 private:
  class Clocked final : public ForwardingTransfer {
   public:
    Clocked(std::unique_ptr<http_client::Transfer> inner, ClockedTrickle* trickle)
        : ForwardingTransfer(std::move(inner)), trickle_(trickle) {}
    BodyItem poll_body_chunk(std::chrono::milliseconds slice) override {
      if (trickle_ == nullptr) return inner().poll_body_chunk(slice);
      trickle_->noted(0);
      auto item = inner().poll_body_chunk(slice);
      if (item.kind == BodyItem::Kind::Data) {
        trickle_->clock_.advance(trickle_->apart_ * static_cast<int>(item.data.size()));
        trickle_->noted(item.data.size());
      }
      return item;
    }

   private:
    ClockedTrickle* trickle_;
  };
  // A wait for a body item begins (0), or `bytes` were handed on.
  void noted(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (bytes == 0) ++waits_;
    handed_ += bytes;
    changed_.notify_all();
  }

  std::shared_ptr<http_client::HttpClient> client_;
  clock::ManualClock& clock_;
  clock::Duration apart_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t waits_ = 0;
  std::uint64_t handed_ = 0;
  bool ended_ = false;
};

TEST(ModelDownload, AServerThatTricklesFailsByItselfWithTheStallText) {
  // One byte every 3 s of the download's clock: never 30 s without data, but far under the floor
  // of 1 KiB/s over 30 s. The back-off's sleeps move the clock themselves.
  constexpr std::size_t kNineMiB = 9 * 1024 * 1024;  // one chunk
  DownloadFixture f(kNineMiB);
  f.server.set_fault(ServerFault::Trickle);
  f.clock.set_auto_advance(true);
  auto env = f.env();
  ClockedTrickle trickle(env, f.clock, 3s);
  palisor::testing::ScopedCapture capture;
  const auto began = f.clock.now_steady();
  auto running = std::async(std::launch::async, [&] {
    auto outcome = palisor::testing::download_and_wait(env, "test-base", f.state);
    f.wait_for_checkpoint();
    trickle.end();
    return outcome;
  });
  const bool fed = trickle.feed(f.server, began + 300s);
  if (!fed) {
    // A download that does not give up within 300 s of its clock is cancelled and fails here.
    (void)cancel_download(f.state);
    f.server.release_stalls();
  }
  const auto result = running.get();
  const auto took = f.clock.now_steady() - began;
  ASSERT_TRUE(fed) << "still downloading, or no longer taking bytes, after "
                   << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s of its clock";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::string(kStalledDownload));
  // Six attempts of one 30 s window each (ten bytes), with 31 s of back-off between them; the bytes
  // they brought do not count as progress.
  EXPECT_EQ(f.server.requests(), 7u);
  EXPECT_EQ(took, 211s);
  const std::string text = logged(capture);
  EXPECT_NE(text.find("[model download] Chunk 0 gave up after 5 retries without progress: Chunk 0 stalled: the server "
                      "stopped sending (under 1 KiB/s for 30s)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("no data for"), std::string::npos) << text;
  // What came is in the partial file and its checkpoint, for the next attempt.
  const auto stored = read_part_manifest(f.checkpoint_path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->written[0], 60u);
}

// One more download than the blocking pool has threads, queued behind a running one, holds none
// of them: other blocking work runs at once. A cancel or the program's stop answers every
// queued call, and none of them sends anything.
TEST(ModelDownload, QueuedDownloadsHoldNoThreadAndEndWithACancelOrTheStop) {
  constexpr std::size_t kQueued = 17;  // the fixture's runtime has 16 blocking threads
  using Answer = std::expected<void, std::string>;
  for (const Ending ending : {Ending::Cancel, Ending::Stop}) {
    SCOPED_TRACE(ending == Ending::Stop ? "the program's stop" : "a cancel");
    DownloadFixture f(kTwelveMiB);
    f.server.set_throttle(64 * 1024, 20000);
    ClockPump pump(f.clock, 100ms);
    Background running(f);
    ASSERT_TRUE(eventually([&] { return f.state.downloaded_bytes->load() > 0; }));
    const std::shared_ptr<DownloadState> state(std::shared_ptr<void>(), &f.state);
    std::vector<std::shared_ptr<std::promise<Answer>>> answers;
    for (std::size_t i = 0; i < kQueued; ++i) {
      answers.push_back(std::make_shared<std::promise<Answer>>());
      queue_model_download(f.env(), "test-base", state,
                           [answer = answers.back()](Answer result) { answer->set_value(std::move(result)); });
    }
    ASSERT_TRUE(eventually([&] { return f.state.download_lock->waiting() == kQueued; }));
    auto ran = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(f.runtime->spawn_blocking([ran] { ran->set_value(); }));
    EXPECT_EQ(ran->get_future().wait_for(10s), std::future_status::ready)
        << "a blocking job waited behind the queued downloads";
    // A download that starts asks first for one byte; the running one meanwhile asks for its
    // next chunks, so only probes tell a queued download that sent something.
    const auto probes = [&f] { return std::ranges::count(f.server.ranges(), std::string("bytes=0-0")); };
    const auto probes_before = probes();
    end_download(f, ending);
    for (std::size_t i = 0; i < kQueued; ++i) {
      auto answer = answers[i]->get_future();
      ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "queued download " << i << " got no answer";
      const Answer result = answer.get();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "Download cancelled");
    }
    const auto first = running.answer();
    ASSERT_TRUE(first) << "the running download did not answer";
    EXPECT_EQ(first->error(), "Download cancelled");
    EXPECT_EQ(probes(), probes_before) << "a queued download asked the server";
    auto events = f.take_events();
    std::erase(events, "progress");
    ASSERT_EQ(events.size(), 2u) << "a queued download sent events";
    EXPECT_TRUE(events[1].starts_with("status cancelled ")) << events[1];
  }
}

// While a deletion of the model holds its files, a download waits before it touches them (or
// asks the server anything), answering a cancel meanwhile; once they are let go it runs.
TEST(ModelDownload, WaitsWhileADeletionHoldsTheModelsFilesAndAnswersACancel) {
  DownloadFixture f(kTwelveMiB);
  auto deletion = f.state.file_claims->try_claim("test-base.gguf");
  ASSERT_TRUE(deletion);
  // The download's own sleeps move the clock; the cancel comes 10 s into its wait.
  f.clock.set_auto_advance(true);
  f.clock.call_after(10s, [&] { (void)cancel_download(f.state); });
  const auto result = f.download();
  ASSERT_FALSE(result) << "downloaded while the deletion held the files";
  EXPECT_EQ(result.error(), "Download cancelled");
  EXPECT_EQ(f.server.requests(), 0u);
  EXPECT_FALSE(std::filesystem::exists(f.part_path()));
  EXPECT_TRUE(f.take_events().empty());
  f.clock.set_auto_advance(false);
  deletion.reset();
  ClockPump pump(f.clock, 100ms);
  ASSERT_TRUE(f.download());
  EXPECT_EQ(palisor::testing::read_file_text(f.final_path()), f.bytes);
}

TEST(ModelDownload, ACancelledTransferIsAnsweredBeforeItsFlushAndTheNextDownloadWaitsForIt) {
  DownloadFixture f(kTwelveMiB);
  f.server.set_throttle(64 * 1024, 20000);
  Background running(f);
  {
    ClockPump pump(f.clock, 100ms);
    ASSERT_TRUE(eventually([&] { return f.state.downloaded_bytes->load() > 0; }));
  }
  // The flush of the partial file hangs (a slow disk): the answer does not wait for it.
  f.held.hold(fs::FsOp::SyncFile, "*.gguf.part");
  ASSERT_TRUE(cancel_download(f.state));
  const auto answer = running.answer();
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), "Download cancelled");
  ASSERT_TRUE(f.held.wait_until_held());
  auto events = f.take_events();
  std::erase(events, "progress");
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(events[1].starts_with("status cancelled ")) << events[1];
  const auto cancelled_at = std::stoull(events[1].substr(17));

  // The next download reads the checkpoint only once the flush is done and the checkpoint names
  // every byte the cancelled one wrote.
  f.server.set_throttle(0, 0);
  const auto requests = f.server.requests();
  auto next = std::async(std::launch::async, [&] { return f.download(); });
  ASSERT_TRUE(eventually([&] { return f.state.checkpoint_lock->waiting() == 1; }))
      << "the next download never waited for the checkpoint";
  EXPECT_EQ(f.server.requests(), requests);
  f.held.release();
  ClockPump pump(f.clock, 100ms);
  ASSERT_TRUE(next.get());
  EXPECT_EQ(f.take_events().front(), "status resuming " + std::to_string(cancelled_at));
  EXPECT_EQ(palisor::testing::read_file_text(f.final_path()), f.bytes);
}

// A server on the test's clock: every range is answered at once, then one byte comes every 10 s,
// the first 9 s after the headers. A wait for the body moves the clock on by its slice, or to the
// next byte when that comes first; nothing else moves it but the back-off's sleeps.
class TricklingTransfer final : public http_client::Transfer {
 public:
  TricklingTransfer(clock::ManualClock& clock, std::string url, std::string_view range, std::uint64_t total)
      : clock_(clock), url_(std::move(url)), total_(total) {
    const auto dash = range.find('-');
    first_ = std::stoull(std::string(range.substr(6, dash - 6)));
    last_ = std::stoull(std::string(range.substr(dash + 1)));
  }
  std::optional<std::expected<void, http_client::HttpError>> wait_headers(std::chrono::milliseconds) override {
    next_byte_ = clock_.now_steady() + 9s;
    return std::expected<void, http_client::HttpError>{};
  }
  int status() const override { return 206; }
  const std::string& url() const override { return url_; }
  std::optional<std::string> header(std::string_view name) const override {
    if (name != "content-range") return std::nullopt;
    return fmt::format("bytes {}-{}/{}", first_, last_, total_);
  }
  std::optional<std::uint64_t> content_length() const override { return last_ - first_ + 1; }
  BodyItem poll_body_chunk(std::chrono::milliseconds slice) override {
    const auto now = clock_.now_steady();
    if (next_byte_ > now + slice) {
      clock_.advance(slice);
      return {};
    }
    clock_.advance(next_byte_ - now);
    next_byte_ += 10s;
    return BodyItem{BodyItem::Kind::Data, "x", {}};
  }
  void recycle(std::string) override {}

 private:
  clock::ManualClock& clock_;
  std::string url_;
  std::uint64_t total_;
  std::uint64_t first_ = 0;
  std::uint64_t last_ = 0;
  clock::SteadyTime next_byte_;
};

TEST(ModelDownload, ATrickleOfOneBytePerTenSecondsFailsAfterSixWindowsAndTheBackOff) {
  constexpr std::size_t kOneMiB = 1024 * 1024;  // one chunk
  DownloadFixture f(kOneMiB);
  f.clock.set_auto_advance(true);  // the back-off's sleeps move the clock themselves
  auto env = f.env();
  env.client.stand_in = [&](std::string_view url, const std::vector<std::pair<std::string, std::string>>& headers) {
    return std::make_unique<TricklingTransfer>(f.clock, std::string(url), headers.at(0).second, kOneMiB);
  };
  palisor::testing::ScopedCapture capture;
  const auto began = f.clock.now_steady();
  auto result = palisor::testing::download_and_wait(env, "test-base", f.state);
  const auto took = f.clock.now_steady() - began;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::string(kStalledDownload));
  // Each attempt ends in the slice that closes its 30 s window, though its next byte is 9 s away;
  // 31 s of back-off lie between the six: 211 s, the docs' "about 3.5 minutes".
  EXPECT_GE(took, 211s);
  EXPECT_LE(took, 212s);
  EXPECT_NE(logged(capture).find("Chunk 0 gave up after 5 retries without progress: Chunk 0 stalled: the server "
                                 "stopped sending (under 1 KiB/s for 30s)"),
            std::string::npos);
}

}  // namespace
}  // namespace palisor::models

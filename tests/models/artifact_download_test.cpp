// The single-file download of an artefact and the integrity check: statuses, stalls, cancel,
// an oversized body, failures that take the temporary file with them, digests in the wrong case
// or wrong, no digest; a model download through a CONNECT proxy.
#include "models/artifact_download.hpp"
#include "models/adapter_registry.hpp"
#include "models/fetch_state.hpp"
#include "models/file_integrity.hpp"
#include "models/download_ticker.hpp"
#include "models/models_folder.hpp"
#include "models/part_manifest.hpp"

#include "connect_proxy.hpp"
#include "download_fixture.hpp"
#include "download_wait.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

namespace palisor::models {
namespace {

using namespace std::chrono_literals;
using palisor::testing::ServerFault;
using testing::ClockPump;
using testing::DownloadFixture;
using testing::eventually;

struct ArtifactWorld {
  DownloadFixture f{1024 * 1024};
  std::filesystem::path temp() const { return f.world.models_dir() / "a.bin.download"; }
  std::filesystem::path target() const { return f.world.models_dir() / "a.bin"; }
  std::atomic<std::uint64_t> downloaded{0};
  AtomicF32 speed;

  std::expected<void, std::string> run(std::uint64_t expected_bytes, std::optional<std::string> digest) {
    std::filesystem::create_directories(f.world.models_dir());
    auto folder = f.io.fs.open_folder(f.world.models_dir());
    if (!folder) return std::unexpected(folder.error().message);
    ArtifactDownload download{f.server.url("test-base.gguf"), *folder, "a.bin.download", "a.bin", "tuned",
                              expected_bytes, std::move(digest)};
    http_client::ClientOptions options;
    options.proxy_for = [](std::string_view) { return http_client::ProxyDecision{}; };
    return download_with_progress(*http_client::build_client(options), download, *f.app,
                                  ArtifactCells{*f.state.cancel_requested, downloaded, speed}, f.io);
  }
};

TEST(ArtifactDownload, OutcomesAndTheTemporaryFile) {
  const std::uint64_t size = 1024 * 1024;
  {
    ArtifactWorld w;
    ClockPump pump(w.f.clock, 100ms);
    ASSERT_TRUE(w.run(size, testing::sha256_hex(w.f.bytes)));
    EXPECT_FALSE(std::filesystem::exists(w.temp()));
    EXPECT_EQ(std::filesystem::file_size(w.target()), size);
    const auto events = w.f.shell->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().payload["percent"].get<double>(), 100.0);
  }
  {
    ArtifactWorld w;
    w.f.server.set_fault(ServerFault::NotFound, 1, false);
    EXPECT_EQ(w.run(size, std::nullopt).error(), "Download failed: HTTP 404");
    EXPECT_FALSE(std::filesystem::exists(w.temp()));
  }
  {
    // A body longer than the pinned size never reaches the final name.
    ArtifactWorld w;
    EXPECT_TRUE(w.run(size - 1, std::nullopt).error().starts_with("Download stream error: the body is longer"));
    EXPECT_FALSE(std::filesystem::exists(w.target()));
  }
  {
    ArtifactWorld w;
    w.f.server.set_fault(ServerFault::SilentBody, 1, false);
    ClockPump pump(w.f.clock, 500ms);
    EXPECT_EQ(w.run(size, std::nullopt).error(), "Download stalled: no data for 30s");
    EXPECT_FALSE(std::filesystem::exists(w.temp()));
    w.f.server.release_stalls();
  }
  {
    // Every failure after the temporary file exists removes it: a write, a flush, a digest read
    // and the rename into place.
    const std::pair<fs::FsOp, std::string> faults[] = {{fs::FsOp::Write, "Failed to write chunk: "},
                                                       {fs::FsOp::SyncFile, "Failed to flush file: "},
                                                       {fs::FsOp::ReadAt, "Failed to read file during integrity check: "},
                                                       {fs::FsOp::RenameAt, "Failed to finalize download: "}};
    for (const auto& [op, text] : faults) {
      ArtifactWorld w;
      w.f.faulty.inject({op, "*a.bin.download", EIO});
      ClockPump pump(w.f.clock, 100ms);
      auto failed = w.run(size, testing::sha256_hex(w.f.bytes));
      ASSERT_FALSE(failed) << fs::op_name(op);
      EXPECT_TRUE(failed.error().starts_with(text)) << failed.error();
      EXPECT_FALSE(std::filesystem::exists(w.temp())) << fs::op_name(op);
      EXPECT_FALSE(std::filesystem::exists(w.target())) << fs::op_name(op);
    }
  }
  {
    ArtifactWorld w;
    w.f.server.set_fault(ServerFault::SilentBody, 1, false);
    const std::size_t before = w.f.server.requests();
    auto running = std::async(std::launch::async, [&] { return w.run(size, std::nullopt); });
    // Once the server has the request, the download waits for a body that never comes.
    for (int i = 0; i < 60000 && w.f.server.requests() == before; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_GT(w.f.server.requests(), before) << "the download never asked the server";
    ASSERT_TRUE(cancel_download(w.f.state));
    EXPECT_EQ(running.get().error(), "Download cancelled");
    EXPECT_FALSE(std::filesystem::exists(w.temp()));
    w.f.server.release_stalls();
  }
}

TEST(FileIntegrity, DigestsDecideTheMoveIntoPlace) {
  DownloadFixture f(1000);
  const auto dir = f.world.models_dir();
  std::filesystem::create_directories(dir);
  const std::string digest = testing::sha256_hex(f.bytes);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {digest, true}, {std::nullopt, true}, {upper, false}, {std::string(64, '0'), false}};
  for (const auto& [expected, moves] : cases) {
    f.world.put("x.tmp", f.bytes);
    f.world.put("x.bin", "earlier");
    auto result = finalize_download(dir / "x.tmp", dir / "x.bin", expected);
    EXPECT_EQ(result.has_value(), moves);
    EXPECT_FALSE(std::filesystem::exists(dir / "x.tmp"));
    EXPECT_EQ(std::filesystem::file_size(dir / "x.bin"), moves ? 1000u : 7u);
    if (!moves) {
      EXPECT_TRUE(result.error().starts_with("Integrity check failed for x.bin: expected SHA-256 ")) << result.error();
    }
  }
  EXPECT_TRUE(verify_file_sha256(dir / "missing").error().starts_with("Failed to open file for integrity check: "));
  // A link in place of the file is not followed.
  std::filesystem::create_symlink(dir / "x.bin", dir / "link");
  EXPECT_FALSE(verify_file_sha256(dir / "link"));
  // The base identity: an MLX revision needs no file; a missing base file fails to open.
  ModelEntry base = f.base;
  EXPECT_TRUE(verify_base_model_identity(base, BaseIdentity{BaseIdentity::Kind::MlxRevision, "r"}, f.io));
  EXPECT_TRUE(verify_base_model_identity(base, BaseIdentity{BaseIdentity::Kind::GgufSha256, digest}, f.io)
                  .error()
                  .starts_with("Failed to open file for integrity check: "));
  f.world.put("test-base.gguf", f.bytes);
  EXPECT_TRUE(verify_base_model_identity(base, BaseIdentity{BaseIdentity::Kind::GgufSha256, digest}, f.io));
  EXPECT_EQ(verify_base_model_identity(base, BaseIdentity{BaseIdentity::Kind::GgufSha256, upper}, f.io).error(),
            "Base model test-base on disk does not match the artifact this adapter was built against (hash "
            "mismatch). Re-download Test base and retry.");
}

TEST(ModelDownload, ThroughACONNECTProxy) {
  DownloadFixture f(12 * 1024 * 1024);
  palisor::testing::ConnectProxy relay(palisor::testing::ConnectProxy::Mode::Relay);
  const std::string proxy = relay.url();
  DownloadEnv env = f.env();
  env.client.proxy_for = [proxy](std::string_view) { return http_client::ProxyDecision{proxy}; };
  ClockPump pump(f.clock, 100ms);
  ASSERT_TRUE(palisor::testing::download_and_wait(env, "test-base", f.state));
  // The probe's tunnel is kept for a chunk: at most one tunnel a chunk.
  EXPECT_GE(relay.tunnels(), 1);
  EXPECT_LE(relay.tunnels(), 2);
  EXPECT_EQ(verify_file_sha256(f.final_path()).value(), f.base.sha256_hash);
}

}  // namespace
}  // namespace palisor::models

namespace palisor::models {
namespace {

// A composite of the shipped registry's first adapter over the fixture's base, with its adapter
// file and its pack served by the fixture's server; answers the composite's name and where its
// adapter file and pack go.
struct ServedComposite {
  std::string name;
  std::filesystem::path adapter_file;
  std::filesystem::path pack_file;
};

ServedComposite serve_tuned_composite(DownloadFixture& f, const std::string& adapter_bytes,
                                      const std::string& pack_bytes) {
  f.server.put("a-adapter.gguf", adapter_bytes);
  f.server.put("a-policy.pack", pack_bytes);
  auto document = testing::shipped_document();
  auto& arm = document["adapters"][0]["gguf"];
  arm["base_model"] = "test-base";
  arm["base_identity"]["GgufSha256"] = f.base.sha256_hash.value();
  arm["artifact"]["url"] = f.server.url("a-adapter.gguf");
  arm["artifact"]["sha256"] = testing::sha256_hex(adapter_bytes);
  arm["artifact"]["bytes"] = adapter_bytes.size();
  const std::string adapter = document["adapters"][0]["name"].get<std::string>();
  ServedComposite served;
  for (const auto& entry : document["composites"])
    if (entry["adapter"] == adapter) served.name = entry["name"].get<std::string>();
  std::string pack_name;
  for (auto& pack : document["policy_packs"]) {
    if (pack["compatible_adapter"] != adapter) continue;
    pack["url"] = f.server.url("a-policy.pack");
    pack["sha256"] = testing::sha256_hex(pack_bytes);
    pack["bytes"] = pack_bytes.size();
    pack_name = pack["name"].get<std::string>();
  }
  auto bases = program_catalogue().bases();
  bases.push_back(f.base);
  f.catalogue.emplace(testing::catalogue_from(document, bases));
  served.adapter_file = f.world.adapters_dir() / folder_name_of(served.name) / "a-adapter.gguf";
  for (const auto& pack : f.catalogue->registry().policy_packs)
    if (pack.name == pack_name) served.pack_file = installed_pack_path(pack, f.io).value();
  return served;
}

TEST(ModelDownload, CompositeFetchesBaseThenAdapterThenPack) {
  DownloadFixture f(12 * 1024 * 1024);
  const std::string adapter_bytes = palisor::testing::pattern_bytes(300000, 11);
  const std::string pack_bytes = palisor::testing::pattern_bytes(5000, 12);
  const std::string composite = serve_tuned_composite(f, adapter_bytes, pack_bytes).name;
  auto fetch = std::make_shared<AdapterFetchState>();
  f.registry->manage(fetch);
  f.registry->manage(std::make_shared<PackFetchState>());

  ClockPump pump(f.clock, 100ms);
  auto result = f.download(composite);
  ASSERT_TRUE(result) << result.error();
  auto events = f.take_events();
  const std::string total = std::to_string(12 * 1024 * 1024);
  // Progress comes before the check only when the transfer outlasts a tick of the ticker.
  if (events.size() > 1 && events[1] == "progress") events.erase(events.begin() + 1);
  // "complete" waits for the adapter and the pack; then the readiness, now "ready".
  EXPECT_EQ(events, (std::vector<std::string>{"status starting 0", "status verifying " + total, "progress",
                                              "status complete " + total, "ai"}))
      << ::testing::PrintToString(events);
  EXPECT_EQ(f.events_seen.back().payload.dump(), R"({"state":"ready"})");
  EXPECT_EQ(fetch->completed_bytes.load(), adapter_bytes.size());
  // With everything in place a second download fetches nothing and sends no status.
  const auto requests = f.server.requests();
  ASSERT_TRUE(f.download(composite));
  EXPECT_EQ(f.server.requests(), requests);
  EXPECT_EQ(f.take_events(), (std::vector<std::string>{"ai"}));
}

// While a deletion holds fetch_lock, a composite whose base is in place waits for it holding no
// thread (no job of the download runs meanwhile), and fetches its tuned files once it is free.
TEST(ModelDownload, ACompositeWaitsForTheFetchLockOnNoThread) {
  DownloadFixture f(1024 * 1024);
  const std::string adapter_bytes = palisor::testing::pattern_bytes(300000, 11);
  const std::string composite = serve_tuned_composite(f, adapter_bytes, palisor::testing::pattern_bytes(5000, 12)).name;
  auto fetch = std::make_shared<AdapterFetchState>();
  f.registry->manage(fetch);
  f.registry->manage(std::make_shared<PackFetchState>());
  ClockPump pump(f.clock, 100ms);
  ASSERT_TRUE(f.download("test-base"));

  auto held = fetch->fetch_lock->try_acquire();
  ASSERT_TRUE(held);
  auto running = std::async(std::launch::async, [&] { return f.download(composite); });
  while (fetch->fetch_lock->waiting() == 0) std::this_thread::yield();
  const auto no_download_job = [&] {
    const auto jobs = f.runtime->running_jobs();
    return std::none_of(jobs.begin(), jobs.end(),
                        [](const std::string& job) { return job.starts_with("the model download"); });
  };
  EXPECT_TRUE(eventually(no_download_job)) << "the download holds a thread while it waits for the fetch lock";
  EXPECT_EQ(fetch->fetch_lock->waiting(), 1u);
  held.reset();
  const auto result = running.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(fetch->completed_bytes.load(), adapter_bytes.size());
}

TEST(ModelDownload, TunedFilesAreNeverWrittenThroughALink) {
  const std::string adapter_bytes = palisor::testing::pattern_bytes(300000, 11);
  const std::string pack_bytes = palisor::testing::pattern_bytes(5000, 12);
  enum class Linked { AdaptersFolder, AdapterFolder, PackFolder };
  for (Linked linked : {Linked::AdaptersFolder, Linked::AdapterFolder, Linked::PackFolder}) {
    SCOPED_TRACE(static_cast<int>(linked));
    DownloadFixture f(1024 * 1024);
    const ServedComposite served = serve_tuned_composite(f, adapter_bytes, pack_bytes);
    f.world.put("test-base.gguf", f.bytes);  // the base is in place: only the tuned files are fetched
    const auto elsewhere = f.world.data_dir() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    const std::filesystem::path link = linked == Linked::AdaptersFolder ? f.world.adapters_dir()
                                       : linked == Linked::AdapterFolder ? served.adapter_file.parent_path()
                                                                         : served.pack_file.parent_path();
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_directory_symlink(elsewhere, link);

    ClockPump pump(f.clock, 100ms);
    auto result = f.download(served.name);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to create adapter directory: ")) << result.error();
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    // Only the pack's folder was a link: the adapter file is in place, and neither left a temporary file.
    if (linked == Linked::PackFolder) {
      EXPECT_EQ(palisor::testing::read_file_text(served.adapter_file), adapter_bytes);
      EXPECT_FALSE(std::filesystem::exists(served.adapter_file.string() + ".download"));
    }
  }
}

}  // namespace
}  // namespace palisor::models

namespace palisor::models {
namespace {

TEST(DownloadTicker, SpeedOverTheWindowAndCheckpointEveryTenTicks) {
  DownloadFixture f(1000);
  f.world.put("t.gguf.part", std::string(100, '\0'));
  const auto checkpoint = f.world.models_dir() / "t.gguf.part.json";
  TransferCells cells({0, 0});
  cells.part_file = *f.io.fs.open(f.world.models_dir() / "t.gguf.part", fs::OpenOptions{});
  std::atomic<std::uint64_t> run_downloaded{0};
  TickerJob job{*f.app, "t", 100, f.state.downloaded_bytes, f.state.speed_mbps, checkpoint};
  std::thread ticker([&] { run_download_ticker(job, cells, run_downloaded, f.clock, f.io.fs); });
  auto speeds = [&] {
    std::vector<double> out;
    for (const auto& event : f.shell->events()) out.push_back(event.payload["speed_mbps"].get<double>());
    return out;
  };
  for (std::size_t tick = 1; tick <= 14; ++tick) {
    f.clock.wait_for_timers(1);
    run_downloaded += 2 * 1024 * 1024;  // 2 MiB every 500 ms
    if (tick == 3) cells.chunk_written[0].store(7);
    f.clock.advance(500ms);
    for (int i = 0; i < 2000 && speeds().size() < tick; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(speeds().size(), tick);
    // No checkpoint before the tenth tick, then one with the counters of that moment.
    if (tick < 10) {
      EXPECT_FALSE(std::filesystem::exists(checkpoint)) << tick;
    } else {
      for (int i = 0; i < 2000 && !std::filesystem::exists(checkpoint); ++i) std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(std::filesystem::exists(checkpoint)) << tick;
    }
  }
  // The stop ends the wait for the next tick at once: the clock stands still, and no tick follows.
  f.clock.wait_for_timers(1);
  run_downloaded += 1;
  cells.stop_ticker();
  ticker.join();
  const auto seen = speeds();
  EXPECT_EQ(seen.front(), 0.0);
  EXPECT_DOUBLE_EQ(seen[12], 4.0) << ::testing::PrintToString(seen);
  EXPECT_DOUBLE_EQ(seen[13], 4.0);
  ASSERT_EQ(seen.size(), 14u);
  EXPECT_EQ(f.state.downloaded_bytes->load(), run_downloaded.load() - 1);
  EXPECT_EQ(read_part_manifest(checkpoint).value(), (PartManifest{100, {7, 0}}));
}

}  // namespace
}  // namespace palisor::models

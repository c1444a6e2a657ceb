// A 1 GiB model file from the loopback server through the program's chunked download, against
// `curl -o` of the same file (the counter `vs_curl` is our time over curl's); the SHA-256 of
// that file by verify_file_sha256 against `openssl dgst -sha256` (`vs_openssl`); and how long a
// cancel (or the program's stop) takes to be answered in each phase of a download, against the
// second its answer is allowed (`within_1s`).
#include "bench/iterations.hpp"
#include "core/app_handle.hpp"
#include "loopback_server.hpp"
#include "models/file_integrity.hpp"
#include "models/model_catalogue.hpp"
#include "models/model_download.hpp"
#include "models/registry_text.hpp"
#include "null_shell.hpp"
#include "seconds_of.hpp"
#include "tests/support/download_wait.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

namespace palisor {
namespace {

// 1,073,741,824 bytes. The served data, the catalogue entry's size and the throughput figures all
// use this constant and have to agree.
constexpr std::size_t kSize = std::size_t{1} << 30;

// Shared by all the benchmarks here and built once through world(). The whole file stays in memory
// because BM_VerifySha256 writes it to disk again, and digest is the reference that downloads and
// hashes are held to.
struct World {
  testing::LoopbackServer server;
  std::string bytes;
  std::string digest;
  std::filesystem::path home;
  World() {
    std::fprintf(stderr, "model_download: making the 1 GiB file\n");
    bytes = testing::pattern_bytes(kSize, 3);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha256(), nullptr);
    // Two lowercase hex digits a byte, with a leading zero where needed (10 becomes "0a"), so the
    // 32 bytes of a SHA-256 give 64 characters.
    for (unsigned int i = 0; i < length; ++i) digest += fmt::format("{:02x}", out[i]);
    server.put("big.gguf", bytes);
    // The process id keeps the folders of two simultaneous runs apart.
    home = std::filesystem::temp_directory_path() / fmt::format("palisor-bench-download-{}", ::getpid());
    std::filesystem::create_directories(home);
  }
  ~World() { std::filesystem::remove_all(home); }
};

World& world() {
  static World w;
  return w;
}

using bench::seconds_of;
using namespace std::chrono_literals;

// The bench's data folder as the downloads see it.
IoPorts bench_io(const World& w) {
  // Answers XDG_DATA_HOME alone, so the user's real data folder is not picked up from the
  // environment. The path is captured by value, so the lambda doesn't depend on the lifetime of w.
  auto env = [home = w.home.string()](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return home;
    return std::nullopt;
  };
  return IoPorts{fs::real_fs(), clock::system_clock(), env};
}

// The file name is derived from the model name, so "bench-base" gives "bench-base.gguf", the name
// BM_ModelDownload1GiB removes before each download.
models::ModelEntry bench_entry(std::string name, std::uint64_t size, std::string url, std::string digest) {
  models::ModelEntry entry;
  entry.name = name;
  entry.gguf_file = name + ".gguf";
  entry.size_bytes = size;
  entry.download_url = std::move(url);
  entry.sha256_hash = std::move(digest);
  return entry;
}

// Each iteration runs our download and then curl, one after the other. The framework's own time
// therefore spans both transfers, and the comparison is in the counters, which add up each side
// separately.
void BM_ModelDownload1GiB(benchmark::State& state) {
  auto& w = world();
  const auto entry = bench_entry("bench-base", kSize, w.server.url("big.gguf"), w.digest);
  auto bases = models::program_catalogue().bases();
  bases.push_back(entry);
  auto catalogue = *models::ModelCatalogue::load(models::embedded_registry_text(), bases);
  auto runtime = std::make_shared<Runtime>(clock::system_clock());
  AppHandle app(std::make_shared<StateRegistry>(), std::make_shared<bench::NullShell>(), runtime,
                std::make_shared<const config::AppContext>());
  const IoPorts io = bench_io(w);
  http_client::ClientOptions options;
  // The same default decision for every host, whatever proxy settings the machine has; curl gets
  // --noproxy '*' for the same reason.
  options.proxy_for = [](std::string_view) { return http_client::ProxyDecision{}; };
  // Must stay the path the download writes to under bench_io's data folder. Removing a path that
  // doesn't exist is no error, so a mismatch would go unnoticed.
  const auto target = w.home / "com.palisor.app" / "models" / "bench-base.gguf";
  const auto curl_target = w.home / "curl.bin";
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    std::filesystem::remove(target);
    models::DownloadState download;
    bool ok = true;
    ours += seconds_of([&] { ok = testing::download_and_wait({app, io, catalogue, options}, "bench-base", download).has_value(); });
    if (!ok) state.SkipWithError("download failed");
    const std::string command = fmt::format("curl -s --noproxy '*' -o {} {}", curl_target.string(), entry.download_url.value());
    // Includes starting a shell and the curl process, a small share of a 1 GiB transfer.
    theirs += seconds_of([&] { ok = std::system(command.c_str()) == 0; });
    if (!ok) state.SkipWithError("curl failed");
  }
  state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
  state.counters["curl_s"] = theirs / static_cast<double>(state.iterations());
  // Above 1 means slower than curl: 1.2 s against 1.0 s gives 1.2.
  state.counters["vs_curl"] = ours / theirs;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  runtime->shutdown();
}
BENCHMARK(BM_ModelDownload1GiB)->Iterations(palisor::bench::iterations(2))->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifySha256(benchmark::State& state) {
  auto& w = world();
  const auto file = w.home / "hash.bin";
  {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    std::fwrite(w.bytes.data(), 1, w.bytes.size(), out);
    std::fclose(out);
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    std::string got;
    // A failed check becomes an empty string, which cannot equal the digest, so it is reported as
    // a wrong digest.
    ours += seconds_of([&] { got = models::verify_file_sha256(file).value_or(""); });
    if (got != w.digest) state.SkipWithError("wrong digest");
    const std::string command = fmt::format("openssl dgst -sha256 {} >/dev/null", file.string());
    theirs += seconds_of([&] { (void)std::system(command.c_str()); });
  }
  state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
  state.counters["openssl_s"] = theirs / static_cast<double>(state.iterations());
  state.counters["vs_openssl"] = ours / theirs;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_VerifySha256)->Iterations(palisor::bench::iterations(3))->Unit(benchmark::kMillisecond)->UseRealTime();

// Milliseconds from a cancel (or the stop) to the answer of a download in one phase, and after
// the flush case the milliseconds until its last checkpoint is on disk.
void BM_CancelAnswer(benchmark::State& state) {
  auto& w = world();
  // A second server for the slow and faulty phases: 16 MiB sent 64 KiB every 20 ms.
  testing::LoopbackServer slow;
  // At 64 KiB every 20 ms the 16 MiB take 256 steps, about 5.1 s, which leaves ample time to
  // cancel in the middle of the body.
  const std::string slow_bytes = testing::pattern_bytes(16 << 20, 5);
  slow.put("slow.gguf", slow_bytes);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(slow_bytes.data(), slow_bytes.size(), out, &length, EVP_sha256(), nullptr);
  std::string slow_digest;
  for (unsigned int i = 0; i < length; ++i) slow_digest += fmt::format("{:02x}", out[i]);
  auto bases = models::program_catalogue().bases();
  bases.push_back(bench_entry("bench-base", kSize, w.server.url("big.gguf"), w.digest));
  bases.push_back(bench_entry("bench-slow", slow_bytes.size(), slow.url("slow.gguf"), slow_digest));
  auto catalogue = *models::ModelCatalogue::load(models::embedded_registry_text(), bases);
  const IoPorts io = bench_io(w);
  http_client::ClientOptions options;
  options.proxy_for = [](std::string_view) { return http_client::ProxyDecision{}; };
  const auto models_dir = w.home / "com.palisor.app" / "models";

  // counter is more than a label: the loop compares it to choose how to wait and whether to time
  // the flush, so renaming one in the table means changing those comparisons too.
  struct Phase {
    std::string counter;
    std::string model;
    testing::ServerFault fault;
    bool stop;
  };
  const Phase phases[] = {
      {"cancel_headers_ms", "bench-slow", testing::ServerFault::NoAnswer, false},
      {"cancel_body_ms", "bench-slow", testing::ServerFault::None, false},
      {"cancel_backoff_ms", "bench-slow", testing::ServerFault::NotFound, false},
      {"stop_body_ms", "bench-slow", testing::ServerFault::None, true},
      {"cancel_flush_ms", "bench-base", testing::ServerFault::None, false},
      {"cancel_check_ms", "bench-base", testing::ServerFault::None, false},
  };
  double worst = 0;
  for (auto _ : state) {
    for (const auto& phase : phases) {
      // Starts each phase without the partial or finished files of the one before, which could
      // change what the download does.
      std::filesystem::remove_all(models_dir);
      // A new runtime for each phase, as the previous one has been shut down and, in the stop
      // phase, asked to stop.
      auto runtime = std::make_shared<Runtime>(clock::system_clock());
      AppHandle app(std::make_shared<StateRegistry>(), std::make_shared<bench::NullShell>(), runtime,
                    std::make_shared<const config::AppContext>());
      models::DownloadState download;
      slow.set_fault(phase.fault);
      slow.set_throttle(phase.fault == testing::ServerFault::None ? 64 * 1024 : 0, 20000);
      // The server's count runs on across phases, so the wait below is for two more requests than
      // this starting value.
      const std::size_t requests = slow.requests();
      // Runs on a thread of its own so that this one can time the cancel. It borrows locals by
      // reference, which holds because running.get() returns before they go out of scope.
      auto running = std::async(std::launch::async, [&] {
        return testing::download_and_wait({app, io, catalogue, options}, phase.model, download);
      });
      // Into the phase: the second request waiting, a transfer half a second in (hundreds of
      // megabytes of the big file not yet on disk), or the check begun.
      if (phase.counter == "cancel_check_ms") {
        while (!download.verifying->load()) std::this_thread::sleep_for(1ms);
      } else if (phase.model == "bench-base") {
        std::this_thread::sleep_for(500ms);
      } else {
        while (slow.requests() < requests + 2) std::this_thread::sleep_for(1ms);
        // Half a second at the throttled rate is about 25 steps, or 1.6 MiB of the 16. The
        // NotFound case waits only 100 ms, to land in the pause before the next try.
        std::this_thread::sleep_for(phase.fault == testing::ServerFault::NotFound ? 100ms : 500ms);
      }
      std::expected<void, std::string> answer;
      // The clock covers both the request and the wait for the download to return, so it measures
      // the answer and not just the setting of a flag.
      const double ms = 1000 * seconds_of([&] {
        if (phase.stop) runtime->request_stop();
        else (void)models::cancel_download(download);
        answer = running.get();
      });
      // Success counts as a failure here: the download finished before the cancel reached it, so
      // the time would say nothing. A stop must give the same message as a cancel.
      if (answer || answer.error() != "Download cancelled")
        state.SkipWithError(("not cancelled: " + phase.counter).c_str());
      state.counters[phase.counter] = ms;
      worst = std::max(worst, ms);
      // Taking the checkpoint lock blocks until its holder lets go, so the wait is the time the
      // last checkpoint still needed after the answer.
      if (phase.counter == "cancel_flush_ms")
        state.counters["settle_after_flush_ms"] =
            1000 * seconds_of([&] { auto held = download.checkpoint_lock->acquire_blocking(*runtime); });
      slow.release_stalls();
      // Comes after the flush timing, because acquire_blocking is still given this runtime.
      runtime->shutdown();
    }
  }
  slow.set_fault(testing::ServerFault::None);
  state.counters["worst_ms"] = worst;
  // Judges the slowest phase of all iterations; exactly 1000 ms already counts as too slow.
  state.counters["within_1s"] = worst < 1000 ? 1 : 0;
}
BENCHMARK(BM_CancelAnswer)->Iterations(palisor::bench::iterations(1))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace palisor

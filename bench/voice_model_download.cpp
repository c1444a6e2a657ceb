// A 256 MiB voice-model file from a loopback TLS server through download_voice_model (probe,
// streamed GET, SHA-256, fsync, publish, one progress event per chunk), against the floor: a bare
// libcurl GET of the same URL into a file with SHA-256 and fsync (`vs_floor` is our time over the
// floor's); `events_per_s` is the progress events sent per second of our download.
#include "bench/iterations.hpp"
#include "core/sha256.hpp"
#include "core/app_handle.hpp"
#include "loopback_server.hpp"
#include "null_shell.hpp"
#include "seconds_of.hpp"
#include "test_certificate.hpp"
#include "voice/voice_model_downloads.hpp"
#include "voice/voice_model_transfer.hpp"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>

namespace palisor {
namespace {

// One generated file of 268,435,456 bytes is served over TLS and fetched twice per pass, first by
// the voice-model code and then by the bare libcurl floor. World, built on first use, holds the
// server, its certificate and the expected digest that both sides are given. Our side starts each
// pass with an emptied models folder, and its progress events are counted by reading the shell's
// counter around the timed call. Times and events are summed over the passes and turned into
// counters at the end.
constexpr std::size_t kSize = std::size_t{256} << 20;

struct World {
  std::filesystem::path home;
  testing::TlsFiles tls;
  // Optional because the server takes the TLS files, which the constructor body must make first.
  std::optional<testing::LoopbackServer> server;
  std::string digest;
  World() {
    home = std::filesystem::temp_directory_path() / fmt::format("palisor-bench-voice-{}", ::getpid());
    std::filesystem::create_directories(home);
    tls = testing::make_test_certificate(home);
    server.emplace(tls);
    std::fprintf(stderr, "voice_model_download: making the 256 MiB file\n");
    std::string bytes = testing::pattern_bytes(kSize, 7);
    Sha256 hash;
    hash.update(bytes);
    // The digest is finished before the bytes are moved into the server, after which the local
    // string can no longer be relied on.
    digest = hash.finish();
    server->put("voice/big.bin", std::move(bytes));
  }
  ~World() { std::filesystem::remove_all(home); }
};

World& world() {
  static World w;
  return w;
}

using bench::seconds_of;

// State shared between floor_download and its write callback. floor_download opens and closes the
// descriptor; the callback only writes to it.
struct FloorSink {
  int fd = -1;
  Sha256 hash;
  bool failed = false;
};

// libcurl calls this for each piece of the body and treats a return other than the piece's length
// as an error, so returning 0 ends the transfer. The loop covers short writes: of 16,384 bytes, a
// first write of 10,000 leaves 6,384 to be written from data + 10,000. The piece is hashed once,
// after all of it is written.
std::size_t floor_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<FloorSink*>(user);
  const std::size_t length = size * count;
  std::size_t done = 0;
  while (done < length) {
    const ssize_t put = ::write(sink.fd, data + done, length - done);
    if (put <= 0) {
      sink.failed = true;
      return 0;
    }
    done += static_cast<std::size_t>(put);
  }
  sink.hash.update(std::string_view(data, length));
  return length;
}

// The floor: one libcurl GET over the same TLS connection set-up, written, hashed and synced.
bool floor_download(const std::string& url, const std::filesystem::path& target, const World& w) {
  FloorSink sink;
  sink.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (sink.fd < 0) return false;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  // The server's certificate was made for this run, so it must be named as trusted for the TLS
  // check to pass.
  curl_easy_setopt(easy, CURLOPT_CAINFO, w.tls.certificate.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &floor_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  // The order matters: the file is synced only after a complete transfer without a write failure,
  // and the sync counts towards the floor's time.
  const bool ok = curl_easy_perform(easy) == CURLE_OK && !sink.failed && ::fsync(sink.fd) == 0;
  curl_easy_cleanup(easy);
  ::close(sink.fd);
  // The digest is compared even for the floor, so hashing is part of its time and a damaged body
  // counts as a failure.
  return ok && sink.hash.finish() == w.digest;
}

void BM_VoiceModelDownload256MiB(benchmark::State& state) {
  auto& w = world();
  voice::VoiceModelSpec entry;
  entry.id = "bench";
  entry.revision = "rev";
  entry.windows = true;
  // Digest and size must describe the served file exactly. Both address fields name the same
  // loopback file.
  entry.artifacts.push_back({w.server->url("voice/big.bin"), w.server->url("voice/big.bin"), "bench/big.bin", w.digest, kSize});
  // Held here as well as in the app, so that its emitted counter can be read around each download.
  auto shell = std::make_shared<bench::NullShell>();
  auto runtime = std::make_shared<Runtime>(clock::system_clock());
  AppHandle app(std::make_shared<StateRegistry>(), shell, runtime, std::make_shared<const config::AppContext>());
  auto options = voice::voice_client_options();
  // Each request gets a default decision, with no lookup in the machine's environment.
  options.proxy_for = [](std::string_view) { return http_client::ProxyDecision{}; };
  options.trust_file = w.tls.certificate;
  auto client = http_client::build_client(options);
  const auto models_dir = w.home / "audio-models";
  const auto staging = models_dir / ".download-staging" / "bench";
  const auto floor_target = w.home / "floor.bin";
  double ours = 0, floor = 0;
  std::uint64_t events = 0;
  for (auto _ : state) {
    // Staging lies under the models folder, so this one removal clears both the published file and
    // any partial one, and the next line makes both folders again. Without it a later pass could
    // find the file of an earlier one.
    std::filesystem::remove_all(models_dir);
    std::filesystem::create_directories(staging);
    Poisonable<bool> cancel(false);
    const std::uint64_t before = shell->emitted.load();
    bool ok = true;
    ours += seconds_of([&] {
      ok = voice::download_voice_model(
               voice::VoiceTransfer{models_dir, entry, staging, 0, kSize, cancel, *client, app, IoPorts{}})
               .has_value();
    });
    // The counter keeps growing over the passes, so only the difference belongs to this one: 5,000
    // before and 7,000 after adds 2,000.
    events += shell->emitted.load() - before;
    if (!ok) state.SkipWithError("download failed");
    // Removed before the timing starts, so the floor does not spend measured time truncating the
    // previous 256 MiB file.
    std::filesystem::remove(floor_target);
    floor += seconds_of([&] { ok = floor_download(w.server->url("voice/big.bin"), floor_target, w); });
    if (!ok) state.SkipWithError("floor download failed");
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / iterations;
  state.counters["floor_s"] = floor / iterations;
  state.counters["vs_floor"] = ours / floor;
  // This counter is per pass, while the next divides the total by our total time: 6,000 events
  // over 3 passes and 1.5 s give 2,000 and 4,000.
  state.counters["events"] = static_cast<double>(events) / iterations;
  state.counters["events_per_s"] = static_cast<double>(events) / ours;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  // Comes after the last download, while the app and client that were built around the runtime
  // still exist.
  runtime->shutdown();
}
// Wall time is reported because a download spends much of its time waiting on the server and the
// disk, which CPU time would leave out.
BENCHMARK(BM_VoiceModelDownload256MiB)->Iterations(palisor::bench::iterations(3))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace palisor

// A 200 MB update package from the loopback server through the update check and download_update
// (held in memory, its size and minisign signature checked), against `curl -o` of the same file
// followed by `minisign -V` on it (the counter `vs_curl_minisign` is our time over theirs), for a
// prehashed and a legacy signature.
#include "bench/iterations.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "loopback_server.hpp"
#include "seconds_of.hpp"
#include "updater/update_client.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace palisor {
namespace {

// Both captured benchmarks share one World, built on first use, which keeps the served package, a
// key pair made for the run and one signature per form in a temporary folder. Each benchmark
// publishes a manifest for its form through offer before its loop starts. Every pass then times
// our check and download, and after that the curl and minisign command, adding each to its own
// sum. The counters come from those sums after the loop, so the ratio compares totals and not
// single passes.
constexpr std::size_t kSize = 200u * 1000u * 1000u;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string and no error.
std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct World {
  testing::LoopbackServer server;
  std::filesystem::path home;
  std::string pubkey_setting;
  World() {
    // The process id keeps two runs on one machine out of each other's folder, which the
    // destructor removes whole.
    home = std::filesystem::temp_directory_path() / fmt::format("palisor-bench-update-{}", ::getpid());
    std::filesystem::create_directories(home);
    std::fprintf(stderr, "update_download: making the 200 MB package and its signatures\n");
    const std::string bytes = testing::pattern_bytes(kSize, 5);
    // The unnamed stream closes at the end of this statement, so the package is complete on disk
    // before minisign signs it. The server gets the same bytes, which is why a signature over the
    // file also fits the download.
    std::ofstream(home / "package.tar", std::ios::binary) << bytes;
    server.put("package.tar", bytes);
    // The keys must exist before the signing below. -W makes a key without a password, so no
    // prompt can stall the run.
    run(fmt::format("minisign -G -W -f -p {0}/key.pub -s {0}/key.sec", home.string()));
    pubkey_setting = base64::encode(read_whole(home / "key.pub"));
    // The file stems written here, prehashed and legacy, are the names that offer and the curl
    // command later build their paths from.
    for (const bool legacy : {false, true}) {
      run(fmt::format("minisign -S {} -s {}/key.sec -m {}/package.tar -x {}/{}.minisig -t 'palisor-update 2.0.0 linux-x86_64'",
                      legacy ? "-l" : "", home.string(), home.string(), home.string(), legacy ? "legacy" : "prehashed"));
    }
  }
  ~World() { std::filesystem::remove_all(home); }

  // Output is discarded, so a failing command shows only as this line on stderr, and the set-up
  // carries on after it.
  static void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  }

  void offer(const std::string& form) {
    Json manifest = {{"version", "2.0.0"},
                     {"platforms",
                      {{"linux-x86_64", {{"url", server.url("package.tar")}, {"size", kSize},
                                         {"signature", base64::encode(read_whole(home / (form + ".minisig")))}}}}}};
    server.put("latest.json", manifest.dump());
  }
};

World& world() {
  static World w;
  return w;
}

using bench::seconds_of;

void BM_UpdateDownload200MB(benchmark::State& state, const std::string& form) {
  auto& w = world();
  w.offer(form);
  updater::UpdaterSettings settings;
  settings.endpoint = w.server.url("latest.json");
  settings.pubkey = w.pubkey_setting;
  settings.running_version = "1.0.4";
  // The lookup answers nothing for any variable name, so proxy variables set on the machine do not
  // enter our side. The curl command gets --noproxy '*' to the same end.
  settings.proxies = std::make_shared<proxy::EnvironmentProxyResolver>([](std::string_view) { return std::nullopt; });
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    // A new object for each pass, handed first to the check and then to the download, so nothing
    // carries over from the pass before. The download runs only if the check returned a value.
    PendingUpdate pending;
    bool ok = true;
    ours += seconds_of([&] {
      ok = updater::check_for_update(settings, pending).has_value() &&
           updater::download_update(settings, pending, "2.0.0").has_value();
    });
    if (!ok) state.SkipWithError("the update download failed");
    const std::string target = (w.home / "curl.tar").string();
    const std::string command =
        fmt::format("curl -s --noproxy '*' -o {0} {1} && minisign -V -q -p {2}/key.pub -x {2}/{3}.minisig -m {0}", target,
                    w.server.url("package.tar"), w.home.string(), form);
    theirs += seconds_of([&] { ok = std::system(command.c_str()) == 0; });
    if (!ok) state.SkipWithError("curl or minisign failed");
    // Removed outside both timed parts, so each curl run creates its target anew.
    std::filesystem::remove(target);
  }
  state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
  state.counters["curl_minisign_s"] = theirs / static_cast<double>(state.iterations());
  state.counters["vs_curl_minisign"] = ours / theirs;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK_CAPTURE(BM_UpdateDownload200MB, prehashed, std::string("prehashed"))
    ->Iterations(palisor::bench::iterations(3))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_UpdateDownload200MB, legacy, std::string("legacy"))
    ->Iterations(palisor::bench::iterations(3))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace palisor

// A 1 GiB model file from the loopback server through the program's chunked download, against
// `curl -o` of the same file (the counter `vs_curl` is our time over curl's); and the SHA-256 of
// that file by verify_file_sha256 against `openssl dgst -sha256` (`vs_openssl`).
#include "core/app_handle.hpp"
#include "loopback_server.hpp"
#include "models/file_integrity.hpp"
#include "models/model_catalogue.hpp"
#include "models/model_download.hpp"
#include "models/registry_text.hpp"
#include "null_shell.hpp"
#include "seconds_of.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

namespace palisor {
namespace {

constexpr std::size_t kSize = std::size_t{1} << 30;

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
    for (unsigned int i = 0; i < length; ++i) digest += fmt::format("{:02x}", out[i]);
    server.put("big.gguf", bytes);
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

void BM_ModelDownload1GiB(benchmark::State& state) {
  auto& w = world();
  models::ModelEntry entry;
  entry.name = "bench-base";
  entry.gguf_file = "bench-base.gguf";
  entry.size_bytes = kSize;
  entry.download_url = w.server.url("big.gguf");
  entry.sha256_hash = w.digest;
  auto bases = models::program_catalogue().bases();
  bases.push_back(entry);
  auto catalogue = *models::ModelCatalogue::load(models::embedded_registry_text(), bases);
  auto runtime = std::make_shared<Runtime>(clock::system_clock());
  AppHandle app(std::make_shared<StateRegistry>(), std::make_shared<bench::NullShell>(), runtime,
                std::make_shared<const config::AppContext>());
  const std::string home = w.home.string();
  IoPorts io{fs::real_fs(), clock::system_clock(), [home](std::string_view name) -> std::optional<std::string> {
               if (name == "XDG_DATA_HOME") return home;
               return std::nullopt;
             }};
  http_client::ClientOptions options;
  options.proxy_for = [](std::string_view) { return http_client::ProxyDecision{}; };
  const auto target = w.home / "com.palisor.app" / "models" / "bench-base.gguf";
  const auto curl_target = w.home / "curl.bin";
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    std::filesystem::remove(target);
    models::DownloadState download;
    bool ok = true;
    ours += seconds_of([&] { ok = models::download_model({app, io, catalogue, options}, "bench-base", download).has_value(); });
    if (!ok) state.SkipWithError("download failed");
    const std::string command = fmt::format("curl -s --noproxy '*' -o {} {}", curl_target.string(), entry.download_url.value());
    theirs += seconds_of([&] { ok = std::system(command.c_str()) == 0; });
    if (!ok) state.SkipWithError("curl failed");
  }
  state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
  state.counters["curl_s"] = theirs / static_cast<double>(state.iterations());
  state.counters["vs_curl"] = ours / theirs;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  runtime->shutdown();
}
BENCHMARK(BM_ModelDownload1GiB)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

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
BENCHMARK(BM_VerifySha256)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace palisor

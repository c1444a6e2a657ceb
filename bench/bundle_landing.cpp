// The bundle road's cost. Landing: sealing and landing a staged bundle with a 20 MiB clip (every
// file and folder flushed) against the floor of the same work done raw: one ChaCha20-Poly1305
// pass over the bytes, one write and one fsync. Link: a bundle pulled through the receiver from
// the simulated phone's helper lines (JSON, Base64, one open-append-close per 8192-byte chunk,
// the checks and the landing) against the same bytes sent raw through a pipe in 8192-byte writes.
// Each reports the process's peak resident memory.
#include "bundle_transfer/bundle_records.hpp"
#include "bundle_transfer/landing.hpp"
#include "bundle_transfer/receiver.hpp"
#include "companion_crypto/aead.hpp"
#include "db/key_slot.hpp"
#include "sim_phone_bundles.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace stdfs = std::filesystem;
using namespace palisor;

constexpr std::size_t kClipBytes = 20 * 1024 * 1024;

void report_peak_memory(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct Folder {
  Folder() : path(stdfs::temp_directory_path() / ("bundle-bench-" + std::to_string(::getpid()))) {
    stdfs::remove_all(path);
    stdfs::create_directories(path);
  }
  ~Folder() { stdfs::remove_all(path); }
  stdfs::path path;
};

void write_bytes(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void install_key() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(7);
  db::cache_database_key(db::DatabaseKey(bytes));
}

std::string clip_of(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  return bytes;
}

void BM_LandTwentyMiBClip(benchmark::State& state) {
  install_key();
  Folder folder;
  const std::string clip = clip_of(kClipBytes);
  const std::string token = "tok-bench-0001";
  bundle_transfer::BundleManifest manifest{1, token, {{"clips/0.aac", "clip", clip.size(), ""}}};
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(folder.path / "BundleInbox" / token);
    write_bytes(folder.path / "BundleStaging" / token / "manifest.json", "{}");
    write_bytes(folder.path / "BundleStaging" / token / "envelope.json", "{}");
    write_bytes(folder.path / "BundleStaging" / token / "clips" / "0.aac", clip);
    auto roots = companion::open_bundle_roots(folder.path, fs::real_fs());
    state.ResumeTiming();
    auto landed = bundle_transfer::land_staged_bundle(*roots, token, manifest, fs::real_fs());
    if (!landed) state.SkipWithError(landed.error().display().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * clip.size()));
  report_peak_memory(state);
}
BENCHMARK(BM_LandTwentyMiBClip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawSealAndWriteTwentyMiB(benchmark::State& state) {
  Folder folder;
  const std::string clip = clip_of(kClipBytes);
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> nonce{};
  for (auto _ : state) {
    const auto sealed = companion_crypto::aead_seal(
        key, nonce, {}, std::span(reinterpret_cast<const std::uint8_t*>(clip.data()), clip.size()));
    const int fd = ::open((folder.path / "raw").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::size_t done = 0;
    while (done < sealed.size()) {
      const ssize_t put = ::write(fd, sealed.data() + done, sealed.size() - done);
      if (put <= 0) break;
      done += static_cast<std::size_t>(put);
    }
    ::fsync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * clip.size()));
  report_peak_memory(state);
}
BENCHMARK(BM_RawSealAndWriteTwentyMiB)->Unit(benchmark::kMillisecond)->UseRealTime();

std::array<std::uint8_t, 32> pairing_key() {
  std::array<std::uint8_t, 32> key{};
  key.fill(3);
  return key;
}

void BM_BundleThroughSimulatedLink(benchmark::State& state) {
  install_key();
  Folder folder;
  testing::SimBundleScript script;
  script.pairing_key = pairing_key();
  script.clips = 3;
  script.clip_bytes = 2 * 1024 * 1024;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(folder.path / "BundleInbox");
    testing::SimBundlePhone phone(script);
    bytes = phone.total_bytes();
    std::vector<std::string> outbox;
    bool landed = false;
    bundle_transfer::ReceiverSettings settings;
    settings.data_dir = [&]() -> std::expected<stdfs::path, std::string> { return folder.path; };
    settings.disposition = [](std::string_view, std::string_view) { return bundle_transfer::Disposition::Pull; };
    settings.checkout_key = [](std::string_view token) -> std::optional<companion_crypto::Key32> {
      return companion_crypto::Key32(testing::sim_checkout_key(pairing_key(), std::string(token)));
    };
    settings.now = [] { return std::uint64_t{1}; };
    bundle_transfer::ReceiverSinks sinks;
    sinks.helper_line = [](const std::string&) -> std::expected<void, std::string> { return {}; };
    sinks.bundle_command = [&](std::string payload) -> std::expected<void, std::string> {
      outbox.push_back(std::move(payload));
      return {};
    };
    sinks.emit = [&](const std::string& event, const OrderedJson&) { landed = landed || event == "companion:bundle_landed"; };
    bundle_transfer::BundleReceiver receiver(std::move(settings), std::move(sinks));
    state.ResumeTiming();
    const auto body = nlohmann::json::parse(phone.announcement_json());
    receiver.assemble(companion::transfer::Announce{{body["token"], body["manifest_sha256"], body["total_bytes"], body["manifest_size"]}});
    for (std::size_t next = 0; next < outbox.size(); ++next) {
      for (const std::string& line : phone.answer(outbox[next])) {
        receiver.assemble(*companion::bundle_event_message(nlohmann::json::parse(line)));
      }
    }
    if (!landed) state.SkipWithError("the bundle did not land");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  report_peak_memory(state);
}
BENCHMARK(BM_BundleThroughSimulatedLink)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawPipeOfTheSameBytes(benchmark::State& state) {
  testing::SimBundleScript script;
  script.pairing_key = pairing_key();
  script.clips = 3;
  script.clip_bytes = 2 * 1024 * 1024;
  const std::uint64_t bytes = testing::SimBundlePhone(script).total_bytes();
  const std::string chunk(8192, 'b');
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    std::thread reader([&] {
      std::vector<char> buffer(65536);
      while (::read(fds[0], buffer.data(), buffer.size()) > 0) {
      }
    });
    for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size()) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - sent));
      if (::write(fds[1], chunk.data(), n) < 0) break;
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  report_peak_memory(state);
}
BENCHMARK(BM_RawPipeOfTheSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

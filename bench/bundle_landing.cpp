// The bundle road's cost. Landing: sealing and landing a staged bundle with a 20 MiB clip (every
// file and folder flushed) against the floor of the same work done raw: one ChaCha20-Poly1305
// pass over each member, one write and one fsync per new file, the same folder flushes and
// rename. Link: a bundle pulled through the receiver from the simulated phone's helper lines
// (JSON, Base64, the staged chunks, the checks and the landing) against the same bytes sent raw
// through a pipe in 8192-byte writes and written once to flushed files with the same flushes.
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

// Writes and flushes a staged file: a member staged chunk by chunk over the link has long been
// written back when its bundle lands, so no writeback of it competes with the landing's flushes.
void write_bytes(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put <= 0) break;
    done += static_cast<std::size_t>(put);
  }
  ::fsync(fd);
  ::close(fd);
}

void install_key() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(7);
  db::cache_database_key(db::DatabaseKey(bytes));
}

const std::string kSmallMember = "{}";

void sync_folder(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(fd);
  ::close(fd);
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
    write_bytes(folder.path / "BundleStaging" / token / "manifest.json", kSmallMember);
    write_bytes(folder.path / "BundleStaging" / token / "envelope.json", kSmallMember);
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

// The floor: the same three members sealed with the same cipher, each written once into a new
// file and flushed, then the same folder flushes and the same rename as the landing.
void BM_RawSealAndWriteTwentyMiB(benchmark::State& state) {
  Folder folder;
  const std::string clip = clip_of(kClipBytes);
  const std::array<std::pair<const char*, const std::string*>, 3> members = {
      {{"manifest.json", &kSmallMember}, {"envelope.json", &kSmallMember}, {"clips/0.aac", &clip}}};
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> nonce{};
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(folder.path / "done");
    state.ResumeTiming();
    const stdfs::path work = folder.path / "raw";
    stdfs::create_directories(work / "clips");
    for (const auto& [name, bytes] : members) {
      const auto sealed = companion_crypto::aead_seal(
          key, nonce, {}, std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
      const int fd = ::open((work / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      std::size_t done = 0;
      while (done < sealed.size()) {
        const ssize_t put = ::write(fd, sealed.data() + done, sealed.size() - done);
        if (put <= 0) break;
        done += static_cast<std::size_t>(put);
      }
      ::fsync(fd);
      ::close(fd);
    }
    sync_folder(work / "clips");
    sync_folder(work);
    stdfs::rename(work, folder.path / "done");
    sync_folder(folder.path);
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
      // The phone's side (building and encoding its chunk lines) is not the desktop's work.
      state.PauseTiming();
      const std::vector<std::string> lines = phone.answer(outbox[next]);
      state.ResumeTiming();
      for (const std::string& line : lines) {
        receiver.assemble(*companion::bundle_event_message(nlohmann::json::parse(line)));
      }
    }
    if (!landed) state.SkipWithError("the bundle did not land");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  report_peak_memory(state);
}
BENCHMARK(BM_BundleThroughSimulatedLink)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: every member's bytes through a pipe in 8192-byte writes, the reader writing each
// member once into its own new file and flushing it, then the same folder flushes and rename as
// the landing (the bundle road's durability, without JSON, Base64, staging, checks or sealing).
void BM_RawPipeOfTheSameBytes(benchmark::State& state) {
  Folder folder;
  testing::SimBundleScript script;
  script.pairing_key = pairing_key();
  script.clips = 3;
  script.clip_bytes = 2 * 1024 * 1024;
  const testing::SimBundlePhone phone(script);
  std::vector<std::pair<std::string, const std::string*>> members = {
      {"manifest.json", &phone.bytes("manifest.json")}, {"envelope.json", &phone.bytes("envelope.json")}};
  for (const auto& member : phone.manifest_members()) members.emplace_back(member.id, &phone.bytes(member.id));
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(folder.path / "done");
    state.ResumeTiming();
    const stdfs::path work = folder.path / "raw";
    stdfs::create_directories(work / "clips");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    std::thread reader([&] {
      std::vector<char> buffer(65536);
      for (const auto& [name, bytes] : members) {
        const int fd = ::open((work / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        for (std::size_t left = bytes->size(); left > 0;) {
          const ssize_t got = ::read(fds[0], buffer.data(), std::min(left, buffer.size()));
          if (got <= 0) break;
          if (::write(fd, buffer.data(), static_cast<std::size_t>(got)) != got) break;
          left -= static_cast<std::size_t>(got);
        }
        ::fsync(fd);
        ::close(fd);
      }
    });
    for (const auto& [name, bytes] : members) {
      for (std::size_t sent = 0; sent < bytes->size(); sent += 8192) {
        const std::size_t n = std::min<std::size_t>(8192, bytes->size() - sent);
        if (::write(fds[1], bytes->data() + sent, n) < 0) break;
      }
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    sync_folder(work / "clips");
    sync_folder(work);
    stdfs::rename(work, folder.path / "done");
    sync_folder(folder.path);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * phone.total_bytes()));
  report_peak_memory(state);
}
BENCHMARK(BM_RawPipeOfTheSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The landed-bundle commands' cost, through the dispatcher. List: companion_list_landed_bundles
// over 200 landed bundles (each manifest opened and hashed for the tombstone check), with the time
// the list holds the database locks: a second thread takes the main connection in a loop, and its
// longest wait during a call is reported as "locks_held_ms". Clip: a 20 MiB clip read through
// companion_read_landed_clip (pairing record from an in-memory store, envelope checked, clip
// opened and hashed, Base64 answered), judged on the median against the raw chain of the same
// landed file done one after another on OpenSSL: read whole, ChaCha20-Poly1305 opened, SHA-256,
// Base64 (at least 0.8 of the read's speed). For scale, the chain alone without the dispatcher,
// and the open and Base64 of sealed bytes already in memory, with and without the SHA-256. Each
// clip benchmark warms up until a read takes no new page and reports its first read apart; each
// reports the process's peak resident memory.
#include "bench/iterations.hpp"
#include "bundle_transfer/landed_reads.hpp"
#include "bundle_transfer/retention_commands.hpp"
#include "bundle_transfer/sealed_inbox.hpp"
#include "companion/ble_bridge_state.hpp"
#include "companion/pairing/pairing_driver.hpp"
#include "companion_crypto/aead.hpp"
#include "companion_crypto/companion_kdf.hpp"
#include "companion_crypto/digest_text.hpp"
#include "companion_crypto/session_frame.hpp"
#include "core/app_handle.hpp"
#include "core/base64.hpp"
#include "core/command_table.hpp"
#include "core/config.hpp"
#include "core/dispatcher.hpp"
#include "core/runtime.hpp"
#include "db/state.hpp"
#include "platform/clock/manual_clock.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include "migrated_databases.hpp"
#include "null_shell.hpp"
#include "phase.hpp"

namespace palisor {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kClipBytes = 20 * 1024 * 1024;
constexpr int kListedBundles = 200;
constexpr const char* kClipToken = "tok-clip-bench";

void report_peak_memory(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::array<std::uint8_t, 32> pairing_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(3 * i + 1);
  return key;
}

// The pairing record, always answered.
class FixedStore final : public companion::PairingRecordStore {
 protected:
  std::expected<void, std::string> save_within(const companion::PairingRecord&,
                                               const credentials::CallLimit&) override {
    return {};
  }
  std::expected<std::optional<companion::PairingRecord>, std::string> load_within(
      const credentials::CallLimit&) override {
    companion::PairingRecord record;
    const auto key = pairing_key();
    record.k_pair_b64 = base64::encode(std::span<const std::uint8_t>(key));
    record.pairing_id = "pairing-bench";
    record.device_id = "phone-bench";
    record.device_name = "phone";
    return record;
  }
  std::expected<void, std::string> remove_within(const credentials::CallLimit&) override { return {}; }
};

std::string clip_of(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 0x2545F491u;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

struct World {
  stdfs::path root;
  clock::ManualClock clock;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(clock, RuntimeOptions{2, 2});
  std::shared_ptr<StateRegistry> registry = std::make_shared<StateRegistry>();
  std::shared_ptr<db::DbState> state;
  std::unique_ptr<Dispatcher> dispatcher;

  World() {
    std::string pattern = (stdfs::temp_directory_path() / "palisor-landed-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    auto databases = bench::open_migrated_databases(root);
    state = std::make_shared<db::DbState>(root / "palisor.db", std::move(databases.main), std::move(databases.demo));
    registry->manage(state);
    auto bridge = std::make_shared<BleBridgeState>();
    companion::set_pairing_record_store(*bridge, std::make_shared<FixedStore>());
    registry->manage(bridge);
    std::vector<command::CommandSpec> commands = bundle_transfer::retention_commands();
    for (command::CommandSpec& spec : bundle_transfer::landed_read_commands()) commands.push_back(std::move(spec));
    dispatcher = std::make_unique<Dispatcher>(
        std::make_shared<const CommandTable>(std::move(commands)),
        AppHandle(registry, std::make_shared<bench::NullShell>(), runtime, std::make_shared<const config::AppContext>()));
  }
  ~World() {
    runtime->shutdown();
    dispatcher.reset();
    state.reset();
    std::error_code ignored;
    stdfs::remove_all(root, ignored);
  }

  stdfs::path landed(const std::string& token) const { return root / "com.palisor.app" / "BundleInbox" / token; }

  // Seals the members (file name -> plaintext) into the token's landed folder.
  void land(const std::string& token, const std::map<std::string, std::string>& members) {
    auto key = bundle_transfer::derive_inbox_key();
    if (!key) throw std::runtime_error(key.error());
    for (const auto& [name, bytes] : members) {
      auto member = bundle_transfer::parse_member_name(name);
      if (!member) throw std::runtime_error("bad member name");
      stdfs::create_directories((landed(token) / name).parent_path());
      std::ofstream(landed(token) / name, std::ios::binary)
          << bundle_transfer::seal_inbox_member(key->view(), token, *member, bytes);
    }
  }

  // A bundle of the token as the phone makes it: manifest, envelope, journal and the clips.
  static std::map<std::string, std::string> bundle(const std::string& token, const std::vector<std::string>& clips) {
    std::map<std::string, std::string> members;
    members["journal.jsonl"] = "{\"t\":0,\"event\":\"start\"}\n{\"t\":9,\"event\":\"end\"}\n";
    for (std::size_t i = 0; i < clips.size(); ++i) members[fmt::format("clips/{}.aac", i)] = clips[i];
    nlohmann::ordered_json manifest;
    manifest["v"] = 1;
    manifest["token"] = token;
    manifest["members"] = nlohmann::ordered_json::array();
    for (const auto& [name, bytes] : members) {
      manifest["members"].push_back({{"id", name},
                                     {"kind", name == "journal.jsonl" ? "journal" : "clip"},
                                     {"size", bytes.size()},
                                     {"sha256", companion_crypto::sha256_digest_text(bytes)}});
    }
    members["manifest.json"] = manifest.dump();
    nlohmann::ordered_json payload;
    payload["v"] = 2;
    payload["token"] = token;
    payload["manifest_sha256"] = companion_crypto::sha256_digest_text(members["manifest.json"]);
    payload["sealed_at"] = 1700000000000ull;
    auto key = companion_crypto::derive_labelled_key(pairing_key(), companion_crypto::labels::kCheckout, bytes_of(token));
    const auto frame = companion_crypto::seal_session_frame(key->view(), 2, 0, 0, bytes_of(payload.dump()));
    members["envelope.json"] = std::string(frame.begin(), frame.end());
    return members;
  }

  // One call through the dispatcher, waited for; throws on a failed answer. Answers its length.
  std::size_t call(const std::string& command, Json args) {
    std::promise<shell::CallAnswer> answered;
    auto answer = answered.get_future();
    shell::IpcCall ipc;
    ipc.command = command;
    ipc.payload = std::move(args);
    ipc.window = "main";
    ipc.reply = [&answered](shell::CallAnswer reply) { answered.set_value(std::move(reply)); };
    dispatcher->invoke_handler(std::move(ipc));
    shell::CallAnswer got = answer.get();
    if (!got.ok) throw std::runtime_error(command + " failed: " + got.value.dump());
    return got.value.is_string() ? got.value.get_ref<const std::string&>().size() : got.value.size();
  }
};

void BM_ListTwoHundredLandedBundles(benchmark::State& state) {
  bench::phase("landing 200 bundles");
  World world;
  for (int i = 0; i < kListedBundles; ++i) {
    const std::string token = fmt::format("tok-list-{:04}", i);
    world.land(token, World::bundle(token, {"clip"}));
  }
  // The contender: takes the main connection again and again; its longest wait is the list's hold.
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> longest_wait_ns{0};
  std::thread contender([&] {
    while (!stop.load()) {
      const auto asked = std::chrono::steady_clock::now();
      { auto held = db::select_connection(*world.state, false); }
      const std::int64_t waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - asked).count();
      std::int64_t longest = longest_wait_ns.load();
      while (waited > longest && !longest_wait_ns.compare_exchange_weak(longest, waited)) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  double held_ms = 0;
  std::size_t listed = 0;
  for (auto _ : state) {
    longest_wait_ns.store(0);
    listed = world.call("companion_list_landed_bundles", Json::object());
    held_ms += static_cast<double>(longest_wait_ns.load()) / 1e6;
  }
  stop.store(true);
  contender.join();
  if (listed != kListedBundles) state.SkipWithError("the list did not name every bundle");
  state.counters["bundles"] = static_cast<double>(listed);
  state.counters["locks_held_ms"] = held_ms / static_cast<double>(state.iterations());
  report_peak_memory(state);
}
BENCHMARK(BM_ListTwoHundredLandedBundles)->Unit(benchmark::kMillisecond)->UseRealTime();

std::int64_t minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Runs `read` untimed first and reports how long that first read of the process took (on this
// machine mostly the page faults of its fresh buffers); then reads on, untimed, until a read takes
// no new page (the allocator keeps buffers this large only from the second read on; at most four
// more), so that the loop measures reads in the steady state, the same for every clip benchmark.
template <class Read>
void warm_up(benchmark::State& state, Read&& read) {
  const auto started = std::chrono::steady_clock::now();
  read();
  state.counters["first_read_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  for (int more = 0; more < 4; ++more) {
    const std::int64_t before = minor_faults();
    read();
    if (minor_faults() == before) break;
  }
}

void check_clip_answer(benchmark::State& state, std::size_t answered) {
  if (answered != (kClipBytes + 2) / 3 * 4) state.SkipWithError("the answer is not the clip's Base64");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kClipBytes));
  report_peak_memory(state);
}

void BM_ReadTwentyMiBClip(benchmark::State& state) {
  World world;
  world.land(kClipToken, World::bundle(kClipToken, {clip_of(kClipBytes)}));
  const Json args = {{"token", kClipToken}, {"memberId", "clips/0.aac"}};
  std::size_t answered = 0;
  warm_up(state, [&] { answered = world.call("companion_read_landed_clip", args); });
  for (auto _ : state) answered = world.call("companion_read_landed_clip", args);
  check_clip_answer(state, answered);
}
BENCHMARK(BM_ReadTwentyMiBClip)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same read without the dispatcher and the pairing record's load: the chain alone.
void BM_ReadTwentyMiBClipChain(benchmark::State& state) {
  World world;
  world.land(kClipToken, World::bundle(kClipToken, {clip_of(kClipBytes)}));
  auto key = companion_crypto::derive_labelled_key(pairing_key(), companion_crypto::labels::kCheckout, bytes_of(kClipToken));
  const stdfs::path data_dir = world.root / "com.palisor.app";
  const bundle_transfer::MemberName clip{bundle_transfer::MemberName::Kind::Clip, 0};
  std::size_t answered = 0;
  const auto read = [&] {
    auto text = bundle_transfer::read_landed_clip(data_dir, kClipToken, clip, *key);
    if (!text) throw std::runtime_error(text.error());
    answered = text->size();
  };
  warm_up(state, read);
  for (auto _ : state) read();
  check_clip_answer(state, answered);
}
BENCHMARK(BM_ReadTwentyMiBClipChain)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: one ChaCha20-Poly1305 open of the sealed bytes already in memory, then Base64 of the
// plaintext; with `hashed`, also the SHA-256 of the plaintext that every clip read checks against
// the manifest.
void raw_open_and_base64(benchmark::State& state, bool hashed) {
  std::array<std::uint8_t, 32> key{};
  key.fill(9);
  std::array<std::uint8_t, 12> nonce{};
  const std::string clip = clip_of(kClipBytes);
  const std::vector<std::uint8_t> sealed = companion_crypto::aead_seal(key, nonce, bytes_of("ad"), bytes_of(clip));
  std::size_t answered = 0;
  const auto read = [&] {
    auto opened = companion_crypto::aead_open(key, nonce, bytes_of("ad"), sealed);
    if (hashed) {
      benchmark::DoNotOptimize(companion_crypto::sha256_digest_text(
          std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size())));
    }
    std::string text = base64::encode(std::span<const std::uint8_t>(*opened));
    answered = text.size();
    benchmark::DoNotOptimize(text.data());
  };
  warm_up(state, read);
  for (auto _ : state) read();
  check_clip_answer(state, answered);
}

void BM_RawOpenAndBase64TwentyMiB(benchmark::State& state) { raw_open_and_base64(state, false); }
BENCHMARK(BM_RawOpenAndBase64TwentyMiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawOpenHashAndBase64TwentyMiB(benchmark::State& state) { raw_open_and_base64(state, true); }
BENCHMARK(BM_RawOpenHashAndBase64TwentyMiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The judged floor of one clip read: the landed file read whole, its ChaCha20-Poly1305 opened in
// place, the plaintext's SHA-256 and its Base64, one after another straight on OpenSSL. Answers
// the Base64 text's length (0 when the file cannot be read or opened). Its two buffers are kept
// from call to call, so the floor pays no allocation or fresh page after the first. `phases`, if
// given, receives the milliseconds of the read, the open, the SHA-256 and the Base64.
std::size_t raw_clip_chain(const stdfs::path& file, std::span<const std::uint8_t, 32> key, std::string_view associated,
                           std::array<double, 4>* phases = nullptr) {
  auto mark = std::chrono::steady_clock::now();
  const auto lap = [&](std::size_t phase) {
    const auto now = std::chrono::steady_clock::now();
    if (phases) (*phases)[phase] = std::chrono::duration<double, std::milli>(now - mark).count();
    mark = now;
  };
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat meta{};
  if (::fstat(fd, &meta) != 0 || meta.st_size < static_cast<off_t>(bundle_transfer::kSealedOverhead)) {
    ::close(fd);
    return 0;
  }
  const auto size = static_cast<std::size_t>(meta.st_size);
  static std::vector<std::uint8_t> sealed_buffer;
  sealed_buffer.resize(size);
  std::uint8_t* const sealed = sealed_buffer.data();
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, sealed + got, size - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != size) return 0;
  lap(0);
  std::uint8_t* body = sealed + bundle_transfer::kSealedHeaderBytes;
  const std::size_t plain = size - bundle_transfer::kSealedOverhead;
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  int written = 0;
  bool opened = cipher != nullptr && EVP_DecryptInit_ex(cipher, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
                EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
                EVP_DecryptInit_ex(cipher, nullptr, nullptr, key.data(), sealed + 5) == 1 &&
                EVP_DecryptUpdate(cipher, nullptr, &written, reinterpret_cast<const unsigned char*>(associated.data()),
                                  static_cast<int>(associated.size())) == 1 &&
                EVP_DecryptUpdate(cipher, body, &written, body, static_cast<int>(plain)) == 1 &&
                EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_SET_TAG, 16, sealed + size - 16) == 1 &&
                EVP_DecryptFinal_ex(cipher, body + written, &written) == 1;
  EVP_CIPHER_CTX_free(cipher);
  if (!opened) return 0;
  lap(1);
  std::array<unsigned char, 32> digest{};
  SHA256(body, plain, digest.data());
  benchmark::DoNotOptimize(digest.data());
  lap(2);
  static std::vector<unsigned char> text;
  text.resize((plain + 2) / 3 * 4 + 1);  // and EVP's NUL
  const int encoded = EVP_EncodeBlock(text.data(), body, static_cast<int>(plain));
  benchmark::DoNotOptimize(text.data());
  lap(3);
  return encoded < 0 ? 0 : static_cast<std::size_t>(encoded);
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The judged comparison: the 20 MiB clip read through companion_read_landed_clip against the raw
// chain of the same file (raw_clip_chain), in turn (each first every other time) in the same
// run; the ratio of their medians, raw to read, is judged against 0.8.
constexpr double kClipReadFloor = 0.8;

void BM_ReadTwentyMiBClipAgainstRawChain(benchmark::State& state) {
  World world;
  world.land(kClipToken, World::bundle(kClipToken, {clip_of(kClipBytes)}));
  const Json args = {{"token", kClipToken}, {"memberId", "clips/0.aac"}};
  auto key = bundle_transfer::derive_inbox_key();
  if (!key) {
    state.SkipWithError("no inbox key");
    return;
  }
  const bundle_transfer::MemberName member{bundle_transfer::MemberName::Kind::Clip, 0};
  const std::string associated = bundle_transfer::inbox_associated_data(kClipToken, member);
  const stdfs::path file = world.landed(kClipToken) / "clips" / "0.aac";
  std::size_t answered = 0;
  std::size_t raw_answered = 0;
  warm_up(state, [&] {
    answered = world.call("companion_read_landed_clip", args);
    raw_answered = raw_clip_chain(file, key->view(), associated);
  });
  std::vector<double> read_ms, raw_ms;
  std::array<std::vector<double>, 4> phase_ms;
  const auto timed = [](auto&& work) {
    const auto started = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  };
  bool read_first = true;
  for (auto _ : state) {
    const auto read = [&] { answered = world.call("companion_read_landed_clip", args); };
    std::array<double, 4> phases{};
    const auto raw = [&] { raw_answered = raw_clip_chain(file, key->view(), associated, &phases); };
    if (read_first) {
      read_ms.push_back(timed(read));
      raw_ms.push_back(timed(raw));
    } else {
      raw_ms.push_back(timed(raw));
      read_ms.push_back(timed(read));
    }
    read_first = !read_first;
    for (std::size_t i = 0; i < phases.size(); ++i) phase_ms[i].push_back(phases[i]);
  }
  if (raw_answered != answered) state.SkipWithError("the raw chain's text is not the read's length");
  const double read_median = median_of(read_ms), raw_median = median_of(raw_ms);
  state.counters["read_median_ms"] = read_median;
  state.counters["raw_chain_median_ms"] = raw_median;
  state.counters["ratio_raw_to_read"] = raw_median / read_median;
  state.counters["floor_met"] = raw_median / read_median >= kClipReadFloor ? 1 : 0;
  const char* const phase_names[] = {"raw_read_ms", "raw_open_ms", "raw_sha256_ms", "raw_base64_ms"};
  for (std::size_t i = 0; i < phase_ms.size(); ++i) state.counters[phase_names[i]] = median_of(phase_ms[i]);
  check_clip_answer(state, answered);
}
BENCHMARK(BM_ReadTwentyMiBClipAgainstRawChain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(palisor::bench::iterations(21));

}  // namespace
}  // namespace palisor

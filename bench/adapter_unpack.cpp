// Unpacking a 256 MiB adapter archive (a Zstandard frame holding a tar of adapter_config.json and
// a 256 MiB adapters.safetensors of weight-like bytes) with unpack_adapter_archive, against the
// least such work can cost: reading the archive, one ZSTD_decompress of it and one write of the
// member's bytes. Each unpack iteration times one baseline too and reports the ratio. A further
// run in a child process measures the unpack's peak resident memory against the bound the whole
// design allows: compressed size + decompressed size + largest member.
#include "bench/iterations.hpp"
#include "bench/phase.hpp"
#include "models/adapter_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kMemberBytes = 256u << 20;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

la_ssize_t append_to(archive*, void* out, const void* bytes, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), size);
  return static_cast<la_ssize_t>(size);
}

class Fixture {
 public:
  Fixture() {
    std::string pattern = (stdfs::temp_directory_path() / "palisor-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    io_.env = [base = root_.string()](std::string_view name) {
      return name == "XDG_DATA_HOME" ? std::optional<std::string>(base) : std::nullopt;
    };

    bench::phase("making 256 MiB of weight-like bytes (16-bit values of a narrow distribution)");
    std::string member(kMemberBytes, '\0');
    std::mt19937_64 random(7);
    std::normal_distribution<float> weights(0.0f, 0.02f);
    for (std::size_t i = 0; i + 1 < member.size(); i += 2) {
      const auto half = static_cast<std::uint16_t>(static_cast<std::int32_t>(weights(random) * 32768.0f));
      member[i] = static_cast<char>(half & 0xFF);
      member[i + 1] = static_cast<char>(half >> 8);
    }
    bench::phase("packing it with adapter_config.json into a tar and a Zstandard frame (level 3)");
    std::string tar;
    archive* writer = archive_write_new();
    archive_write_set_format_pax_restricted(writer);
    archive_write_open(writer, &tar, nullptr, append_to, nullptr);
    for (const auto& [name, bytes] : {std::pair<std::string, const std::string*>{"adapter_config.json", &config_},
                                      std::pair<std::string, const std::string*>{"adapters.safetensors", &member}}) {
      archive_entry* entry = archive_entry_new();
      archive_entry_set_pathname(entry, name.c_str());
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      archive_entry_set_size(entry, static_cast<la_int64_t>(bytes->size()));
      archive_write_header(writer, entry);
      archive_write_data(writer, bytes->data(), bytes->size());
      archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    tar_bytes_ = tar.size();
    std::string packed(ZSTD_compressBound(tar.size()), '\0');
    packed.resize(ZSTD_compress(packed.data(), packed.size(), tar.data(), tar.size(), 3));
    packed_bytes_ = packed.size();
    archive_ = root_ / "adapter.tar.zst";
    std::ofstream(archive_, std::ios::binary) << packed;
  }
  ~Fixture() {
    std::error_code ignored;
    stdfs::remove_all(root_, ignored);
  }

  // Reads the archive, decodes it with one ZSTD_decompress and writes the member's bytes once.
  double baseline() const {
    const auto start = std::chrono::steady_clock::now();
    std::ifstream in(archive_, std::ios::binary);
    std::string packed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string content(tar_bytes_, '\0');
    if (ZSTD_isError(ZSTD_decompress(content.data(), content.size(), packed.data(), packed.size()))) {
      throw std::runtime_error("baseline decode failed");
    }
    const stdfs::path out = root_ / "baseline.bin";
    std::FILE* file = std::fopen(out.c_str(), "wb");
    std::fwrite(content.data() + 1536, 1, kMemberBytes, file);  // the member's bytes after its header
    std::fclose(file);
    const double seconds = seconds_since(start);
    stdfs::remove(out);
    return seconds;
  }

  double unpack() const {
    const auto start = std::chrono::steady_clock::now();
    auto unpacked = models::unpack_adapter_archive(archive_, io_);
    if (!unpacked) throw std::runtime_error(unpacked.error().text);
    const double seconds = seconds_since(start);
    return seconds;  // the folder goes with `unpacked`, outside the timed part
  }

  // The peak resident memory of one unpack, in a child process of its own (MiB).
  double unpack_peak_mib() const {
    const pid_t child = ::fork();
    if (child == 0) {
      auto unpacked = models::unpack_adapter_archive(archive_, io_);
      ::_exit(unpacked ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the measured unpack failed");
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
  }

  double bound_mib() const {
    return static_cast<double>(packed_bytes_ + tar_bytes_ + kMemberBytes) / 1'048'576.0;
  }
  double packed_mib() const { return static_cast<double>(packed_bytes_) / 1'048'576.0; }

 private:
  stdfs::path root_;
  stdfs::path archive_;
  IoPorts io_;
  std::string config_ = R"({"rank":16,"alpha":32,"target_modules":["q_proj","v_proj"]})";
  std::size_t tar_bytes_ = 0;
  std::size_t packed_bytes_ = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ZstdDecompressAndOneWrite(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) state.SetIterationTime(f.baseline());
  state.counters["archive_MiB"] = f.packed_mib();
}

void BM_UnpackAdapterArchive(benchmark::State& state) {
  Fixture& f = fixture();
  double unpack_total = 0;
  double baseline_total = 0;
  for (auto _ : state) {
    const double seconds = f.unpack();
    unpack_total += seconds;
    state.SetIterationTime(seconds);
    state.PauseTiming();
    baseline_total += f.baseline();
    state.ResumeTiming();
  }
  state.counters["ratio_to_baseline"] = baseline_total > 0 ? unpack_total / baseline_total : 0;
  state.counters["peak_MiB"] = f.unpack_peak_mib();
  state.counters["bound_MiB"] = f.bound_mib();
}

}  // namespace
}  // namespace palisor

BENCHMARK(palisor::BM_ZstdDecompressAndOneWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(3));
BENCHMARK(palisor::BM_UnpackAdapterArchive)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(palisor::bench::iterations(3));

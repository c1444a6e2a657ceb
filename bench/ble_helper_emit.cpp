// The helper's two hot lines: a 1 MiB voice clip written as its "l2cap_audio" event, against
// OpenSSL's Base64 encoder plus a copy of its text (the least any writer must do), and a
// 64 KiB payload command read by the command reader, against nlohmann's parser of the same line.
#include "wire/command.hpp"
#include "wire/emit.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cstring>
#include <malloc.h>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace palisor::ble_helper::wire;

// Megabyte buffers come from the heap in every benchmark, not from fresh mappings whose page faults
// would depend on what ran before: both sides are measured on the same allocator footing.
const bool kSteadyHeap = [] {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return true;
}();

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937 engine(42);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(engine());
  return bytes;
}

const std::vector<std::uint8_t>& clip() {
  static const auto bytes = random_bytes(1 << 20);
  return bytes;
}

void BM_L2capAudioLine(benchmark::State& state) {
  for (auto _ : state) {
    AudioDelivery delivery{clip(), 0x12345678u};
    std::string line = emit_line(build_l2cap_event(std::move(delivery), 250));
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_L2capAudioLine);

void BM_OpenSslEncodeAndCopy(benchmark::State& state) {
  const auto& bytes = clip();
  for (auto _ : state) {
    std::string encoded((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    std::string line(static_cast<std::size_t>(n), '\0');
    std::memcpy(line.data(), encoded.data(), static_cast<std::size_t>(n));
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_OpenSslEncodeAndCopy);

const std::string& payload_line() {
  static const std::string line = [] {
    const auto bytes = random_bytes(48 * 1024);  // 64 KiB of Base64
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(n));
    return R"({"type":"open_session","payload_b64":")" + text + "\"}";
  }();
  return line;
}

void BM_ParseHelperCommand(benchmark::State& state) {
  for (auto _ : state) {
    auto command = parse_helper_command(payload_line());
    benchmark::DoNotOptimize(command);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_line().size()));
}
BENCHMARK(BM_ParseHelperCommand);

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(payload_line());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_line().size()));
}
BENCHMARK(BM_NlohmannParse);

}  // namespace

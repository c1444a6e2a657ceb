// Serving one embedded asset of about 1.2 MB compressed (script-like text): the table lookup
// alone, which must allocate nothing, and lookup plus decode through the page server's decoder,
// against one BrotliDecoderDecompress of the same stream into a fresh buffer of the known size.
// Each serve iteration times one baseline too and reports the ratio.
#include "bench/phase.hpp"
#include "platform/shell/asset_table.hpp"
#include "platform/shell/page_server.hpp"

#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
std::atomic<std::size_t> g_allocations{0};

void* counted_alloc(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void counted_free(void* p) { std::free(p); }
}  // namespace

// Every allocation of the process is counted, so the lookup's count can be read around it.
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace palisor {
namespace {

constexpr std::size_t kTargetCompressed = 1'200'000;
constexpr std::string_view kKey = "/assets/pdf-zmzviAxR.js";

// Script-like text: identifiers and numbers drawn at random from a small vocabulary, so brotli
// compresses it about as well as a minified bundle.
std::string script_text(std::size_t bytes) {
  static const char* kWords[] = {"function", "return", "const", "let", "this", "=>", "null", "undefined",
                                 "document", "push", "length", "Object", "prototype", "if", "else", "for"};
  std::mt19937_64 random(7);
  std::string out;
  out.reserve(bytes + 64);
  while (out.size() < bytes) {
    const auto pick = random();
    out += kWords[pick % 16];
    out += ' ';
    out += "v" + std::to_string((pick >> 8) % 100000);
    out += (pick >> 40) % 7 == 0 ? ";\n" : "(";
  }
  return out;
}

std::vector<std::uint8_t> compress(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                             reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data())) {
    throw std::runtime_error("brotli cannot compress the fixture");
  }
  out.resize(size);
  return out;
}

struct Fixture {
  std::string text;
  std::vector<std::uint8_t> stream;
  shell::AssetEntry entry;
  std::vector<std::uint16_t> slots;
  shell::AssetTable table;

  Fixture() {
    bench::phase("asset_server: compressing a script of about 1.2 MB compressed");
    // Grow the text until its stream reaches the target size.
    for (std::size_t bytes = 2'000'000;; bytes += bytes / 4) {
      text = script_text(bytes);
      stream = compress(text);
      if (stream.size() >= kTargetCompressed) break;
    }
    entry = shell::AssetEntry{kKey, stream, text.size()};
    slots.assign(2, shell::AssetTable::kEmptySlot);
    slots[shell::asset_key_hash(kKey, 0) & 1] = 0;
    table.entries = std::span<const shell::AssetEntry>(&entry, 1);
    table.slots = slots;
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void baseline_decode(const Fixture& f) {
  std::vector<std::uint8_t> out(f.text.size());
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(f.stream.size(), f.stream.data(), &size, out.data()) != BROTLI_DECODER_RESULT_SUCCESS) {
    throw std::runtime_error("baseline decode failed");
  }
  benchmark::DoNotOptimize(out.data());
}

void BM_Lookup(benchmark::State& state) {
  const Fixture& f = fixture();
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = g_allocations.load(std::memory_order_relaxed);
    const shell::AssetEntry* hit = f.table.find(kKey);
    const shell::AssetEntry* miss = f.table.find("/assets/pdf-zmzviAxR.JS");
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(hit);
    benchmark::DoNotOptimize(miss);
  }
  state.counters["allocations"] = static_cast<double>(allocations);
  if (allocations != 0) state.SkipWithError("the lookup allocated");
}
BENCHMARK(BM_Lookup);

void BM_LookupAndDecode(benchmark::State& state) {
  const Fixture& f = fixture();
  double served = 0, baseline = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto bytes = shell::decode_asset(*f.table.find(kKey));
    served += seconds_since(start);
    if (!bytes || bytes->size() != f.text.size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bytes->data());
    state.PauseTiming();
    start = std::chrono::steady_clock::now();
    baseline_decode(f);
    baseline += seconds_since(start);
    state.ResumeTiming();
  }
  state.counters["compressed_bytes"] = static_cast<double>(f.stream.size());
  state.counters["decoded_bytes"] = static_cast<double>(f.text.size());
  state.counters["ratio_to_baseline"] = served / baseline;
}
BENCHMARK(BM_LookupAndDecode)->Unit(benchmark::kMillisecond);

void BM_BrotliDecoderDecompress(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) baseline_decode(f);
}
BENCHMARK(BM_BrotliDecoderDecompress)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace palisor

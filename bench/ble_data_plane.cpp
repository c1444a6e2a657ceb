// The helper's data-plane receive: a 1 MiB voice clip in PLDP frames of 244 payload bytes through
// the receiver (decode, coalesced acknowledgements, reassembly, the delivery), against a memcpy
// of the same payload bytes out of the same frames into one buffer.
#include "link/data_plane_receiver.hpp"

#include "platform/clock/manual_clock.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <malloc.h>
#include <random>
#include <vector>

namespace {

using namespace palisor::ble_helper;

// Megabyte buffers come from the heap on both sides, not from fresh mappings whose page faults
// would depend on what ran before.
const bool kSteadyHeap = [] {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return true;
}();

constexpr std::size_t kClipBytes = 1 << 20;
constexpr std::size_t kPayload = 244;

std::vector<std::uint8_t> frame(std::uint16_t flags, std::uint64_t offset, const std::uint8_t* payload, std::size_t n) {
  std::vector<std::uint8_t> f{'P', 'L', 'D', 'P', 1, 1};
  auto le = [&f](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  le(flags, 2);
  f.insert(f.end(), 16, 0x42);
  le(offset, 8);
  le(kClipBytes, 8);
  le(n, 2);
  le(0, 2);
  f.insert(f.end(), payload, payload + n);
  return f;
}

struct Clip {
  std::vector<std::uint8_t> bytes;
  std::vector<std::vector<std::uint8_t>> frames;
};

const Clip& clip() {
  static const Clip c = [] {
    Clip made;
    std::mt19937 engine(7);
    made.bytes.resize(kClipBytes);
    for (auto& b : made.bytes) b = static_cast<std::uint8_t>(engine());
    for (std::size_t at = 0; at < kClipBytes; at += kPayload) {
      const std::size_t n = std::min(kPayload, kClipBytes - at);
      made.frames.push_back(frame(at + n == kClipBytes ? 1 : 0, at, made.bytes.data() + at, n));
    }
    return made;
  }();
  return c;
}

void BM_ReceiverAudioClip(benchmark::State& state) {
  const Clip& c = clip();
  palisor::clock::ManualClock manual;
  for (auto _ : state) {
    link::DataPlaneReceiver receiver(manual);
    std::size_t delivered = 0;
    for (const auto& f : c.frames) {
      link::ReceiveStep step = receiver.on_frame(f);
      if (step.write) {
        link::WrittenStep written = receiver.on_control_written(std::nullopt);
        delivered += written.events.size();
      }
    }
    if (delivered != 1) state.SkipWithError("the clip was not delivered");
    benchmark::DoNotOptimize(delivered);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kClipBytes);
}
BENCHMARK(BM_ReceiverAudioClip);

void BM_MemcpyBaseline(benchmark::State& state) {
  const Clip& c = clip();
  for (auto _ : state) {
    std::vector<std::uint8_t> buffer(kClipBytes);
    std::size_t at = 0;
    for (const auto& f : c.frames) {
      std::memcpy(buffer.data() + at, f.data() + 44, f.size() - 44);
      at += f.size() - 44;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kClipBytes);
}
BENCHMARK(BM_MemcpyBaseline);

}  // namespace

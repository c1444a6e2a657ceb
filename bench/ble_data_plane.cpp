// The helper's data-plane receive: a 1 MiB voice clip in PLDP frames of 244 payload bytes through
// the receiver (decode, coalesced acknowledgements, reassembly, the delivery), against a memcpy
// of the same payload bytes out of the same frames into one buffer; and the same clip from the
// simulated phone through the built helper (radio socket, session loop, acknowledgements and the
// settle, the l2cap_audio event read whole from its standard output), against the same bytes
// through a raw Unix stream socket, and against the phone's notify lines through one.
#include "link/data_plane_receiver.hpp"

#include "helper_with_phone.hpp"
#include "phase.hpp"
#include "sim_phone_data_plane.hpp"

#include "platform/clock/manual_clock.hpp"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <malloc.h>
#include <memory>
#include <random>
#include <thread>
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

// The built helper, paired and ready with the simulated phone; kept for the program's run.
struct LiveHelper {
  palisor::testing::SimPhone phone{[] {
    palisor::testing::SimPhoneScript script;
    script.max_pdu = 291;  // a 288-byte frame fits one notification
    return script;
  }()};
  palisor::testing::HelperChild helper{{phone.env()}};
  bool ready = false;
};

LiveHelper& live_helper() {
  static const std::unique_ptr<LiveHelper> live = [] {
    palisor::bench::phase("starting the helper and pairing it with the simulated phone");
    auto made = std::make_unique<LiveHelper>();
    made->ready = palisor::testing::pair_with(made->phone, made->helper, R"("helper_state":"ready")").back() ==
                  palisor::testing::kReadyWithCapabilities;
    return made;
  }();
  return *live;
}

// One clip from the phone to the helper's event (its frames encoded beforehand, as the raw
// socket's bytes are); answers the event line's length (0 on failure).
std::size_t clip_through_helper(LiveHelper& live, const palisor::testing::PhoneTransfer& transfer,
                                const palisor::testing::EncodedTransfer& encoded) {
  const auto result = palisor::testing::stream_transfer(live.phone, transfer, encoded);
  if (result.end != palisor::testing::PhoneTransferResult::End::Settled) {
    palisor::bench::phase("the phone's transfer failed: " + result.failure);
    return 0;
  }
  for (std::optional<std::string> line = live.helper.next_line(); line; line = live.helper.next_line()) {
    if (line->starts_with(R"({"type":"l2cap_audio")")) return line->size();
  }
  return 0;
}

void BM_HelperAudioClipFromSimPhone(benchmark::State& state) {
  LiveHelper& live = live_helper();
  if (!live.ready) {
    state.SkipWithError("the helper did not become ready");
    return;
  }
  // The event: the fields around the clip's Base64 text (1398104 bytes).
  constexpr std::size_t kEventAtLeast = 1398104;
  // Two clips of two transfer ids, in turn: each replaces the one settled before it.
  std::vector<palisor::testing::PhoneTransfer> clips;
  std::vector<palisor::testing::EncodedTransfer> encoded;
  for (std::uint8_t id : {1, 2}) {
    clips.push_back(palisor::testing::phone_transfer(palisor::testing::kPhoneAudioStream, {}, clip().bytes));
    clips.back().id.fill(id);
    // Within the helper's data_out queue (1024), refilled half a window at a time, so the radio's
    // reads and the phone's writes are few and large.
    clips.back().window_frames = 768;
    clips.back().refill_frames = 384;
    encoded.push_back(palisor::testing::encode_transfer(live.phone, clips.back()));
  }
  static std::size_t turn = 0;  // on from the last run of this benchmark: never the clip just settled
  for (auto _ : state) {
    ++turn;
    if (clip_through_helper(live, clips[turn % 2], encoded[turn % 2]) < kEventAtLeast) {
      state.SkipWithError("the clip did not arrive");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kClipBytes);
}
BENCHMARK(BM_HelperAudioClipFromSimPhone)->UseRealTime();

// The bytes written from a second thread through a Unix stream socket and read whole.
void through_socket(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::vector<std::uint8_t> received(bytes.size());
  for (auto _ : state) {
    std::thread writer([&bytes, fd = pair[0]] {
      for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
      }
    });
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::recv(pair[1], received.data() + got, received.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    writer.join();
    if (got != bytes.size()) state.SkipWithError("short read");
    benchmark::DoNotOptimize(received.data());
  }
  ::close(pair[0]);
  ::close(pair[1]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kClipBytes);
}

void BM_RawSocketClip(benchmark::State& state) { through_socket(state, clip().bytes); }
BENCHMARK(BM_RawSocketClip)->UseRealTime();

// The radio socket's own cost: the phone's notify_raw lines of the clip's frames, as it streams them.
void BM_RawSocketNotifyLines(benchmark::State& state) {
  static const std::vector<std::uint8_t> lines = [] {
    const palisor::testing::SimPhone phone;
    const palisor::testing::EncodedTransfer encoded = palisor::testing::encode_transfer(
        phone, palisor::testing::phone_transfer(palisor::testing::kPhoneAudioStream, {}, clip().bytes));
    return std::vector<std::uint8_t>(encoded.lines.begin(), encoded.lines.end());
  }();
  through_socket(state, lines);
}
BENCHMARK(BM_RawSocketNotifyLines)->UseRealTime();

}  // namespace

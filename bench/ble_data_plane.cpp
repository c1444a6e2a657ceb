// The helper's data-plane receive: a 1 MiB voice clip in PLDP frames of 244 payload bytes through
// the receiver (decode, coalesced acknowledgements, reassembly, the delivery), in order and with
// every ninth frame late at three sizes, against a memcpy
// of the same payload bytes out of the same frames into one buffer; and the same clip from the
// simulated phone through the built helper (radio socket, session loop, acknowledgements and the
// settle, the l2cap_audio event read whole from its standard output). That run is judged: the
// helper's CPU time and the wall time per MiB, and the same message pattern (the phone's lines,
// the helper's replies as it wrote them, the event's bytes) replayed over raw sockets with nothing
// in between, in the same run, against the wall time. For scale, the clip's bytes and the phone's
// notify lines alone through a raw Unix stream socket.
#include "link/data_plane_receiver.hpp"

#include "helper_with_phone.hpp"
#include "phase.hpp"
#include "sim_phone_data_plane.hpp"

#include "platform/clock/manual_clock.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

std::vector<std::uint8_t> frame(std::uint16_t flags, std::uint64_t offset, const std::uint8_t* payload, std::size_t n,
                                std::uint64_t total = kClipBytes) {
  std::vector<std::uint8_t> f{'P', 'L', 'D', 'P', 1, 1};
  auto le = [&f](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  le(flags, 2);
  f.insert(f.end(), 16, 0x42);
  le(offset, 8);
  le(total, 8);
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

// The frames through a fresh receiver per iteration, each control write succeeding; the clip must
// be delivered once.
void receive_clip(benchmark::State& state, const std::vector<std::vector<std::uint8_t>>& frames, std::size_t bytes) {
  palisor::clock::ManualClock manual;
  for (auto _ : state) {
    link::DataPlaneReceiver receiver(manual);
    std::size_t delivered = 0;
    for (const auto& f : frames) {
      link::ReceiveStep step = receiver.on_frame(f);
      if (step.write) {
        link::WrittenStep written = receiver.on_control_written(std::nullopt);
        delivered += written.events.size();
      }
    }
    if (delivered != 1) state.SkipWithError("the clip was not delivered");
    benchmark::DoNotOptimize(delivered);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ReceiverAudioClip(benchmark::State& state) { receive_clip(state, clip().frames, kClipBytes); }
BENCHMARK(BM_ReceiverAudioClip);

// A clip of the given size whose frames come in the order that costs the receiver most: in each
// run of nine, the eight after the first, which it holds, then the first, which takes them all.
// Per byte, the time should match the clip in order, whatever its size.
void BM_ReceiverAudioClipEveryNinthFrameLate(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  const Clip& c = clip();
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t at = 0; at < bytes; at += kPayload) {
    const std::size_t n = std::min(kPayload, bytes - at);
    frames.push_back(frame(at + n == bytes ? 1 : 0, at, c.bytes.data() + at, n, bytes));
  }
  for (std::size_t run = 0; run + 9 <= frames.size(); run += 9) {
    std::rotate(frames.begin() + static_cast<long>(run), frames.begin() + static_cast<long>(run + 1),
                frames.begin() + static_cast<long>(run + 9));
  }
  receive_clip(state, frames, bytes);
}
BENCHMARK(BM_ReceiverAudioClipEveryNinthFrameLate)->Arg(256 << 10)->Arg(512 << 10)->Arg(1 << 20);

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
// socket's bytes are); answers the phone's result and the event line's length (0 on failure).
struct ThroughHelper {
  palisor::testing::PhoneTransferResult result;
  std::size_t event_bytes = 0;
};
ThroughHelper clip_through_helper(LiveHelper& live, const palisor::testing::PhoneTransfer& transfer,
                                  const palisor::testing::EncodedTransfer& encoded) {
  ThroughHelper through;
  through.result = palisor::testing::stream_transfer(live.phone, transfer, encoded);
  if (through.result.end != palisor::testing::PhoneTransferResult::End::Settled) {
    palisor::bench::phase("the phone's transfer failed: " + through.result.failure);
    return through;
  }
  for (std::optional<std::string> line = live.helper.next_line(); line; line = live.helper.next_line()) {
    if (line->starts_with(R"({"type":"l2cap_audio")")) {
      through.event_bytes = line->size() + 1;
      return through;
    }
  }
  return through;
}

// The CPU time the helper process has used so far (all its threads).
std::optional<std::chrono::nanoseconds> helper_cpu_time(pid_t pid) {
  clockid_t clock_id{};
  timespec used{};
  if (::clock_getcpuclockid(pid, &clock_id) != 0 || ::clock_gettime(clock_id, &used) != 0) return std::nullopt;
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (const std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0xf]);
  }
  return text;
}

// The helper's messages of one transfer, replayed by a stand-in with nothing in between: each
// reply line as the helper wrote it, sent as soon as the phone's bytes it answers have arrived
// (an acknowledgement once the lines of the frames it covers are in, the settle's confirmation
// once the settle line is), and the event's bytes written from a thread of their own after the
// terminal acknowledgement, as the helper's writer does.
struct PatternStep {
  std::size_t after_bytes = 0;  // of the phone's bytes of this transfer
  std::string line;
  bool releases_event = false;
};

std::vector<PatternStep> pattern_of(const palisor::testing::PhoneTransfer& transfer,
                                    const palisor::testing::EncodedTransfer& encoded,
                                    const std::vector<palisor::testing::PhoneDataControl>& replies, std::size_t settle_bytes) {
  std::vector<PatternStep> steps;
  const std::uint64_t total = transfer.bytes.size();
  bool released = false;
  for (const auto& reply : replies) {
    PatternStep step;
    const char* offset_key = reply.kind == "data_nack" ? "expected_offset" : "next_offset";
    const std::string json = fmt::format(R"({{"kind":"{}","transfer_id":"{}","{}":{}}})", reply.kind, reply.transfer_id,
                                         offset_key, reply.offset);
    step.line = "write phone-1 transfer_in " + hex_of({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()}) + "\n";
    if (reply.kind == "data_settled") {
      step.after_bytes = encoded.lines.size() + settle_bytes;
    } else {
      const std::size_t frames = reply.offset >= total ? encoded.starts.size() - 1
                                                       : static_cast<std::size_t>(reply.offset / transfer.frame_payload);
      step.after_bytes = encoded.starts[frames];
    }
    if (reply.kind == "data_ack" && reply.offset == total && !released) step.releases_event = released = true;
    steps.push_back(std::move(step));
  }
  return steps;
}

// The stand-in on a second simulated phone's radio socket: answers each transfer's steps as its
// bytes arrive. Started once; each transfer's steps are handed over before the phone streams it.
class RawPattern {
 public:
  RawPattern() {
    palisor::testing::SimPhoneScript script;
    script.max_pdu = 291;
    phone_ = std::make_unique<palisor::testing::SimPhone>(script);
    const std::string path = phone_->env().substr(std::string("PALISOR_BLE_SIM=").size());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof(address.sun_path) - 1));
    radio_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int events[2];
    ok_ = radio_ >= 0 && ::connect(radio_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
          phone_->accept() && ::pipe2(events, O_CLOEXEC) == 0;
    if (!ok_) return;
    event_read_ = events[0];
    event_write_ = events[1];
    (void)::fcntl(event_read_, F_SETPIPE_SZ, 1 << 20);  // as the helper's standard output
    // The phone's lines of its start end with its GATT table.
    std::string start;
    char chunk[4096];
    while (start.find("\ngatt ") == std::string::npos || start.back() != '\n') {
      const ssize_t n = ::recv(radio_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ok_ = false;
        return;
      }
      start.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ~RawPattern() {
    for (int fd : {radio_, event_read_, event_write_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool ok() const { return ok_; }
  palisor::testing::SimPhone& phone() { return *phone_; }

  // Streams the transfer from the phone against the steps; answers whether it settled and the
  // event arrived whole.
  bool run(const palisor::testing::PhoneTransfer& transfer, const palisor::testing::EncodedTransfer& encoded,
           const std::vector<PatternStep>& steps, std::size_t event_bytes) {
    std::thread helper([&] { answer(steps, event_bytes); });
    const palisor::testing::PhoneTransferResult result = palisor::testing::stream_transfer(*phone_, transfer, encoded);
    std::vector<char> event(event_bytes);
    std::size_t got = 0;
    while (got < event_bytes) {
      const ssize_t n = ::read(event_read_, event.data() + got, event.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    helper.join();
    return result.end == palisor::testing::PhoneTransferResult::End::Settled && got == event_bytes;
  }

 private:
  void answer(const std::vector<PatternStep>& steps, std::size_t event_bytes) {
    std::vector<char> chunk(64 * 1024);
    std::thread writer;
    std::size_t received = 0;
    for (std::size_t next = 0; next < steps.size();) {
      while (next < steps.size() && steps[next].after_bytes <= received) {
        const PatternStep& step = steps[next++];
        send_all(radio_, step.line);
        if (step.releases_event) {
          writer = std::thread([this, event_bytes] { send_all(event_write_, std::string(event_bytes, 'e')); });
        }
      }
      if (next == steps.size()) break;
      const ssize_t n = ::recv(radio_, chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
    }
    if (writer.joinable()) writer.join();
  }
  static void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::unique_ptr<palisor::testing::SimPhone> phone_;
  int radio_ = -1;
  int event_read_ = -1;
  int event_write_ = -1;
  bool ok_ = false;
};

// The judged figures, for 1 MiB through the built helper: the helper's CPU time (at most 60 ms),
// the wall time from the phone's first frame to the event read whole (at most 600 ms), and the
// ratio of the same message pattern replayed over raw sockets in the same run to that wall time
// (at least 0.2).
constexpr double kHelperCpuMsFloor = 60;
constexpr double kWallMsFloor = 600;
constexpr double kPatternRatioFloor = 0.2;

void BM_HelperAudioClipFromSimPhone(benchmark::State& state) {
  LiveHelper& live = live_helper();
  if (!live.ready) {
    state.SkipWithError("the helper did not become ready");
    return;
  }
  static RawPattern raw;  // kept for the program's run, like the helper
  if (!raw.ok()) {
    state.SkipWithError("the raw pattern's sockets could not be set up");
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
  const std::size_t settle_bytes =
      std::string("notify phone-1 data_out \n").size() +
      2 * palisor::testing::pldp_frame(palisor::testing::kPhoneAudioStream, 3, clips[0].id, 0, 0, {}).size();
  static std::size_t turn = 0;  // on from the last run of this benchmark: never the clip just settled
  std::chrono::nanoseconds helper_cpu{0}, helper_wall{0}, pattern_wall{0};
  for (auto _ : state) {
    ++turn;
    const auto& transfer = clips[turn % 2];
    const auto cpu_before = helper_cpu_time(live.helper.pid());
    const auto started = std::chrono::steady_clock::now();
    const ThroughHelper through = clip_through_helper(live, transfer, encoded[turn % 2]);
    const auto ended = std::chrono::steady_clock::now();
    const auto cpu_after = helper_cpu_time(live.helper.pid());
    if (through.event_bytes < kEventAtLeast || !cpu_before || !cpu_after) {
      state.SkipWithError("the clip did not arrive");
      return;
    }
    helper_wall += ended - started;
    helper_cpu += *cpu_after - *cpu_before;
    // The same messages without the helper, untimed by the benchmark's own clock.
    state.PauseTiming();
    const std::vector<PatternStep> steps = pattern_of(transfer, encoded[turn % 2], through.result.replies, settle_bytes);
    const auto replay_started = std::chrono::steady_clock::now();
    const bool replayed = raw.run(transfer, encoded[turn % 2], steps, through.event_bytes);
    pattern_wall += std::chrono::steady_clock::now() - replay_started;
    state.ResumeTiming();
    if (!replayed) {
      state.SkipWithError("the raw pattern did not go through");
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  const auto ms = [n](std::chrono::nanoseconds total) { return std::chrono::duration<double, std::milli>(total).count() / n; };
  const double cpu_ms = ms(helper_cpu), wall_ms = ms(helper_wall), pattern_ms = ms(pattern_wall);
  state.counters["helper_cpu_ms_per_MiB"] = cpu_ms;
  state.counters["wall_ms_per_MiB"] = wall_ms;
  state.counters["raw_pattern_ms_per_MiB"] = pattern_ms;
  state.counters["ratio_to_raw_pattern"] = pattern_ms / wall_ms;
  state.counters["floors_met"] =
      cpu_ms <= kHelperCpuMsFloor && wall_ms <= kWallMsFloor && pattern_ms / wall_ms >= kPatternRatioFloor ? 1 : 0;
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

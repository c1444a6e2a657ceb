// The helper's data-plane receive on the BlueZ platform: a 1 MiB voice clip in PLDP frames of 244
// payload bytes from the phone through the fake BlueZ on a private system bus (each frame one
// packet on the socket of AcquireNotify, each reply a WriteValue on the bus) to the built helper's
// l2cap_audio event. Judged: the helper's CPU time per MiB (all its threads: the D-Bus thread, the
// session loop, the writer), beside the wall time per MiB.
#include "bluez_phone.hpp"
#include "phase.hpp"

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <memory>
#include <random>

namespace {

constexpr std::size_t kClipBytes = 1 << 20;

struct LiveBluez {
  palisor::testing::BluezWorld world;
  bool ready = false;
};

LiveBluez& live_bluez() {
  static const std::unique_ptr<LiveBluez> live = [] {
    palisor::bench::phase("starting the fake BlueZ and the helper, and pairing it with the phone");
    auto made = std::make_unique<LiveBluez>();
    if (!made->world.fake) return made;
    palisor::testing::fake_bluez::DeviceScript phone = palisor::testing::bluez_phone::device();
    phone.mtu = 291;  // a 288-byte frame fits one notification
    const auto lines = made->world.pair(phone, R"("helper_state":"ready")");
    made->ready = !lines.empty() && lines.back() == palisor::testing::bluez_phone::status("ready", true);
    return made;
  }();
  return *live;
}

std::optional<std::chrono::nanoseconds> cpu_time(pid_t pid) {
  clockid_t clock_id{};
  timespec used{};
  if (::clock_getcpuclockid(pid, &clock_id) != 0 || ::clock_gettime(clock_id, &used) != 0) return std::nullopt;
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

void BM_HelperAudioClipThroughFakeBluez(benchmark::State& state) {
  LiveBluez& live = live_bluez();
  if (!live.ready) {
    state.SkipWithError("the helper did not become ready on the fake BlueZ");
    return;
  }
  std::mt19937 engine(7);
  std::vector<std::uint8_t> bytes(kClipBytes);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(engine());
  std::vector<palisor::testing::PhoneTransfer> clips;
  for (std::uint8_t id : {1, 2}) {
    clips.push_back(palisor::testing::phone_transfer(palisor::testing::kPhoneAudioStream, {}, bytes));
    clips.back().id.fill(id);
    clips.back().window_frames = 768;  // within the helper's data_out queue of 1024
  }
  static std::size_t turn = 0;  // never the clip just settled
  std::chrono::nanoseconds helper_cpu{0}, wall{0};
  for (auto _ : state) {
    ++turn;
    const pid_t pid = live.world.helper->pid();
    const auto cpu_before = cpu_time(pid);
    const auto started = std::chrono::steady_clock::now();
    const auto result = palisor::testing::stream_over_bluez(*live.world.fake, clips[turn % 2]);
    const auto event = live.world.read_to(R"("type":"l2cap_audio")");
    const auto ended = std::chrono::steady_clock::now();
    const auto cpu_after = cpu_time(pid);
    if (result.end != palisor::testing::PhoneTransferResult::End::Settled || event.empty() || !cpu_before || !cpu_after) {
      state.SkipWithError("the clip did not arrive");
      return;
    }
    helper_cpu += *cpu_after - *cpu_before;
    wall += ended - started;
  }
  const double n = static_cast<double>(state.iterations());
  const auto ms = [n](std::chrono::nanoseconds total) { return std::chrono::duration<double, std::milli>(total).count() / n; };
  state.counters["helper_cpu_ms_per_MiB"] = ms(helper_cpu);
  state.counters["wall_ms_per_MiB"] = ms(wall);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kClipBytes);
}
BENCHMARK(BM_HelperAudioClipThroughFakeBluez)->UseRealTime();

}  // namespace

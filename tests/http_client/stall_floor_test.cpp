// The stall floor on a made-up timeline: flows at, above and under the floor, silence, a burst
// that leaves the window, and how the floor reads in a message.
#include "http_client/stall_floor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace palisor::http_client {
namespace {

using namespace std::chrono_literals;
using Time = StallWatch::Time;

// Feeds the watch `bytes_at(ms)` every 100 ms for `span` and answers when it first reads stalled.
std::optional<std::chrono::milliseconds> first_stall(const StallFloor& floor,
                                                     const std::function<std::uint64_t(std::int64_t)>& bytes_at,
                                                     std::chrono::milliseconds span = 120s) {
  const Time start{};
  StallWatch watch(floor, start);
  for (std::int64_t ms = 0; ms <= span.count(); ms += 100) {
    const Time now = start + std::chrono::milliseconds(ms);
    if (const auto bytes = bytes_at(ms)) watch.received(bytes, now);
    if (watch.stalled(now)) return std::chrono::milliseconds(ms);
  }
  return std::nullopt;
}

TEST(StallFloor, FlowsAgainstTheShippedFloor) {
  struct Case {
    std::string name;
    std::function<std::uint64_t(std::int64_t)> bytes_at;
    std::optional<std::chrono::milliseconds> earliest;  // none: never stalls
    std::chrono::milliseconds latest{0};
  };
  const std::vector<Case> cases = {
      {"2 KiB/s", [](std::int64_t) { return 205; }, std::nullopt},
      {"exactly 1 KiB/s, once a second", [](std::int64_t ms) { return ms % 1000 == 0 ? 1024 : 0; }, std::nullopt},
      {"1000 bytes/s", [](std::int64_t) { return 100; }, 30s, 30s},
      {"one byte every 10 s", [](std::int64_t ms) { return ms % 10000 == 0 ? 1 : 0; }, 30s, 30s},
      {"silence", [](std::int64_t) { return 0; }, 30s, 30s},
      // 1 MiB at once, then nothing: stalled once the burst has left the window, not before.
      {"a burst, then silence", [](std::int64_t ms) { return ms == 0 ? 1 << 20 : 0; }, 30100ms, 33s},
      {"fast for a minute, then a trickle", [](std::int64_t ms) { return ms < 60000 ? 10000 : (ms % 10000 == 0); },
       90s, 93s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stalled = first_stall(kStallFloor, c.bytes_at);
    if (!c.earliest) {
      EXPECT_EQ(stalled, std::nullopt) << stalled->count();
      continue;
    }
    ASSERT_TRUE(stalled);
    EXPECT_GE(*stalled, *c.earliest);
    EXPECT_LE(*stalled, c.latest);
  }
}

TEST(StallFloor, ALoweredFloorAndHowItReads) {
  const StallFloor lowered{100, 1500ms};
  EXPECT_EQ(lowered.window_bytes(), 150u);
  EXPECT_EQ(first_stall(lowered, [](std::int64_t) { return 0; }), 1500ms);
  EXPECT_EQ(first_stall(lowered, [](std::int64_t) { return 20; }), std::nullopt);
  EXPECT_EQ(stall_reading(kStallFloor), "under 1 KiB/s for 30s");
  EXPECT_EQ(stall_reading(lowered), "under 100 bytes/s for 1500ms");
  EXPECT_EQ(kStallFloor.window_bytes(), 30u * 1024);
}

}  // namespace
}  // namespace palisor::http_client

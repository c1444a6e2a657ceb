// The pairing ceremony on the simulated platform and the virtual clock: the statuses that pair,
// a refused bond, a request left unanswered until the 60-second bound, an already paired device
// and an unknown one; the handler registration never outlives the ceremony.
#include "link/pairing.hpp"
#include "platform/sim_platform.hpp"

#include "link_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>


namespace palisor::ble_helper::link {
namespace {

using std::chrono::seconds;

// Keeps one simulated platform and the shared virtual clock for each test: devices are scripted
// with add(), then pair() runs the real ceremony against them and turns its outcome into text.
class PairingTest : public LinkFixture {
 protected:
  // Gives each device its own address, starting at 1. The returned script still shows the
  // platform's work because its ceremony and handler counters are reached through pointers that
  // the copies share.
  ble::SimPairing add(std::string id, ble::SimPairing pairing, bool paired = false) {
    ble::SimDevice d;
    d.device_id = id;
    d.paired = paired;
    d.pairing = pairing;
    sim_.add_device(++address_, d);
    return pairing;
  }
  std::string pair(const std::string& id, bool hangs = false) {
    auto task = rt::spawn_task(runtime_.io().get_executor(), pair_device(wait(), sim_, id));
    if (hangs) {
      // The clock may move only once the ceremony has set its timer; advancing earlier would leave
      // the 60 seconds still to run. At 59 seconds the task must be pending, and one more second
      // ends it.
      clock_.wait_for_timers(1);
      clock_.advance(seconds(59));
      EXPECT_FALSE(task.finished());
      clock_.advance(seconds(1));
    }
    auto result = join(task);
    return result ? "paired" : pair_error_text(result.error());
  }

  ble::SimPlatform sim_{clock_, ble::SimAdapterScript{}};
  std::uint64_t address_ = 0;
};

TEST_F(PairingTest, CeremonyOutcomes) {
  struct Case {
    const char* name;
    std::optional<ble::PairingKinds> kind;
    ble::PairingStatus status;
    std::string expected;
  };
  // Statuses 0 and 3 both count as paired. Any other number, such as 19 here, must appear in the
  // error text.
  const Case cases[] = {
      {"confirm pin match, paired", 8, 0, "paired"},
      {"confirm only, already paired", 1, 3, "paired"},
      {"no request at all", std::nullopt, 0, "paired"},
      {"bond refused", 8, 19, "pairing ceremony failed: DevicePairingResultStatus(19)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ble::SimPairing script;
    script.requested_kind = c.kind;
    script.status = c.status;
    auto pairing = add(c.name, script);
    EXPECT_EQ(pair(c.name), c.expected);
    EXPECT_EQ(*pairing.ceremonies, 1);
    EXPECT_EQ(*pairing.handlers, 0);
    // With no request scripted the handler never fires, so there is no line to compare.
    if (c.kind) {
      EXPECT_EQ(take_lines(), std::vector<std::string>{fmt::format("PairingRequested fired with kind DevicePairingKinds({})", *c.kind)});
    }
  }
}

TEST_F(PairingTest, AnUnansweredPinRequestEndsAtSixtySeconds) {
  ble::SimPairing script;
  script.requested_kind = 4;  // ProvidePin: never answered
  auto pairing = add("pin", script);
  EXPECT_EQ(pair("pin", true), "pairing ceremony timed out after 60s");
  EXPECT_EQ(take_lines(), std::vector<std::string>{"PairingRequested fired with kind DevicePairingKinds(4)"});
  EXPECT_EQ(*pairing.handlers, 0);
}

TEST_F(PairingTest, APairedDeviceNeedsNoCeremonyAndAnUnknownOneIsNotResolved) {
  auto pairing = add("known", ble::SimPairing{}, true);
  EXPECT_EQ(pair("known"), "paired");
  // The paired flag alone must settle it: no ceremony is started.
  EXPECT_EQ(*pairing.ceremonies, 0);
  EXPECT_EQ(pair("nobody"), "resolve pairing candidate: no result object (0x00000000)");
}

}  // namespace
}  // namespace palisor::ble_helper::link

// The CCCD subscriptions on the simulated phone: cmd_out only with its descriptors' encryption
// confirmed, its refused write; the data-plane facts and a data_out subscription that fails
// without dropping the link.
#include "link/subscriptions.hpp"
#include "platform/sim_platform.hpp"

#include "link_fixture.hpp"

namespace palisor::ble_helper::link {
namespace {

class SubscriptionsTest : public LinkFixture {
 protected:
  // Each call uses a fresh characteristic, so counts do not add up across cases. The count is
  // copied to subscribed_ because the characteristic is gone when the call returns.
  std::string cmd_out(ble::SimCccd cccd) {
    ble::SimCharacteristic characteristic({}, cccd);
    auto result = run(subscribe_cmd_out(wait(), &characteristic));
    subscribed_ = characteristic.subscriptions();
    return result ? "subscribed" : result.error();
  }
  int subscribed_ = 0;
};

TEST_F(SubscriptionsTest, CmdOutIsSubscribedOnlyWithEncryptionConfirmed) {
  const ble::PlatformError failure{0x80004005, "Unspecified error"};
  struct Case {
    const char* name;
    ble::SimCccd cccd;
    std::string expected;
    std::vector<std::string> lines;
  };
  // The four values of a SimCccd as the cases use them: an error for the descriptor lookup, the
  // number of descriptors, an error for setting the protection, and the status of the CCCD write,
  // where 0 succeeds.
  const Case cases[] = {
      {"two descriptors protected", {std::nullopt, 2, std::nullopt, 0}, "subscribed", {}},
      {"no descriptor", {std::nullopt, 0, std::nullopt, 0}, "CCCD subscription failed: encryption not confirmed",
       {"warning: cmd_out CCCD encryption not confirmed: no CCCD descriptors found for cmd_out"}},
      {"lookup fails", {failure, 1, std::nullopt, 0}, "CCCD subscription failed: encryption not confirmed",
       {"warning: cmd_out CCCD encryption not confirmed: GetDescriptorsForUuidAsync for CCCD timed out or failed: "
        "Unspecified error (0x80004005)"}},
      {"protection refused", {std::nullopt, 1, failure, 0}, "CCCD subscription failed: encryption not confirmed",
       {"warning: cmd_out CCCD encryption not confirmed: failed to set CCCD protection level: Unspecified error (0x80004005)"}},
      {"write refused", {std::nullopt, 1, std::nullopt, 3},
       "CCCD subscription failed: CCCD subscription failed: GattCommunicationStatus(3)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cmd_out(c.cccd), c.expected);
    // A refused write must not count as a subscription either, so 0 is expected for every case
    // that fails.
    EXPECT_EQ(subscribed_, c.expected == "subscribed" ? 1 : 0);
    // The encryption failures log their cause and return a general error; the refused write logs
    // nothing and carries its status in the error.
    EXPECT_EQ(take_lines(), c.lines);
  }
  // A phone without cmd_out is an error of its own, reported before any descriptor is looked up.
  EXPECT_EQ(run(subscribe_cmd_out(wait(), nullptr)).error(), "CCCD subscription failed: cmd_out characteristic not available");
}

TEST_F(SubscriptionsTest, DataOutFollowsTheFactsAndAFailureKeepsTheLink) {
  ble::SimCharacteristic data_out;
  // 111 is one below the 112 needed: no subscription is tried, and there is no warning either, as
  // this is a decision and not a failure.
  auto small = run(subscribe_data_out(wait(), DataPlaneFacts{true, true, true, 111}, &data_out));
  EXPECT_FALSE(small.subscribed);
  EXPECT_FALSE(small.warning);
  EXPECT_EQ(data_out.subscriptions(), 0);
  // The same characteristic with 112, the smallest size that passes.
  auto enough = run(subscribe_data_out(wait(), DataPlaneFacts{true, true, true, 112}, &data_out));
  EXPECT_TRUE(enough.subscribed);
  EXPECT_EQ(take_lines(),
            (std::vector<std::string>{
                "data plane facts: transfer_in=true data_out=true handler_registered=true max_write_len=111 (need >= 112) -> should_subscribe=false",
                "data plane facts: transfer_in=true data_out=true handler_registered=true max_write_len=112 (need >= 112) -> should_subscribe=true",
                "data plane: subscribe_data_out -> true"}));
  // 182 clears the size bound, so the outcome depends on the CCCD write alone. Its status 3 comes
  // back as a warning in the result.
  ble::SimCharacteristic refusing({}, ble::SimCccd{std::nullopt, 1, std::nullopt, 3});
  auto refused = run(subscribe_data_out(wait(), DataPlaneFacts{true, true, true, 182}, &refusing));
  EXPECT_FALSE(refused.subscribed);
  EXPECT_EQ(refused.warning, "GATT data plane unavailable: data_out CCCD subscription failed: GattCommunicationStatus(3)");
}

}  // namespace
}  // namespace palisor::ble_helper::link

// The phone's GATT service on the simulated platform and the virtual clock: the newest of
// duplicate services, attempts a second apart and the all-attempts error, the characteristic
// lookups, the largest write, rejected writes and the data-plane decision.
#include "link/gatt.hpp"
#include "platform/sim_platform.hpp"

#include "link_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

namespace palisor::ble_helper::link {
namespace {

using std::chrono::seconds;

// Fixture for tests that script what the phone answers: a test builds services or characteristics,
// drives one link function to its end with run(), then compares its result and the lines from
// take_lines(), which hands over only what was logged since the previous take.
class GattTest : public LinkFixture {
 protected:
  // A device whose service queries answer `answers`, looked up through the platform.
  ble::DevicePtr device(std::vector<ble::SimGatt::Answer> answers) {
    // The answers are served in order, one per service query, so their positions decide which
    // discovery attempt sees which outcome.
    auto gatt = std::make_shared<ble::SimGatt>();
    gatt->answers = std::move(answers);
    ble::SimDevice d;
    d.device_id = "dev";
    d.gatt = gatt;
    // The address 1 only ties this registration to the lookup below; the code under test receives
    // the device, never the address.
    sim_.add_device(1, d);
    auto op = *sim_.device_from_address(1);
    return *op->results();
  }
  static std::shared_ptr<ble::SimService> full_service(std::uint16_t handle) {
    auto service = std::make_shared<ble::SimService>(handle);
    for (auto uuid : {kCmdOutUuid, kStateInUuid, kManifestInUuid, kCheckoutInUuid, kTransferInUuid, kDataOutUuid}) {
      service->add(std::string(uuid), std::make_shared<ble::SimCharacteristic>());
    }
    return service;
  }

  // Declared in the derived class, so it is built after the inherited clock it refers to and
  // destroyed before it.
  ble::SimPlatform sim_{clock_, ble::SimAdapterScript{}};
};

TEST_F(GattTest, TheNewestOfDuplicateServicesIsSelectedAndTheOtherClosed) {
  auto newer = std::make_shared<ble::SimService>(40);
  auto older = std::make_shared<ble::SimService>(12);
  // The newer service is listed first, yet the expected warning prints [12, 40]: the handles
  // appear in ascending order, not in the order of the answer.
  auto phone = device({{std::nullopt, 0, {newer, older}}});
  auto found = run(discover_service(wait(), *phone));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get(), newer.get());
  EXPECT_TRUE(older->closed());
  EXPECT_FALSE(newer->closed());
  EXPECT_EQ(take_lines(), (std::vector<std::string>{
                         "Palisor service discovery attempt 1/8: status=GattCommunicationStatus(0), count=2",
                         "warning: duplicate Palisor service instances at ATT handles [12, 40]; selecting newest handle 40"}));
}

TEST_F(GattTest, DiscoveryRetriesASecondApartAndGivesUpAfterEightAttempts) {
  auto service = std::make_shared<ble::SimService>(7);
  // One script covers three outcomes: a platform error, a successful query with an empty list, and
  // a hit. The first two must both lead to another attempt.
  auto third = device({{ble::PlatformError{0x80070005, "Access is denied."}, 0, {}}, {std::nullopt, 0, {}},
                       {std::nullopt, 0, {service}}});
  const auto start = clock_.now_steady();
  auto found = run(discover_service(wait(), *third), 2);
  ASSERT_TRUE(found);
  // Waits fall only between attempts, so three attempts take two seconds: none comes before the
  // first or after the one that succeeds.
  EXPECT_EQ(clock_.now_steady() - start, seconds(2));
  EXPECT_EQ(take_lines(), (std::vector<std::string>{
                         "Palisor service discovery attempt 1/8: error=Access is denied. (0x80070005)",
                         "Palisor service discovery attempt 2/8: status=GattCommunicationStatus(0), count=0",
                         "Palisor service discovery attempt 3/8: status=GattCommunicationStatus(0), count=1"}));

  // A single scripted answer serves all eight attempts, because the last answer repeats once the
  // script runs out. The 7 passed to run() matches the seven waits between them.
  auto unreachable = device({{std::nullopt, 1, {}}});
  auto none = run(discover_service(wait(), *unreachable), 7);
  std::string summaries;
  // Rebuilds the joined per-attempt text, with "; " before every entry but the first.
  for (int i = 1; i <= 8; ++i) summaries += fmt::format("{}attempt {}: status=GattCommunicationStatus(1), count=0", i == 1 ? "" : "; ", i);
  // Comparing with std::unexpected also fails if discovery returned a service, so no separate
  // check for failure is needed.
  EXPECT_EQ(none, std::unexpected("expected at least one Palisor GATT service after 8 attempts (" + summaries + ")"));
  EXPECT_EQ(take_lines().size(), 8u);
}

TEST_F(GattTest, CharacteristicLookups) {
  // All six, with the later of two state_in used and encryption asked of each.
  auto service = full_service(1);
  auto later = std::make_shared<ble::SimCharacteristic>();
  // Adds a second characteristic under a UUID the service already holds; the pointer comparison
  // below then shows that the last one added wins.
  service->add(std::string(kStateInUuid), later);
  auto set = run(discover_characteristics(wait(), *service));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->state_in.get(), later.get());
  EXPECT_TRUE(later->encryption_required());
  EXPECT_TRUE(set->checkout_in && set->transfer_in && set->data_out);

  // Only the three required ones: the others are absent, nothing is written.
  auto bare = std::make_shared<ble::SimService>(2);
  for (auto uuid : {kCmdOutUuid, kStateInUuid, kManifestInUuid}) bare->add(std::string(uuid), std::make_shared<ble::SimCharacteristic>());
  auto minimal = run(discover_characteristics(wait(), *bare));
  ASSERT_TRUE(minimal);
  // Joined with ||, so one optional characteristic reported as present is enough to fail.
  EXPECT_FALSE(minimal->checkout_in || minimal->transfer_in || minimal->data_out);
  EXPECT_TRUE(take_lines().empty());

  auto no_manifest = std::make_shared<ble::SimService>(3);
  for (auto uuid : {kCmdOutUuid, kStateInUuid}) no_manifest->add(std::string(uuid), std::make_shared<ble::SimCharacteristic>());
  EXPECT_EQ(run(discover_characteristics(wait(), *no_manifest)).error(),
            "required characteristic not found for 8e7f1a2b-3c4d-5e6f-7a8b-9c0d1e2f3a4d");
}

// A session whose PDU size is fixed by the test, either a number or an error; its other methods
// return constants.
class FixedSession final : public ble::GattSession {
 public:
  explicit FixedSession(ble::Result<std::uint16_t> pdu) : pdu_(std::move(pdu)) {}
  ble::Result<std::uint16_t> max_pdu_size() const override { return pdu_; }
  ble::Result<bool> can_maintain_connection() const override { return false; }
  ble::Result<void> set_maintain_connection(bool) override { return {}; }
  ble::Result<void> close() override { return {}; }

 private:
  ble::Result<std::uint16_t> pdu_;
};

TEST_F(GattTest, TheLargestWriteAndTheDataPlaneDecision) {
  // Pairs of PDU size and expected write length: the PDU less 3 bytes, but at least 20. So 24
  // gives 21 and 23 gives exactly 20, while 0 and 3 must give 20 rather than wrap below zero.
  const std::pair<std::uint16_t, std::uint16_t> sizes[] = {{0, 20}, {3, 20}, {23, 20}, {24, 21}, {114, 111},
                                                           {115, 112}, {185, 182}, {247, 244}, {517, 514}};
  for (const auto& [pdu, expected] : sizes) EXPECT_EQ(query_max_write_len(FixedSession(pdu), nullptr), expected) << pdu;
  ble::WarningSink sink = wait().warn;
  // A failed size query is not passed on as an error: the caller still gets a usable 20, and the
  // warning is the only trace.
  EXPECT_EQ(query_max_write_len(FixedSession(std::unexpected(ble::PlatformError{0x80004005, "Unspecified error"})), sink), 20);
  EXPECT_EQ(take_lines(), std::vector<std::string>{"warning: MaxPduSize() failed, falling back to the 20-byte write floor (perf "
                                              "regression): Unspecified error (0x80004005)"});

  // With all three flags true, the length alone decides: 111 is refused and 112 accepted, which
  // the table above reaches at PDU sizes 114 and 115.
  EXPECT_FALSE((DataPlaneFacts{true, true, true, 111}.should_subscribe()));
  EXPECT_TRUE((DataPlaneFacts{true, true, true, 112}.should_subscribe()));
  // Here 182 is long enough, so the missing data_out and handler are what turn the decision to
  // false.
  EXPECT_EQ((DataPlaneFacts{true, false, false, 182}.line()),
            "data plane facts: transfer_in=true data_out=false handler_registered=false max_write_len=182 (need >= 112) "
            "-> should_subscribe=false");
}

TEST_F(GattTest, AWriteRefusedByThePhoneCarriesItsStatus) {
  // A status with no protocol error must print as None; the case below uses the same status with
  // error 5, so only that part of the text changes.
  ble::SimCharacteristic refused(ble::GattWriteResult{2, std::nullopt});
  auto result = run(write_characteristic_value(wait(), refused, {1, 2}));
  ASSERT_FALSE(result);
  EXPECT_EQ(write_error_text(result.error()), "GATT write failed: status=GattCommunicationStatus(2), protocol_error=None");
  ble::SimCharacteristic unauthenticated(ble::GattWriteResult{2, 5});
  auto rejected = run(write_characteristic_value(wait(), unauthenticated, {3}));
  EXPECT_EQ(write_error_text(rejected.error()), "GATT write failed: status=GattCommunicationStatus(2), protocol_error=Some(5)");
  ble::SimCharacteristic fine;
  EXPECT_TRUE(run(write_characteristic_value(wait(), fine, {4, 5})));
  // The bytes must arrive as one write, unchanged and without any added framing.
  EXPECT_EQ(fine.writes(), (std::vector<std::vector<std::uint8_t>>{{4, 5}}));
}

}  // namespace
}  // namespace palisor::ble_helper::link

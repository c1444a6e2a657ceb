// The pairing record's stored text, the store over an in-memory credential store, the kept
// creation failure of the entry and the helper's "set_pin" line.
#include "companion/pairing_store.hpp"

#include "memory_credential_store.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace palisor::companion {
namespace {

using testing::MemoryCredentialStore;
using Operation = MemoryCredentialStore::Operation;

const std::string kService(kPairingService);
const std::string kAccount(kPairingAccount);
constexpr std::string_view kKeyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Leaves confirmed unset, so the written text below shows the default as false. The quotes in the
// device name make each round trip pass through JSON escaping.
PairingRecord sample_record() {
  PairingRecord record;
  record.k_pair_b64 = std::string(kKeyText);
  record.pairing_id = "e4ea7364d07fe1e4";
  record.device_id = "AA:BB";
  record.device_name = "Ms \"K\" phone";
  record.epoch = 7;
  return record;
}

// The memory store is declared before the pairing store because members initialise in declaration
// order and the lambda copies the pointer. Both then share one credential store, so a test can
// peek at the raw text or arm a failure behind the pairing store's back.
struct StoreWorld {
  std::shared_ptr<MemoryCredentialStore> memory = std::make_shared<MemoryCredentialStore>();
  OsPairingStore store{std::make_shared<PairingCredentialEntry>(
      [memory = memory]() -> std::expected<std::shared_ptr<credentials::CredentialStore>, std::string> {
        return memory;
      })};
};

TEST(PairingRecordTest, WritesTheSixKeysCompactInOrder) {
  // Compares the whole text, so a changed key order, an added space or a left-out false confirmed
  // flag fails here even if the reader would still accept it.
  EXPECT_EQ(write_pairing_record(sample_record()),
            R"({"k_pair_b64":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","pairing_id":"e4ea7364d07fe1e4",)"
            R"("device_id":"AA:BB","device_name":"Ms \"K\" phone","epoch":7,"confirmed":false})");
  auto read = read_pairing_record(write_pairing_record(sample_record()));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, sample_record());
  // A key text that is not Base64 is still written as a valid JSON string.
  PairingRecord odd = sample_record();
  odd.k_pair_b64 = "a\"b\\";
  EXPECT_TRUE(write_pairing_record(odd).starts_with(R"({"k_pair_b64":"a\"b\\","pairing_id")"));
  EXPECT_EQ(read_pairing_record(write_pairing_record(odd)).value(), odd);
}

TEST(PairingRecordTest, ReadsKeysInAnyOrderAndRefusesBadTexts) {
  // Has neither braces nor an epoch, so each case adds its own epoch, good, bad or absent. The key
  // text is a marker that the last loop searches for in the error messages.
  const std::string base = R"("k_pair_b64":"SECRETKEYTEXT","pairing_id":"p","device_id":"d","device_name":"n")";
  // The epoch is 2^64 - 1, which a signed or floating-point step in the reader would change. The
  // unknown "extra" member, with nested values, must be skipped.
  auto shuffled = read_pairing_record(R"({"epoch":18446744073709551615,"extra":[1,{}],"confirmed":true,)" + base + "}");
  ASSERT_TRUE(shuffled) << shuffled.error();
  EXPECT_EQ(shuffled->epoch, 18446744073709551615u);
  EXPECT_TRUE(shuffled->confirmed);
  // A missing confirmed reads as false, while a missing epoch or k_pair_b64 is refused below.
  auto without_confirmed = read_pairing_record("{" + base + R"(,"epoch":0})");
  ASSERT_TRUE(without_confirmed);
  EXPECT_FALSE(without_confirmed->confirmed);

  struct Case {
    std::string text, error;
  };
  // Negative and fractional epochs count as a wrong type, not as a range error. The messages name
  // the field but not the value found there.
  for (const Case& c : std::vector<Case>{
           {"{" + base + "}", "missing field `epoch`"},
           {R"({"pairing_id":"p","device_id":"d","device_name":"n","epoch":1})", "missing field `k_pair_b64`"},
           {"{" + base + R"(,"epoch":-1})", "invalid type for `epoch`"},
           {"{" + base + R"(,"epoch":1.5})", "invalid type for `epoch`"},
           {"{" + base + R"(,"epoch":1,"confirmed":"yes"})", "invalid type for `confirmed`"},
           {R"({"k_pair_b64":7,"pairing_id":"p","device_id":"d","device_name":"n","epoch":1})",
            "invalid type for `k_pair_b64`"}}) {
    auto read = read_pairing_record(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error);
  }
  // A repeated key and a syntax error are refused without quoting the text.
  for (const std::string& text : {"{" + base + R"(,"k_pair_b64":"SECRETKEYTEXT","epoch":1})",
                                  "{" + base + R"(,"epoch":})"}) {
    auto read = read_pairing_record(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().find("SECRETKEYTEXT"), std::string::npos) << read.error();
    // The JSON library's own syntax messages quote the input after the words "last read". For
    // "epoch":} that quote need not include the key, so looking for the key alone would not show
    // that parser text had leaked through.
    EXPECT_EQ(read.error().find("last read"), std::string::npos) << read.error();
  }
}

TEST(PairingStoreTest, SavesLoadsAndDeletesTheOneEntry) {
  StoreWorld world;
  auto none = world.store.load();
  // An empty store is a successful load holding no record: the outer expected reports failures,
  // the inner optional reports absence. Removing the absent entry also succeeds.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(world.store.remove());

  ASSERT_TRUE(world.store.save(sample_record()));
  EXPECT_EQ(world.memory->size(), 1u);
  // The entry must hold the writer's text unchanged, with nothing stored beside it.
  EXPECT_EQ(world.memory->peek(kService, kAccount), write_pairing_record(sample_record()));
  auto loaded = world.store.load();
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, sample_record());

  ASSERT_TRUE(world.store.remove());
  EXPECT_EQ(world.memory->size(), 0u);
}

TEST(PairingStoreTest, AFailedLoadLeavesTheEntryAndStoreErrorsPassThrough) {
  StoreWorld world;
  const std::string without_epoch =
      R"({"k_pair_b64":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","pairing_id":"p","device_id":"d","device_name":"n"})";
  ASSERT_TRUE(world.memory->set(kService, kAccount, without_epoch));
  EXPECT_EQ(world.store.load().error(), "missing field `epoch`");
  // The unreadable text must still be there: load reports the parse error and does not clean up
  // the entry.
  EXPECT_EQ(world.memory->peek(kService, kAccount), without_epoch);

  // All three failures are armed before the first call, and each must surface from its own
  // operation with its message unaltered.
  world.memory->fail_next(Operation::Set, "vault refused");
  world.memory->fail_next(Operation::Get, "vault asleep");
  world.memory->fail_next(Operation::Remove, "vault busy");
  EXPECT_EQ(world.store.save(sample_record()).error(), "vault refused");
  EXPECT_EQ(world.store.load().error(), "vault asleep");
  EXPECT_EQ(world.store.remove().error(), "vault busy");
  // The failed save and the failed remove must both have left the earlier text as it was.
  EXPECT_EQ(world.memory->peek(kService, kAccount), without_epoch);
}

TEST(PairingStoreTest, AFailedEntryCreationIsAnsweredForGood) {
  // Declared before the store because the lambda holds it by reference.
  int made = 0;
  OsPairingStore store(std::make_shared<PairingCredentialEntry>(
      [&made]() -> std::expected<std::shared_ptr<credentials::CredentialStore>, std::string> {
        ++made;
        return std::unexpected(std::string("no credential service"));
      }));
  EXPECT_EQ(store.save(sample_record()).error(), "no credential service");
  EXPECT_EQ(store.load().error(), "no credential service");
  EXPECT_EQ(store.remove().error(), "no credential service");
  EXPECT_EQ(store.load().error(), "no credential service");
  // Four operations, one creation attempt: the entry keeps the first failure and answers with it
  // from then on, so a credential service that appears later is not picked up through the same
  // entry.
  EXPECT_EQ(made, 1);
}

TEST(SetPinCommandTest, NamesThePairedPhoneOrNone) {
  const std::string unpinned = set_pin_command(std::nullopt);
  // With no phone the line carries an explicit null and no name. Member order is part of the
  // comparison and differs between the forms: type comes first here and last in the pinned line.
  EXPECT_EQ(unpinned, R"({"type":"set_pin","device_id":null})");
  EXPECT_EQ(unpinned.size(), 35u);
  EXPECT_EQ(set_pin_command(PinnedDevice{"AA:BB", "Jo's \"phone\""}),
            R"({"device_id":"AA:BB","name":"Jo's \"phone\"","type":"set_pin"})");
}

}  // namespace
}  // namespace palisor::companion

// The pairing store against a real Secret Service (run through run_with_secret_service.sh, which
// sets PALISOR_SECRET_SERVICE_TEST; ordinary runs skip it).
#include "companion/pairing_store.hpp"
#include "platform/credentials/secret_service_store.hpp"
#include "command_output.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace palisor::companion {
namespace {

using testing::count_of;
using testing::output_of;

TEST(PairingSecretServiceTest, TheRecordRoundTripsInItsOneEntry) {
  if (std::getenv("PALISOR_SECRET_SERVICE_TEST") == nullptr) {
    GTEST_SKIP() << "needs a Secret Service; run through tests/support/run_with_secret_service.sh";
  }
  OsPairingStore store(process_pairing_entry());
  PairingRecord record;
  record.k_pair_b64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  record.pairing_id = "e4ea7364";
  record.device_id = "AA:BB";
  record.device_name = "Phone";
  record.epoch = 3;
  record.confirmed = true;
  ASSERT_TRUE(store.save(record));
  auto loaded = store.load();
  ASSERT_TRUE(loaded && loaded->has_value()) << (loaded ? "none" : loaded.error());
  EXPECT_EQ(**loaded, record);

  // The whole keyring holds the key once: in the entry's secret, never in a label or attribute.
  const std::string all = output_of("secret-tool search --all --unlock service 'Palisor Companion' 2>&1");
  EXPECT_EQ(count_of(all, "attribute.account = pairing-v2"), 1u) << all;
  EXPECT_EQ(count_of(all, record.k_pair_b64), 1u) << all;
  EXPECT_EQ(count_of(all, "secret = " + write_pairing_record(record)), 1u) << all;

  ASSERT_TRUE(store.remove());
  auto gone = store.load();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(output_of("secret-tool lookup service 'Palisor Companion' account pairing-v2"), "");
}

}  // namespace
}  // namespace palisor::companion

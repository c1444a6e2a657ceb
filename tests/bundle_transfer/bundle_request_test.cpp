/*
 * Checks the JSON text that build_bundle_request writes for a request, a stop and an
 * acknowledgement, comparing whole strings so that field order and escaping count.
 */
#include "bundle_transfer/bundle_request.hpp"

#include <gtest/gtest.h>

namespace palisor::bundle_transfer {
namespace {

using companion::BundleTransferMessage;
using namespace companion::message;

TEST(BundleRequestTest, WritesTheThreeKindsInWireOrder) {
  // The offset is the largest unsigned 64-bit value and must come out digit for digit, not rounded
  // through a double.
  EXPECT_EQ(build_bundle_request({2, BundleRequest{"tok", "clips/3.aac", 18446744073709551615u}}),
            R"({"v":2,"kind":"request","token":"tok","member_id":"clips/3.aac","offset":18446744073709551615})");
  EXPECT_EQ(build_bundle_request({2, BundleStop{"t\"ok"}}), R"({"v":2,"kind":"stop","token":"t\"ok"})");
  EXPECT_EQ(build_bundle_request({2, BundleAck{"tok", std::string(64, 'a')}}),
            R"({"v":2,"kind":"ack","token":"tok","manifest_sha256":")" + std::string(64, 'a') + "\"}");
  EXPECT_EQ(helper_command(BundleTransferMessage{2, BundleStop{"t"}}), "send_bundle");
}

}  // namespace
}  // namespace palisor::bundle_transfer

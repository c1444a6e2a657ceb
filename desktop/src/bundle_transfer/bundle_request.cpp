/*
 * Turns one outgoing bundle message into JSON text. write_tagged_message receives the version and
 * body and calls the lambda with the body's concrete type, so overload resolution picks the
 * write_request_members that adds that kind's members.
 */
#include "bundle_transfer/bundle_request.hpp"

#include "companion/protocol/compact_writer.hpp"

namespace palisor::bundle_transfer {
namespace {

using namespace companion::message;

void write_request_members(companion::CompactWriter& out, const BundleRequest& request) {
  out.key("token").string(request.token).key("member_id").string(request.member_id);
  out.key("offset").unsigned_integer(request.offset);
}
void write_request_members(companion::CompactWriter& out, const BundleStop& stop) { out.key("token").string(stop.token); }
void write_request_members(companion::CompactWriter& out, const BundleAck& ack) {
  out.key("token").string(ack.token).key("manifest_sha256").string(ack.manifest_sha256);
}

}  // namespace

std::string build_bundle_request(const companion::BundleTransferMessage& message) {
  // A kind passed to the lambda without a matching overload stops the build instead of being sent
  // without members.
  return companion::write_tagged_message(message.v, message.body,
                                         [](companion::CompactWriter& out, const auto& kind) { write_request_members(out, kind); });
}

}  // namespace palisor::bundle_transfer

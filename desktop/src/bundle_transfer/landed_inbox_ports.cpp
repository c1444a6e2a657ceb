/*
 * Fills the three operations of a LandedInbox with closures that open the bundle roots of the
 * given data folder on each call, then pass them to the sealed inbox, so no open root is kept
 * between calls.
 */
#include "bundle_transfer/landed_inbox_ports.hpp"

#include "bundle_transfer/sealed_inbox.hpp"
#include "companion/inbox.hpp"

namespace palisor::bundle_transfer {

companion::LandedInbox program_landed_inbox(fs::FsOps& files) {
  // The closures copy this pointer and outlive the call, so `files` must live as long as the
  // returned inbox.
  fs::FsOps* ops = &files;
  companion::LandedInbox inbox;
  inbox.is_landed = [ops](const std::filesystem::path& data_dir, std::string_view token) {
    auto roots = companion::open_bundle_roots(data_dir, *ops);
    return roots && bundle_is_landed(*roots, token, *ops);
  };
  inbox.manifest_digest = [ops](const std::filesystem::path& data_dir, std::string_view token) -> std::optional<std::string> {
    auto roots = companion::open_bundle_roots(data_dir, *ops);
    if (!roots) return std::nullopt;
    return landed_manifest_digest(*roots, token, *ops);
  };
  inbox.remove = [ops](const std::filesystem::path& data_dir, std::string_view token) -> std::expected<void, std::string> {
    auto roots = companion::open_bundle_roots(data_dir, *ops);
    if (!roots) return std::unexpected(std::move(roots.error()));
    return remove_landed_bundle(*roots, token, *ops);
  };
  return inbox;
}

}  // namespace palisor::bundle_transfer

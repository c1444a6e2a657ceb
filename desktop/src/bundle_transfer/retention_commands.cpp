/*
 * Provides the commands that list, delete, discard and export bundles which have landed in the
 * inbox. Each call finds the data folder and opens the inbox roots anew; no state is kept between
 * calls. Listing and discarding also lock the main and demo databases, because they deal with
 * tombstones and checkouts, while deleting and exporting work on files alone. Listing is not read
 * only: it also removes bundles that were already discarded. A token from the caller is validated
 * before it is used to reach a folder.
 */
#include "bundle_transfer/retention_commands.hpp"

#include "bundle_transfer/bundle_export.hpp"
#include "bundle_transfer/bundle_records.hpp"
#include "bundle_transfer/held_connections.hpp"
#include "bundle_transfer/landed_reads.hpp"
#include "bundle_transfer/landing.hpp"
#include "bundle_transfer/landed_inbox_ports.hpp"
#include "bundle_transfer/sealed_inbox.hpp"
#include "checkouts/bundle_checks.hpp"
#include "companion/checkout/reconcile.hpp"
#include "companion/inbox.hpp"
#include "core/app_identity.hpp"
#include "core/io_ports.hpp"
#include "db/state.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace palisor::bundle_transfer {
namespace {

using command::make_command;
using command::Mode;
using command::State;
using command::PathText;
using command::Text;
using command::TextOutcome;

constexpr std::string_view kRetentionNoDataDir = "no app-data dir";

// The folder's last change in whole milliseconds since 1970, none before then or unreadable.
std::optional<std::int64_t> landed_at_ms(const std::filesystem::path& folder, fs::FsOps& files) {
  auto info = files.link_metadata(folder);
  if (!info) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(info->modified.time_since_epoch()).count();
  // Tests the raw count because the cast rounds toward zero: a time 0.4 ms before 1970 becomes 0
  // ms and would pass as a valid stamp if the result were tested instead.
  if (info->modified.time_since_epoch().count() < 0) return std::nullopt;
  return ms;
}

// Lists the landed bundles and sweeps the tombstoned ones on the way. The sweep does not make the
// listing fail: its errors are ignored or written to stderr.
TextOutcome<OrderedJson> list_landed(db::DbState& state, fs::FsOps& files) {
  auto data_dir = app_identity::app_data_dir();
  if (!data_dir) return command::error_text(std::string(kRetentionNoDataDir));
  // Both databases stay locked through the whole loop, folder removals included, so a long sweep
  // holds up other users of them.
  auto held = lock_main_then_demo(state);
  if (!held) return std::unexpected(std::move(held.error()));
  OrderedJson listed = OrderedJson::array();
  auto roots = companion::open_bundle_roots(*data_dir, files);
  // Roots that cannot be opened give an empty list, not an error.
  if (!roots) return listed;
  for (const std::string& token : companion::list_inbox_tokens(*roots, files)) {
    const auto digest = landed_manifest_digest(*roots, token, files);
    // The tombstone is looked up by token and manifest digest together, so a token alone does not
    // condemn a bundle. Without a readable digest the lookup is skipped and the bundle is listed.
    if (digest && checkouts::bundle_is_discarded(*held->main, token, *digest)) {
      (void)checkouts::gc_flip_checkout(*held->main, *held->demo, token);
      // When the removal fails the bundle is still left out of the list, and the next listing that
      // finds it in the inbox tries again.
      if (auto removed = remove_landed_bundle(*roots, token, files); !removed) {
        write_stderr_line(fmt::format("[bundle] gc of tombstoned {} failed: {}", token, removed.error()));
      }
      continue;
    }
    OrderedJson entry = OrderedJson::object();
    entry["token"] = token;
    const auto at = landed_at_ms(*data_dir / companion::kInboxFolder / token, files);
    // The key is present even without a usable time; the value is then null.
    entry["landedAtMs"] = at ? OrderedJson(*at) : OrderedJson(nullptr);
    listed.push_back(std::move(entry));
  }
  return listed;
}

// Removes the files only. Unlike discard_landed it takes no database, so it records no tombstone
// and changes no checkout.
TextOutcome<void> delete_landed(const std::string& token, fs::FsOps& files) {
  auto data_dir = app_identity::app_data_dir();
  if (!data_dir) return command::error_text(std::string(kRetentionNoDataDir));
  if (auto safe = companion::validate_safe_token(token); !safe) return std::unexpected(std::move(safe.error()));
  auto roots = companion::open_bundle_roots(*data_dir, files);
  if (!roots) return std::unexpected(std::move(roots.error()));
  return remove_landed_bundle(*roots, token, files);
}

// Two outcomes count as success: the value discard_retained returns, or none when the manifest
// could not be opened and only the folders were removed.
TextOutcome<std::optional<std::string>> discard_landed(db::DbState& state, const std::string& token, fs::FsOps& files) {
  auto data_dir = app_identity::app_data_dir();
  if (!data_dir) return command::error_text(std::string(kRetentionNoDataDir));
  auto held = lock_main_then_demo(state);
  if (!held) return std::unexpected(std::move(held.error()));
  if (auto safe = companion::validate_safe_token(token); !safe) return std::unexpected(std::move(safe.error()));
  auto roots = companion::open_bundle_roots(*data_dir, files);
  if (!roots) return std::unexpected(std::move(roots.error()));
  // Opened as a test only; the content is not used here. It decides between the full discard,
  // which gets the token and both databases, and the plain removal below.
  auto manifest = open_sealed_inbox_file(*roots, token, MemberName::manifest(), files);
  if (!manifest) {
    // A manifest that cannot be read on this computer: the folders go, nothing is tombstoned or revoked.
    if (auto removed = remove_landed_bundle(*roots, token, files); !removed) return std::unexpected(std::move(removed.error()));
    return std::nullopt;
  }
  return companion::discard_retained(*data_dir, *held->main, *held->demo, token, program_landed_inbox(files));
}

// Runs in the order check, decrypt, write: the token, the landed folder and the destination are
// checked first, then the members are opened in memory, and the disk is written last. Returns the
// path of the written folder.
TextOutcome<std::string> export_landed(const std::string& token, const std::string& dest_dir, fs::FsOps& files) {
  auto data_dir = app_identity::app_data_dir();
  if (!data_dir) return command::error_text(std::string(kRetentionNoDataDir));
  if (auto safe = companion::validate_safe_token(token); !safe) return std::unexpected(std::move(safe.error()));
  auto roots = companion::open_bundle_roots(*data_dir, files, false);  // read only: a missing inbox stays missing
  if (!roots) return std::unexpected(std::move(roots.error()));
  auto landed = files.metadata_at(roots->inbox, token);
  // Told apart from a missing folder so that a link in the inbox gets its own message; it is
  // refused before any member is opened.
  if (landed && landed->type == fs::FileType::Symlink) {
    return command::error_text(
        StagingError::io(fmt::format("refusing symlinked directory {}", (roots->inbox.path() / token).string())).display());
  }
  if (!landed || landed->type != fs::FileType::Folder) return command::error_text(fmt::format("no landed bundle for token {}", token));

  // A second export into the same folder is refused before anything is decrypted; the exclusive
  // creation of the export folder below still decides a race.
  const std::filesystem::path dest(dest_dir);
  const std::string folder_name = export_folder_name(token);
  // Only an absolute destination is probed, since a relative one would be looked up from the
  // process's working directory. A relative path goes on to write_export_folder unprobed.
  if (dest.is_absolute() && files.link_metadata(dest / folder_name)) {
    return command::error_text(fmt::format(
        "export destination already exists: {} — choose another folder or remove it first", (dest / folder_name).string()));
  }

  // Only what the landing sealed is exported: the members the landed manifest names. Every one is
  // opened before the first byte is written, so one unreadable member leaves nothing behind.
  auto manifest_text = open_landed_member(*roots, token, MemberName::manifest(), files);
  if (!manifest_text) return command::error_text("manifest.json " + manifest_text.error());
  auto manifest = parse_bundle_manifest(*manifest_text);
  if (!manifest) return command::error_text("parse manifest.json: " + manifest.error());
  // Holds the plain content of all members at once, so memory use grows with the size of the whole
  // bundle. This is the price of opening everything before writing.
  std::vector<ExportedMember> members;
  for (const MemberName& member : members_to_seal(*manifest)) {
    const std::string name = member_file_name(member);
    if (member == MemberName::manifest()) {
      // Reuses the text that was parsed above, so the exported manifest is the one that chose the
      // members. The move empties manifest_text, so this relies on members_to_seal naming the
      // manifest no more than once.
      members.push_back({name, std::move(*manifest_text)});
      continue;
    }
    auto plain = open_landed_member(*roots, token, member, files);
    // Any member that fails to open ends the export, with its file name put before the reason.
    if (!plain) return command::error_text(name + " " + plain.error());
    members.push_back({name, std::move(*plain)});
  }
  auto written = write_export_folder(files, dest, folder_name, members);
  if (!written) return std::unexpected(std::move(written.error()));
  return written->string();
}

}  // namespace

// The trailing descriptors supply the handler's parameters in order, so the two lists must be
// changed together. In the export command Text{"token"} fills token and PathText{"destDir"} fills
// dest_dir; swapping the descriptors would swap the values.
std::vector<command::CommandSpec> retention_commands() {
  std::vector<command::CommandSpec> list;
  list.push_back(make_command(
      "companion_list_landed_bundles", Mode::AtOnce,
      [](std::shared_ptr<db::DbState> state) { return list_landed(*state, fs::real_fs()); }, State<db::DbState>{}));
  list.push_back(make_command(
      "companion_delete_landed_bundle", Mode::AtOnce,
      [](std::string token) { return delete_landed(token, fs::real_fs()); }, Text{"token"}));
  list.push_back(make_command(
      "companion_discard_retained_bundle", Mode::AtOnce,
      [](std::shared_ptr<db::DbState> state, std::string token) { return discard_landed(*state, token, fs::real_fs()); },
      State<db::DbState>{}, Text{"token"}));
  // It writes into a folder the user chose, which may hang: on the blocking pool, never the window's thread.
  list.push_back(make_command(
      "companion_export_retained_bundle", Mode::TaskBlocking,
      [](std::string token, std::string dest_dir) { return export_landed(token, dest_dir, fs::real_fs()); },
      Text{"token"}, PathText{"destDir"}));
  return list;
}

}  // namespace palisor::bundle_transfer

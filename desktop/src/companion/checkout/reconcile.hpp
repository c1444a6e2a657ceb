// The reconciliation of checkouts with the phone's "reconcile" message: the phone's capabilities
// replace the stored ones, tokens the user deleted on the phone are reclaimed (revoked, their
// landed bundle tombstoned and removed, then acknowledged with a sealed delete_ack), checkouts the
// phone holds but no database knows are revoked on the phone, and "checked-out" rows the phone no
// longer reports and whose bundle has not landed become "lost". Runs on the runtime's blocking
// pool, one task per message; tasks are serialised only by the database locks (main before demo),
// and no database lock is held while emitting or sealing. A session reset (a new pairing
// generation) makes a task that has not yet applied its work drop it.
#pragma once

#include "companion/checkout/landed_inbox.hpp"
#include "core/app_handle.hpp"
#include "db/connection.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor {
struct BleBridgeState;
}

namespace palisor::companion {

// The phone's inventory: the checkouts it holds, in its order, and the ones its user deleted.
struct ReconcileInventory {
  std::vector<std::string> checkout_tokens;
  std::vector<std::string> deleted_tokens;  // empty when the message had none
};

// One reconcile message as the dispatcher captured it.
struct ReconcileTask {
  AppHandle app;
  std::uint64_t pairing_generation = 0;  // read when the message was accepted
  std::vector<std::string> capabilities;
  std::optional<ReconcileInventory> inventory;  // only when the message carried checkout_tokens
};

// The world of a reconcile task: the data folder (none when it cannot be resolved), the inbox and
// the sealed send to the phone (helper command type, payload; the failure's text).
struct ReconcilePorts {
  std::function<std::optional<std::filesystem::path>()> data_dir;
  LandedInbox inbox;
  std::function<std::expected<void, std::string>(BleBridgeState&, std::string_view, std::string)> send_sealed;
};

// One deleted token the desktop acknowledges, with the checkout's label when a row was reclaimed.
struct ReclaimRecord {
  std::string token;
  std::optional<std::string> label;
  friend bool operator==(const ReclaimRecord&, const ReclaimRecord&) = default;
};

// The program's ports: the data folder of the process environment, the bridge's landed inbox and
// send_sealed_helper_command.
ReconcilePorts program_reconcile_ports(BleBridgeState& bridge);

// Runs the task on the runtime's blocking pool with the program's ports; not awaited.
void start_reconcile_task(ReconcileTask task);

// The whole task: the stale-generation check, the capabilities (stored and emitted as
// "companion:capabilities"), then reconcile_checkouts when the message carried an inventory.
void run_reconcile_task(const ReconcileTask& task, const ReconcilePorts& ports);

// The reclaim of the deleted tokens, then the orphan revocation and the marking of lost rows.
void reconcile_checkouts(const AppHandle& app, const std::vector<std::string>& checkout_tokens,
                         const std::vector<std::string>& deleted_tokens, std::uint64_t pairing_generation,
                         const ReconcilePorts& ports);

// Reclaims each deleted token once, in order, on both held connections: a "local-demo-" token, and
// a token whose row is neither "checked-out" nor "lost", is acknowledged as it is; any other is
// discarded (discard_retained) and acknowledged when that succeeds. A token whose lookup fails is
// left for the next reconcile, like one whose discard fails.
std::vector<ReclaimRecord> reclaim_deleted_tokens(const std::filesystem::path& data_dir, db::Connection& main,
                                                  db::Connection& demo, const std::vector<std::string>& deleted_tokens,
                                                  const LandedInbox& inbox);

// Discards the token's retained bundle on both held connections: the token must be safe; a landed
// manifest's digest is tombstoned on the main database, the token's "checked-out" and "lost"
// checkouts are revoked in both (a demonstration failure only goes to standard error), and the
// landed bundle is removed. Answers the tombstoned digest (none when no manifest could be read),
// or the first failure's text.
std::expected<std::optional<std::string>, std::string> discard_retained(const std::filesystem::path& data_dir,
                                                                        db::Connection& main, db::Connection& demo,
                                                                        std::string_view token,
                                                                        const LandedInbox& inbox);

}  // namespace palisor::companion

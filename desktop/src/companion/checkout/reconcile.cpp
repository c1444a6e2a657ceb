/*
 * Brings the checkout rows of two databases in line with what the phone reports. Control goes from
 * start_reconcile_task to the blocking pool, where run_reconcile_task stores the capabilities and
 * reconcile_checkouts reclaims deleted tokens before reconcile_inventory looks for orphans and
 * lost rows. The stages share no lock: each takes its connections anew, compares the bridge's
 * pairing generation with the captured one before it writes, and lets go before events and sealed
 * messages go out. Failures are logged and leave the row or the phone's tombstone for a later
 * reconcile.
 */
#include "companion/checkout/reconcile.hpp"

#include "checkouts/bundle_checks.hpp"
#include "checkouts/checkout_status.hpp"
#include "companion/ble_bridge_state.hpp"
#include "companion/inbox.hpp"
#include "companion/protocol/desktop_messages.hpp"
#include "companion/sealed_send.hpp"
#include "core/app_identity.hpp"
#include "core/io_ports.hpp"
#include "core/logging.hpp"
#include "db/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

namespace palisor::companion {
namespace {

// Tokens with this prefix bypass the databases: the reclaim acknowledges them without a lookup,
// and the orphan search leaves them out.
constexpr std::string_view kDemoPrefix = "local-demo-";
constexpr std::string_view kUnusable =
    "reconciliation: live database unusable — skipping; checkouts are left exactly as they are";

bool is_demo_token(std::string_view token) { return token.starts_with(kDemoPrefix); }

void emit_reconcile_ignoring(const AppHandle& app, const std::string& event, const OrderedJson& payload) {
  (void)app.emit(event, payload);
}

// Asked again after each wait for a lock, because a session reset during the wait makes the
// inventory in hand a claim of an earlier pairing.
bool generation_moved(const BleBridgeState& bridge, std::uint64_t captured) {
  return bridge.pairing_generation.load() != captured;
}

// Both connections, main first, with the main database's reason checked again under its lock;
// none when the main database is marked unusable or a lock is poisoned.
struct BothHeld {
  // Members are destroyed in reverse order, so demo is released before main, mirroring the order
  // in which lock_both takes them.
  db::ConnectionGuard main;
  db::ConnectionGuard demo;
};
std::optional<BothHeld> lock_both(db::DbState& state) {
  auto main = state.main_connection().lock();
  if (!main || state.unavailability_reason()) return std::nullopt;
  auto demo = state.demo_connection().lock();
  if (!demo) return std::nullopt;
  return BothHeld{std::move(*main), std::move(*demo)};
}

std::string serialized(message::Revoke revoke) { return serialize_checkout_message(CheckoutMessage{2, std::move(revoke)}); }
std::string serialized(message::DeleteAck ack) { return serialize_checkout_message(CheckoutMessage{2, std::move(ack)}); }

// The caller holds the lock of this connection throughout. A failed read marks nothing, since an
// unknown list of rows must not be taken for an empty one.
void mark_lost_in(db::Connection& connection, const std::vector<std::string>& phone_live,
                  const std::optional<std::filesystem::path>& data_dir, const LandedInbox& inbox) {
  auto tokens = checkouts::checked_out_only_tokens(connection);
  if (!tokens) {
    logging::warn(kBridgeTarget, "reconciliation: checked_out_only_tokens failed: {}", tokens.error().message);
    return;
  }
  // The views borrow from phone_live, which the caller keeps alive and unchanged; they don't point
  // into the tokens moved from below.
  const std::set<std::string_view> live(phone_live.begin(), phone_live.end());
  std::vector<std::string> lost;
  for (std::string& token : *tokens) {
    if (live.contains(token)) continue;
    // A safe token whose bundle has landed is never lost.
    const bool landed = validate_safe_token(token) && data_dir && inbox.is_landed(*data_dir, token);
    if (!landed) lost.push_back(std::move(token));
  }
  // Sorting makes the order of the log lines and updates independent of the order in which the
  // database returned the rows.
  std::sort(lost.begin(), lost.end());
  for (const std::string& token : lost) {
    logging::warn(kBridgeTarget, "reconciliation: Mac record {} not reported by phone and not landed — marking lost",
                  token);
    // One failed update is logged and the loop goes on, so it doesn't hold back the remaining
    // tokens.
    auto marked = checkouts::set_checkout_status(connection, token, "lost", std::nullopt, std::nullopt);
    if (!marked) logging::error(kBridgeTarget, "reconciliation: failed to mark {} lost: {}", token, marked.error().message);
  }
}

// The second part: orphans revoked on the phone, unreported rows marked lost.
void reconcile_inventory(const AppHandle& app, db::DbState& state, BleBridgeState& bridge,
                         const std::vector<std::string>& checkout_tokens, const std::vector<std::string>& deleted_tokens,
                         const std::optional<std::filesystem::path>& data_dir, std::uint64_t generation,
                         const ReconcilePorts& ports) {
  // A deletion outranks a report: with A and B reported and B deleted, phone_live is just A, so B
  // is neither revoked as an orphan nor counted as still on the phone.
  const std::set<std::string_view> deleted(deleted_tokens.begin(), deleted_tokens.end());
  std::vector<std::string> phone_live;
  for (const std::string& token : checkout_tokens) {
    if (!deleted.contains(token)) phone_live.push_back(token);
  }

  std::vector<std::string> orphans;
  {
    // Both connections are held together, so the set of known tokens comes from one moment; the
    // block ends before anything is sent.
    auto held = lock_both(state);
    if (!held) {
      logging::warn(kBridgeTarget, "{}", kUnusable);
      return;
    }
    if (generation_moved(bridge, generation)) {
      logging::warn(kBridgeTarget,
                    "reconcile: pairing generation moved while waiting on the revoke-check lock — dropping stale claim");
      return;
    }
    // A union over both databases: a token that either one knows is not an orphan.
    std::set<std::string> known;
    for (db::Connection* connection : {&*held->main, &*held->demo}) {
      auto tokens = checkouts::unrevoked_tokens(*connection);
      if (!tokens) {
        logging::warn(kBridgeTarget,
                      "reconciliation: could not read the Mac's checkouts ({}) — skipping this round. An unreadable "
                      "database is NOT 'no checkouts exist'; treating it as such would revoke every one of them.",
                      tokens.error().message);
        return;
      }
      known.insert(std::make_move_iterator(tokens->begin()), std::make_move_iterator(tokens->end()));
    }
    // With A, C and local-demo-x live on the phone and A known, the orphans are just C.
    for (const std::string& token : phone_live) {
      if (!is_demo_token(token) && !known.contains(token)) orphans.push_back(token);
    }
  }

  std::string identifier = app.context().identity.identifier;
  if (identifier.empty()) identifier = app_identity::kBuiltInIdentifier;
  // A development build may meet checkouts that another build issued and its own databases lack,
  // so it revokes none of them. The marking of lost rows below still runs.
  if (app_identity::is_dev_identifier(identifier)) {
    if (!orphans.empty()) {
      logging::info(kBridgeTarget, "reconciliation: dev build — leaving {} checkout(s) it did not issue on the phone",
                    orphans.size());
    }
    orphans.clear();
  }

  // Here the databases are locked one at a time, main first, and each guard ends with its pass. An
  // early return also skips the orphan revokes further down, while what the first pass wrote
  // stays.
  for (const bool is_demo : {false, true}) {
    auto held = is_demo ? state.demo_connection().lock() : state.main_connection().lock();
    if (!held || (!is_demo && state.unavailability_reason())) {
      logging::warn(kBridgeTarget, "{}", kUnusable);
      return;
    }
    if (generation_moved(bridge, generation)) {
      logging::warn(kBridgeTarget,
                    "reconcile: pairing generation moved while waiting on the mark-lost lock — dropping stale claim");
      return;
    }
    mark_lost_in(**held, phone_live, data_dir, ports.inbox);
  }

  // No lock is held here. A failed send is not recorded: orphans are worked out afresh from each
  // inventory, so a token the phone still reports turns up again.
  for (const std::string& token : orphans) {
    logging::info(kBridgeTarget, "reconciliation: revoking orphan checkout {}", token);
    (void)ports.send_sealed(bridge, "revoke_checkout", serialized(message::Revoke{token}));
  }
}

}  // namespace

ReconcilePorts program_reconcile_ports(BleBridgeState& bridge) {
  ReconcilePorts ports;
  ports.inbox = bridge.landed_inbox;
  // An incomplete inbox is treated as having no data folder. That skips the reclaim and stops the
  // test in mark_lost_in before is_landed, so an empty std::function, which would throw, is not
  // called.
  const bool inbox = ports.inbox.complete();
  ports.data_dir = [inbox]() -> std::optional<std::filesystem::path> {
    if (!inbox) return std::nullopt;
    auto found = app_identity::app_data_dir();
    if (!found) return std::nullopt;
    return *found;
  };
  ports.send_sealed = [](BleBridgeState& to, std::string_view type, std::string payload) {
    return send_sealed_helper_command(to, type, payload);
  };
  return ports;
}

void start_reconcile_task(ReconcileTask task) {
  auto bridge = task.app.try_state<BleBridgeState>();
  if (!bridge) {
    logging::warn(kBridgeTarget, "reconcile: pairing generation moved since dispatch — dropping stale claim");
    return;
  }
  // Ports and task go into shared pointers because the spawned work outlives this call; the ports
  // hold their own copy of the inbox functions.
  auto ports = std::make_shared<ReconcilePorts>(program_reconcile_ports(*bridge));
  auto shared = std::make_shared<ReconcileTask>(std::move(task));
  // Taken from the shared copy, since task has been moved from by now.
  Runtime& runtime = shared->app.runtime();
  (void)runtime.spawn_blocking([shared, ports] { run_reconcile_task(*shared, *ports); });
}

void run_reconcile_task(const ReconcileTask& task, const ReconcilePorts& ports) {
  auto bridge = task.app.try_state<BleBridgeState>();
  // Comes before the capabilities are stored, so a stale message cannot overwrite those of the
  // current pairing.
  if (!bridge || generation_moved(*bridge, task.pairing_generation)) {
    logging::warn(kBridgeTarget, "reconcile: pairing generation moved since dispatch — dropping stale claim");
    return;
  }
  {
    // Covers just the assignment and is released before the event is emitted.
    std::lock_guard lock(bridge->capabilities_mutex);
    bridge->phone_capabilities = task.capabilities;
  }
  OrderedJson payload = OrderedJson::object();
  payload["capabilities"] = task.capabilities;
  emit_reconcile_ignoring(task.app, "companion:capabilities", payload);
  // A missing inventory differs from an empty one: without it no row is touched, whereas an empty
  // one goes on and says the phone holds nothing, which can turn checked-out rows into lost ones.
  if (!task.inventory) {
    logging::info(kBridgeTarget, "reconcile: phone reported no checkout inventory; applied capabilities only");
    return;
  }
  reconcile_checkouts(task.app, task.inventory->checkout_tokens, task.inventory->deleted_tokens,
                      task.pairing_generation, ports);
}

void reconcile_checkouts(const AppHandle& app, const std::vector<std::string>& checkout_tokens,
                         const std::vector<std::string>& deleted_tokens, std::uint64_t pairing_generation,
                         const ReconcilePorts& ports) {
  auto state = app.try_state<db::DbState>();
  auto bridge = app.try_state<BleBridgeState>();
  if (!state || !bridge) return;
  // The probe takes no connection lock.
  if (state->unavailability_reason()) {
    logging::warn(kBridgeTarget, "{}", kUnusable);
    return;
  }
  // Resolved once, so the reclaim and the landed check use the same folder.
  const std::optional<std::filesystem::path> data_dir = ports.data_dir();

  // Without a folder just the reclaim is skipped; the inventory part below still runs.
  if (!deleted_tokens.empty() && !data_dir) {
    logging::error(kBridgeTarget,
                   "reclaim: no staging root — skipping reclaim of {} deleted token(s); tombstones will replay next Hello",
                   deleted_tokens.size());
  } else if (!deleted_tokens.empty()) {
    // Declared outside the locked block so that the results survive it and the events and
    // acknowledgements go out with both connections free.
    std::vector<ReclaimRecord> records;
    {
      auto held = lock_both(*state);
      if (!held) {
        logging::warn(kBridgeTarget,
                      "reclaim: live database unusable — skipping the whole reconciliation; checkouts are left exactly "
                      "as they are");
        return;
      }
      if (generation_moved(*bridge, pairing_generation)) {
        logging::warn(kBridgeTarget,
                      "reconcile: pairing generation moved while waiting on the reclaim lock — dropping stale claim");
        return;
      }
      records = reclaim_deleted_tokens(*data_dir, *held->main, *held->demo, deleted_tokens, ports.inbox);
    }
    for (const ReclaimRecord& record : records) {
      if (!record.label) continue;
      OrderedJson payload = OrderedJson::object();
      payload["token"] = record.token;
      payload["label"] = *record.label;
      emit_reconcile_ignoring(app, "companion:checkout-reclaimed", payload);
    }
    // Acknowledgements follow the finished reclaim and include records without a label. A token
    // left out of the records stays a tombstone on the phone and is offered again.
    for (const ReclaimRecord& record : records) {
      (void)ports.send_sealed(*bridge, "checkout_delete_ack", serialized(message::DeleteAck{record.token}));
    }
  }
  reconcile_inventory(app, *state, *bridge, checkout_tokens, deleted_tokens, data_dir, pairing_generation, ports);
}

std::vector<ReclaimRecord> reclaim_deleted_tokens(const std::filesystem::path& data_dir, db::Connection& main,
                                                  db::Connection& demo, const std::vector<std::string>& deleted_tokens,
                                                  const LandedInbox& inbox) {
  std::vector<ReclaimRecord> records;
  std::set<std::string_view> seen;
  for (const std::string& token : deleted_tokens) {
    // A repeated token is skipped even if its first occurrence failed, so A, A gives at most one
    // record.
    if (!seen.insert(token).second) continue;
    if (is_demo_token(token)) {
      records.push_back({token, std::nullopt});
      continue;
    }
    // The result has three states: a read error, no row, or a row. The demo database is asked just
    // when main was read and had no row, so an error on main is not hidden by it.
    auto row = checkouts::lookup_checkout_status(main, token);
    if (row && !*row) row = checkouts::lookup_checkout_status(demo, token);
    if (!row) {
      // An unreadable row is not a missing one: nothing is discarded and the phone asks again.
      logging::warn(kBridgeTarget, "reclaim: lookup of {} failed: {} — leaving tombstone to retry", token,
                    row.error().message);
      continue;
    }
    if (*row && (*row)->status != "checked-out" && (*row)->status != "lost") {
      records.push_back({token, std::nullopt});
      continue;
    }
    // Reached for a checked-out or lost row and also for a token without a row in either database,
    // whose bundle may still lie in the inbox.
    auto discarded = discard_retained(data_dir, main, demo, token, inbox);
    if (!discarded) {
      logging::warn(kBridgeTarget, "reclaim: discard_retained failed for {}: {} — leaving tombstone to retry", token,
                    discarded.error());
      continue;
    }
    // The label comes from the row read before the discard. Without a row the token is
    // acknowledged but no reclaimed event is emitted.
    records.push_back({token, *row ? std::optional<std::string>((*row)->label) : std::nullopt});
  }
  return records;
}

std::expected<std::optional<std::string>, std::string> discard_retained(const std::filesystem::path& data_dir,
                                                                        db::Connection& main, db::Connection& demo,
                                                                        std::string_view token,
                                                                        const LandedInbox& inbox) {
  if (auto safe = validate_safe_token(token); !safe) return std::unexpected(std::move(safe.error()));
  // Read before the removal below, which takes the manifest away. No digest means no tombstone,
  // but the discard continues.
  std::optional<std::string> digest = inbox.manifest_digest(data_dir, token);
  if (digest) {
    auto tombstoned = checkouts::insert_discarded_bundle(main, token, *digest);
    if (!tombstoned) return std::unexpected(std::move(tombstoned.error().message));
  }
  if (auto flipped = checkouts::revoke_open_checkout(main, token); !flipped) {
    return std::unexpected(fmt::format("discard flip (real) failed ({}): {}", token, flipped.error().message));
  }
  if (auto flipped = checkouts::revoke_open_checkout(demo, token); !flipped) {
    write_stderr_line(fmt::format("[bundle] discard flip (demo) failed ({}): {}", token, flipped.error().message));
  }
  // Comes last so that a failure in an earlier step leaves the bundle and its manifest in place,
  // and the next attempt can read the digest again.
  if (auto removed = inbox.remove(data_dir, token); !removed) return std::unexpected(std::move(removed.error()));
  return digest;
}

}  // namespace palisor::companion

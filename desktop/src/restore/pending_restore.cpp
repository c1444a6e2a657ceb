/*
 * Holds at most one previewed restore for the whole process and gives it out once, to the caller
 * that presents its token. Registering replaces the record, claiming moves it out, and cancelling
 * or discarding drops it. There is no expiry timer: age is tested only when a claim or a contents
 * look-up presents the right token, so an old record and its staging file stay until a later call
 * removes them. take_pending_restore checks the staged file only after its claim has released the
 * lock.
 */
#include "restore/pending_restore.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdint>
#include <stdexcept>

namespace palisor::restore {
namespace {

PendingSlot& slot() {
  // Built on first use, which the language makes thread-safe, and shared by every function below.
  static PendingSlot instance;
  return instance;
}

bool expired(const PendingRestore& record, const clock::Clock& clock) {
  // Steady time is used, so setting the system clock neither extends nor shortens the lifetime.
  return clock.now_steady() - record.registered_at > kPendingRestoreLifetime;
}

}  // namespace

std::expected<PendingSlot::Guard, PoisonError> lock_pending_restore() { return slot().lock(); }

std::string new_restore_token() {
  std::uint64_t halves[2] = {};
  // RAND_bytes returns 1 only on success; going on after another result could issue a predictable
  // token.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(halves), sizeof halves) != 1) {
    throw std::runtime_error("the random generator failed");  // a fault of the machine
  }
  // The padding fixes the length and keeps the halves apart: 0x1 and 0x23 would otherwise give
  // "123", the same as 0x12 and 0x3.
  std::string token = fmt::format("{:016x}{:016x}", halves[0], halves[1]);
  // A plain memset just before the array goes out of use could be optimised away; this call is
  // not.
  OPENSSL_cleanse(halves, sizeof halves);
  return token;
}

bool tokens_equal(std::string_view a, std::string_view b) {
  // The size test must come first: CRYPTO_memcmp reads a.size() bytes from both sides and would
  // run past a shorter `b`.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::expected<std::string, std::string> register_pending_restore(RestoreStaging staging,
                                                                 snapshots::BackupContents contents, PendingKey key,
                                                                 std::optional<std::string> token,
                                                                 const clock::Clock& clock) {
  // Completed before the lock is taken, so if the token generator throws, the slot still holds its
  // earlier record.
  PendingRestore record{std::move(staging), contents, std::move(key), token ? std::move(*token) : new_restore_token(),
                        clock.now_steady()};
  auto guard = lock_pending_restore();
  if (!guard) return std::unexpected(std::string(PoisonError::kText));  // `record` is dropped with its staging
  // Copied now, because the record is moved into the slot before the answer is returned.
  std::string answer = record.token;
  (*guard)->reset();
  (*guard)->emplace(std::move(record));
  return answer;
}

std::expected<PendingRestore, std::string> claim_pending_restore(std::string_view token, const clock::Clock& clock) {
  auto guard = lock_pending_restore();
  if (!guard) return std::unexpected(std::string(PoisonError::kText));
  std::optional<PendingRestore>& held = **guard;
  if (!held) return std::unexpected("Restore preview is no longer pending.");
  // The token is checked first: a wrong token never destroys the pending restore, expired or not.
  if (!tokens_equal(held->token, token)) return std::unexpected(std::string(kTokenUnknownText));
  if (expired(*held, clock)) {
    held.reset();
    return std::unexpected(std::string(kTokenUnknownText));
  }
  PendingRestore claimed = std::move(*held);
  // Moving from the value leaves the optional engaged; without this reset the next claim would
  // find an emptied record instead of none.
  held.reset();
  return claimed;
}

std::expected<TakenRestore, std::string> take_pending_restore(std::string_view token, const clock::Clock& clock) {
  auto claimed = claim_pending_restore(token, clock);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  if (claimed->key.kind == PendingKey::Kind::NeedsPassphrase) {
    return std::unexpected("This backup still needs its passphrase before it can be restored.");
  }
  // Catches a staged file altered while it waited for confirmation, before anything is installed
  // from it.
  if (auto unchanged = verify_staged_restore_unchanged(claimed->staging); !unchanged) {
    return std::unexpected(std::move(unchanged.error()));  // the claimed record is dropped here
  }
  return TakenRestore{std::move(claimed->staging), std::move(claimed->key)};
}

std::expected<void, std::string> cancel_pending_restore(std::string_view token) {
  auto guard = lock_pending_restore();
  if (!guard) return std::unexpected(std::string(PoisonError::kText));
  std::optional<PendingRestore>& held = **guard;
  if (!held || !tokens_equal(held->token, token)) return std::unexpected(std::string(kTokenUnknownText));
  held.reset();
  return {};
}

std::expected<void, std::string> discard_pending_restore() {
  auto guard = lock_pending_restore();
  if (!guard) return std::unexpected(std::string(PoisonError::kText));
  (*guard)->reset();
  return {};
}

std::optional<snapshots::BackupContents> pending_computer_key_contents(std::string_view token,
                                                                       const clock::Clock& clock) {
  auto guard = lock_pending_restore();
  // A poisoned lock looks like "nothing" here; the unlock path then tries to claim, and that call
  // reports the error.
  if (!guard) return std::nullopt;
  const std::optional<PendingRestore>& held = **guard;
  // An expired record is passed over but not dropped, which leaves its removal to the claim.
  if (!held || !tokens_equal(held->token, token) || expired(*held, clock)) return std::nullopt;
  if (held->key.kind != PendingKey::Kind::ComputerKey) return std::nullopt;
  return held->contents;
}

}  // namespace palisor::restore

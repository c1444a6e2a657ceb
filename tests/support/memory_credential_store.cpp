/*
 * Keeps credentials in a map keyed by service and account, beside failure queues and call counts
 * per operation, all under one mutex. Get, set and remove take the same path: lock, let
 * take_failure count the call and perhaps answer with a scripted error, and only then touch the
 * entries. Stored values are overwritten in memory before they are replaced or dropped.
 */
#include "memory_credential_store.hpp"

#include <openssl/crypto.h>

namespace palisor::testing {
namespace {

// OPENSSL_cleanse is not optimised away, as a memset just before a free can be; the string keeps
// its length.
void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace

MemoryCredentialStore::~MemoryCredentialStore() {
  for (auto& [key, value] : entries_) wipe(value);
}

// The caller holds mutex_. The call is counted before the queue is looked at: with one failure
// queued, two calls get its text and then nullopt, and the count stands at 2.
std::optional<std::string> MemoryCredentialStore::take_failure(Operation operation) {
  ++calls_[operation];
  auto& queue = failures_[operation];
  if (queue.empty()) return std::nullopt;
  std::string text = std::move(queue.front());
  queue.pop_front();
  return text;
}

std::expected<std::optional<std::string>, std::string> MemoryCredentialStore::get_within(
    const std::string& service, const std::string& account, const credentials::CallLimit&) {
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure(Operation::Get)) return std::unexpected(std::move(*failure));
  auto it = entries_.find({service, account});
  // A missing entry is a success holding an empty optional; the error side carries only scripted
  // failures.
  if (it == entries_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

std::expected<void, std::string> MemoryCredentialStore::set_within(const std::string& service,
                                                                   const std::string& account,
                                                                   const std::string& value,
                                                                   const credentials::CallLimit&) {
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure(Operation::Set)) return std::unexpected(std::move(*failure));
  std::string& slot = entries_[{service, account}];
  // Wiped before the assignment, which may free the old buffer or leave the tail of a longer value
  // behind; a newly made entry is empty, so nothing happens.
  wipe(slot);
  slot = value;
  return {};
}

std::expected<void, std::string> MemoryCredentialStore::remove_within(const std::string& service,
                                                                      const std::string& account,
                                                                      const credentials::CallLimit&) {
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure(Operation::Remove)) return std::unexpected(std::move(*failure));
  auto it = entries_.find({service, account});
  // Removing an absent entry succeeds as well.
  if (it != entries_.end()) {
    wipe(it->second);
    entries_.erase(it);
  }
  return {};
}

void MemoryCredentialStore::fail_next(Operation operation, std::string text) {
  std::lock_guard lock(mutex_);
  failures_[operation].push_back(std::move(text));
}

std::optional<std::string> MemoryCredentialStore::peek(const std::string& service, const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find({service, account});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t MemoryCredentialStore::calls(Operation operation) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(operation);
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace palisor::testing

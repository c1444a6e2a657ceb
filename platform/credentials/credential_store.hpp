// CredentialStore: the operating system's store of secrets, one text value per (service, account).
// Implementations: the Secret Service through libsecret (the program) and an in-memory store
// (tests). Every operation blocks until its answer, its bound for the service's answers or its
// stop (CallLimit); callers run them on the blocking pool or during the start. Operations of one
// store object run one at a time.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace palisor::credentials {

// How long the service's own answers may take in one operation at most, its start, its session
// and every reply included: a keyring that has not answered by then is answered as silent.
inline constexpr std::chrono::milliseconds kKeyringCallBound{5000};

// What ends one operation besides its answer. `within` bounds the waits on the service's own
// answers (kKeyringCallBound unless the caller has less time left); a prompt the service shows a
// person (to unlock the keyring, say) is waited for without a bound until the person answers it.
// `stop`, the program's stop, ends every wait of the operation, a prompt's too.
struct CallLimit {
  // Also made from a bound alone, for a caller that has no stop to give.
  CallLimit(std::chrono::milliseconds bound = kKeyringCallBound, std::stop_token until = {})
      : within(bound), stop(std::move(until)) {}
  std::chrono::milliseconds within;
  std::stop_token stop;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The stored text; nullopt when the store has no such entry; or the store's own error text.
  std::expected<std::optional<std::string>, std::string> get(const std::string& service, const std::string& account,
                                                             const CallLimit& limit = {}) {
    return get_within(service, account, limit);
  }
  // Stores value, replacing an existing entry; or the store's own error text.
  std::expected<void, std::string> set(const std::string& service, const std::string& account,
                                       const std::string& value, const CallLimit& limit = {}) {
    return set_within(service, account, value, limit);
  }
  // Removes the entry (success also when there was none); or the store's own error text.
  std::expected<void, std::string> remove(const std::string& service, const std::string& account,
                                          const CallLimit& limit = {}) {
    return remove_within(service, account, limit);
  }

 protected:
  // The operations, each ending as `limit` says at the latest.
  virtual std::expected<std::optional<std::string>, std::string> get_within(const std::string& service,
                                                                            const std::string& account,
                                                                            const CallLimit& limit) = 0;
  virtual std::expected<void, std::string> set_within(const std::string& service, const std::string& account,
                                                      const std::string& value, const CallLimit& limit) = 0;
  virtual std::expected<void, std::string> remove_within(const std::string& service, const std::string& account,
                                                         const CallLimit& limit) = 0;
};

// A store whose every operation also ends at `stop` (the program's stop), for a caller that hands
// the store on to code that knows no stop (the start's key read, the recovery window's restore).
class StoreUntilStop final : public CredentialStore {
 public:
  StoreUntilStop(CredentialStore& store, std::stop_token stop) : store_(store), stop_(std::move(stop)) {}

 protected:
  std::expected<std::optional<std::string>, std::string> get_within(const std::string& service,
                                                                    const std::string& account,
                                                                    const CallLimit& limit) override {
    return store_.get(service, account, CallLimit(limit.within, stop_));
  }
  std::expected<void, std::string> set_within(const std::string& service, const std::string& account,
                                              const std::string& value, const CallLimit& limit) override {
    return store_.set(service, account, value, CallLimit(limit.within, stop_));
  }
  std::expected<void, std::string> remove_within(const std::string& service, const std::string& account,
                                                 const CallLimit& limit) override {
    return store_.remove(service, account, CallLimit(limit.within, stop_));
  }

 private:
  CredentialStore& store_;
  std::stop_token stop_;
};

}  // namespace palisor::credentials

// MemoryCredentialStore: a CredentialStore held in memory for tests, with scripted failures: a
// failure queued for an operation is answered by that operation's next call instead of acting.
// Safe from any thread; its operations run one at a time like those of a real store.
#pragma once

#include "platform/credentials/credential_store.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace palisor::testing {

class MemoryCredentialStore final : public credentials::CredentialStore {
 public:
  enum class Operation { Get, Set, Remove };

  ~MemoryCredentialStore() override;

  // The next call of `operation` fails with `text` and changes nothing; queued failures are
  // answered in the order they were queued.
  void fail_next(Operation operation, std::string text);

  // The stored value, looked at without counting as a call.
  std::optional<std::string> peek(const std::string& service, const std::string& account) const;
  // The number of stored entries.
  std::size_t size() const;
  // How many calls of `operation` were made, failed ones included.
  std::size_t calls(Operation operation) const;

 protected:
  // Each answers at once; the bound is not needed.
  std::expected<std::optional<std::string>, std::string> get_within(const std::string& service,
                                                                    const std::string& account,
                                                                    const credentials::CallLimit& limit) override;
  std::expected<void, std::string> set_within(const std::string& service, const std::string& account,
                                              const std::string& value, const credentials::CallLimit& limit) override;
  std::expected<void, std::string> remove_within(const std::string& service, const std::string& account,
                                                 const credentials::CallLimit& limit) override;

 private:
  std::optional<std::string> take_failure(Operation operation);

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::map<Operation, std::deque<std::string>> failures_;
  std::map<Operation, std::size_t> calls_;
};

}  // namespace palisor::testing

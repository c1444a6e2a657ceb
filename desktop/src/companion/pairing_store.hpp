// The companion pairing record and its store: one credential entry (service "Palisor Companion",
// account "pairing-v2") holds the record as compact JSON. The record carries the pairing key, so
// its texts are wiped after every save and load and never reach a log or an error text. Every
// store operation blocks on the credential store; callers run them on the credential-vault lane
// (companion/vault_lane).
#pragma once

#include "platform/credentials/credential_store.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::companion {

inline constexpr std::string_view kPairingService = "Palisor Companion";
inline constexpr std::string_view kPairingAccount = "pairing-v2";

struct PairingRecord {
  std::string k_pair_b64;  // the 32-byte pairing key, standard Base64 with padding: a secret
  std::string pairing_id;
  std::string device_id;
  std::string device_name;
  std::uint64_t epoch = 0;
  bool confirmed = false;

  PairingRecord() = default;
  PairingRecord(const PairingRecord&) = default;
  PairingRecord(PairingRecord&&) = default;
  PairingRecord& operator=(const PairingRecord&) = default;
  PairingRecord& operator=(PairingRecord&&) = default;
  ~PairingRecord();  // wipes the key's text
  friend bool operator==(const PairingRecord&, const PairingRecord&) = default;
};

// The stored text: one compact object, the six keys in declaration order.
std::string write_pairing_record(const PairingRecord& record);
// Keys in any order, unknown keys skipped, only white space after the record (a NUL byte is
// trailing text); a repeated key, a missing required key or a value of the wrong type is an error
// naming the member (and for syntax errors the position), never a value.
std::expected<PairingRecord, std::string> read_pairing_record(std::string_view text);

// The three operations on the stored record, each ending as its credentials::CallLimit says (the
// credential store's bound for the service's answers, or what is left of a caller's; a prompt the
// keyring shows its person waits for that person, or the program's stop).
class PairingRecordStore {
 public:
  virtual ~PairingRecordStore() = default;
  // Stores the record, replacing an earlier one.
  std::expected<void, std::string> save(const PairingRecord& record,
                                        const credentials::CallLimit& limit = {}) {
    return save_within(record, limit);
  }
  // The stored record; nullopt when no entry exists. A text that does not read is an error and
  // stays stored as it is.
  std::expected<std::optional<PairingRecord>, std::string> load(
      const credentials::CallLimit& limit = {}) {
    return load_within(limit);
  }
  // Removes the entry; a missing one is success.
  std::expected<void, std::string> remove(const credentials::CallLimit& limit = {}) {
    return remove_within(limit);
  }

 protected:
  virtual std::expected<void, std::string> save_within(const PairingRecord& record,
                                                       const credentials::CallLimit& limit) = 0;
  virtual std::expected<std::optional<PairingRecord>, std::string> load_within(
      const credentials::CallLimit& limit) = 0;
  virtual std::expected<void, std::string> remove_within(const credentials::CallLimit& limit) = 0;
};

// The credential entry of the record: its store made on first use; a failure to make it is kept
// and answered by every later use, without trying again.
class PairingCredentialEntry {
 public:
  using Maker = std::function<std::expected<std::shared_ptr<credentials::CredentialStore>, std::string>()>;
  explicit PairingCredentialEntry(Maker maker);

  // The entry's store, or the kept creation error.
  std::expected<credentials::CredentialStore*, std::string> store();

 private:
  Maker maker_;
  std::once_flag once_;
  std::shared_ptr<credentials::CredentialStore> store_;
  std::string creation_error_;
};

// The process's entry, on the Secret Service.
std::shared_ptr<PairingCredentialEntry> process_pairing_entry();

// The store over the credential entry; keeps no data of its own.
class OsPairingStore final : public PairingRecordStore {
 public:
  explicit OsPairingStore(std::shared_ptr<PairingCredentialEntry> entry);

 protected:
  std::expected<void, std::string> save_within(const PairingRecord& record,
                                               const credentials::CallLimit& limit) override;
  std::expected<std::optional<PairingRecord>, std::string> load_within(const credentials::CallLimit& limit) override;
  std::expected<void, std::string> remove_within(const credentials::CallLimit& limit) override;

 private:
  std::shared_ptr<PairingCredentialEntry> entry_;
};

struct PinnedDevice {
  std::string_view device_id;
  std::string_view name;
};

// The helper's "set_pin" line: {"type":"set_pin","device_id":null} with no paired phone, else
// {"device_id":…,"name":…,"type":"set_pin"}.
std::string set_pin_command(std::optional<PinnedDevice> device);

}  // namespace palisor::companion

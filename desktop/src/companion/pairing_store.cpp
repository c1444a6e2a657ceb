/*
 * Turns a pairing record into compact JSON text and back, keeps that text in one credential entry,
 * and builds the command line that pins a device. A save runs write_pairing_record and hands the
 * text to the credential store; a load fetches the text and runs read_pairing_record on it. The
 * three store operations reach the credential store through a shared PairingCredentialEntry, which
 * creates it on first use. Save, load and the reader wipe the key's text from their working copies
 * after use, so a new early return must not jump over a wipe.
 */
#include "companion/pairing_store.hpp"

#include "core/json.hpp"
#include "core/json_text.hpp"
#include "core/secret_wipe.hpp"
#include "db/keychain.hpp"
#include "platform/credentials/secret_service_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace palisor::companion {
namespace {

const std::string kService(kPairingService);
const std::string kAccount(kPairingAccount);

// Wipes a string member of a parsed tree (the library keeps its own copy of every text).
void wipe_member(Json& object, std::string_view name) {
  // get_ref hands back the tree's own string, so the wipe hits that buffer and not a copy. An
  // absent or non-string member is passed over.
  const auto found = object.find(name);
  if (found != object.end() && found->is_string()) wipe_secret(found->get_ref<std::string&>());
}

std::expected<std::string, std::string> required_string(const Json& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end()) return std::unexpected(fmt::format("missing field `{}`", name));
  if (!found->is_string()) return std::unexpected(fmt::format("invalid type for `{}`", name));
  return found->get<std::string>();
}

// Whether the text is made of Base64 symbols only, so it stands in JSON as it is.
bool plain_base64(std::string_view text) {
  // An empty text passes too. Length and padding are not looked at, since the only question is
  // whether a character would need an escape.
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
}

}  // namespace

PairingRecord::~PairingRecord() { wipe_secret(k_pair_b64); }

std::string write_pairing_record(const PairingRecord& record) {
  std::string out;
  // One buffer large enough for every escape, so the key's text is never left behind by a regrowth.
  out.reserve(96 + 6 * (record.k_pair_b64.size() + record.pairing_id.size() + record.device_id.size() +
                        record.device_name.size()));
  {
    JsonStringAppender append(out);
    out += "{\"k_pair_b64\":";
    // A key text goes straight into the buffer, never through the serializer's own buffer.
    if (plain_base64(record.k_pair_b64)) {
      out += '"';
      out += record.k_pair_b64;
      out += '"';
    } else {
      append.append(record.k_pair_b64);
    }
    out += ",\"pairing_id\":";
    append.append(record.pairing_id);
    out += ",\"device_id\":";
    append.append(record.device_id);
    out += ",\"device_name\":";
    append.append(record.device_name);
    // The last three braces are a placeholder's end and one literal brace. The temporary string
    // made here never holds the key.
    out += fmt::format(",\"epoch\":{},\"confirmed\":{}}}", record.epoch, record.confirmed ? "true" : "false");
  }
  return out;
}

std::expected<PairingRecord, std::string> read_pairing_record(std::string_view text) {
  auto parsed = parse_json(text, JsonParseOptions{.refuse_duplicates = true});
  if (!parsed) return std::unexpected(parsed.error());
  Json& object = *parsed;
  if (!object.is_object()) return std::unexpected(std::string("a pairing record is a JSON object"));
  // The fields are read in a lambda so that each of its early returns still leads to the wipe
  // below. Returning straight from the function would leave the key in the parsed tree.
  auto read = [&]() -> std::expected<PairingRecord, std::string> {
    PairingRecord record;
    auto key = required_string(object, "k_pair_b64");
    if (!key) return std::unexpected(key.error());
    // The key enters the record before the other fields are read, so if one of them fails, the
    // record's destructor wipes it.
    record.k_pair_b64 = take_secret(*key);
    for (auto [name, field] : std::array<std::pair<std::string_view, std::string*>, 3>{
             {{"pairing_id", &record.pairing_id}, {"device_id", &record.device_id}, {"device_name", &record.device_name}}}) {
      auto value = required_string(object, name);
      if (!value) return std::unexpected(value.error());
      *field = std::move(*value);
    }
    const auto epoch = object.find("epoch");
    if (epoch == object.end()) return std::unexpected(std::string("missing field `epoch`"));
    if (!epoch->is_number_unsigned()) return std::unexpected(std::string("invalid type for `epoch`"));
    record.epoch = epoch->get<std::uint64_t>();
    // The only optional field: when absent it stays false. A null is present but not a boolean,
    // hence an error.
    if (const auto confirmed = object.find("confirmed"); confirmed != object.end()) {
      if (!confirmed->is_boolean()) return std::unexpected(std::string("invalid type for `confirmed`"));
      record.confirmed = confirmed->get<bool>();
    }
    return record;
  };
  auto record = read();
  wipe_member(object, "k_pair_b64");
  return record;
}

PairingCredentialEntry::PairingCredentialEntry(Maker maker) : maker_(std::move(maker)) {}

std::expected<credentials::CredentialStore*, std::string> PairingCredentialEntry::store() {
  // The first caller runs the maker while others arriving meanwhile wait. A returned error still
  // completes the call_once; only a thrown exception would let a later call try again. Neither
  // member changes afterwards, so both are read without a lock.
  std::call_once(once_, [this] {
    auto made = maker_();
    if (made) {
      store_ = std::move(*made);
    } else {
      creation_error_ = std::move(made.error());
    }
  });
  if (!store_) return std::unexpected(creation_error_);
  return store_.get();
}

std::shared_ptr<PairingCredentialEntry> process_pairing_entry() {
  // Building the entry only keeps the lambda, which runs at the first store() call. Callers share
  // the one store or the one creation error.
  static const auto entry = std::make_shared<PairingCredentialEntry>(
      []() -> std::expected<std::shared_ptr<credentials::CredentialStore>, std::string> {
        return std::make_shared<credentials::SecretServiceStore>(db::keyring_log("pairing record store"));
      });
  return entry;
}

OsPairingStore::OsPairingStore(std::shared_ptr<PairingCredentialEntry> entry) : entry_(std::move(entry)) {}

std::expected<void, std::string> OsPairingStore::save_within(const PairingRecord& record,
                                                            const credentials::CallLimit& limit) {
  std::string text = write_pairing_record(record);
  auto store = entry_->store();
  // A missing store becomes an error value instead of a return, so both outcomes pass the wipe on
  // the next line.
  auto saved = store ? (*store)->set(kService, kAccount, text, limit) : std::unexpected(store.error());
  wipe_secret(text);
  return saved;
}

std::expected<std::optional<PairingRecord>, std::string> OsPairingStore::load_within(
    const credentials::CallLimit& limit) {
  auto store = entry_->store();
  if (!store) return std::unexpected(store.error());
  auto text = (*store)->get(kService, kAccount, limit);
  if (!text) return std::unexpected(text.error());
  if (!text->has_value()) return std::optional<PairingRecord>();
  auto record = read_pairing_record(**text);
  // Wiped before the result is tested, so a text that fails to parse is wiped as well.
  wipe_secret(**text);
  if (!record) return std::unexpected(record.error());
  return std::optional<PairingRecord>(std::move(*record));
}

std::expected<void, std::string> OsPairingStore::remove_within(const credentials::CallLimit& limit) {
  auto store = entry_->store();
  if (!store) return std::unexpected(store.error());
  return (*store)->remove(kService, kAccount, limit);
}

std::string set_pin_command(std::optional<PinnedDevice> device) {
  if (!device) return R"({"type":"set_pin","device_id":null})";
  std::string out = "{\"device_id\":";
  {
    // The appender writes into the same buffer as the literals, so call order is member order.
    JsonStringAppender append(out);
    append.append(device->device_id);
    out += ",\"name\":";
    append.append(device->name);
  }
  out += ",\"type\":\"set_pin\"}";
  return out;
}

}  // namespace palisor::companion

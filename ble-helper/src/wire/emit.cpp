/*
 * Turns an event into one line of JSON, and builds two groups of events from a status record or a
 * transfer delivery. append_emit_line writes the opening brace and the tag, then std::visit picks
 * the write_fields overload for the event's type, which adds its members through a Fields writer
 * on the same string. Each member brings its own leading comma, so the tag must come first, and an
 * event without fields still closes correctly. No state is kept between calls.
 */
#include "wire/emit.hpp"

#include "core/base64.hpp"
#include "wire/json_escape.hpp"

#include <charconv>
#include <string_view>
#include <type_traits>

namespace palisor::ble_helper::wire {
namespace {

// Writes the members of one event after its tag: `,"key":value` for each field.
class Fields {
 public:
  // Keeps a reference, so the string must outlive this writer.
  explicit Fields(std::string& out) : out_(out) {}

  void str(std::string_view key, std::string_view value) {
    // The parameter hides the member function of the same name, so the call needs this->.
    this->key(key);
    append_json_string(out_, value);
  }
  // An empty value still writes the key, with null; opt_number instead leaves the whole member
  // out.
  void opt_str_or_null(std::string_view key, const std::optional<std::string>& value) {
    this->key(key);
    if (value) append_json_string(out_, *value);
    else out_.append("null");
  }
  void boolean(std::string_view key, bool value) {
    this->key(key);
    out_.append(value ? "true" : "false");
  }
  void number(std::string_view key, std::uint64_t value) {
    this->key(key);
    // The largest 64-bit value, 18446744073709551615, has 20 digits; to_chars adds no terminating
    // zero.
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
  }
  // "byte_count" and "data" of a payload; Base64 text needs no escaping.
  void payload(const std::vector<std::uint8_t>& bytes) {
    // Counts the raw bytes, not the Base64 text: 3 bytes give a byte_count of 3 and 4 characters
    // of data.
    number("byte_count", bytes.size());
    key("data");
    out_.push_back('"');
    base64::encode_append(out_, bytes);
    out_.push_back('"');
  }
  template <class N>
  void opt_number(std::string_view key, const std::optional<N>& value) {
    if (value) number(key, *value);
  }
  void devices(const std::vector<PairedDevice>& devices) {
    key("devices");
    out_.push_back('[');
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (i != 0) out_.push_back(',');
      out_.append("{\"id\":");
      append_json_string(out_, devices[i].id);
      out_.append(",\"name\":");
      append_json_string(out_, devices[i].name);
      out_.push_back('}');
    }
    out_.push_back(']');
  }

 private:
  void key(std::string_view key) {
    // The key is copied unescaped, so it must be plain text without quotation marks or
    // backslashes.
    out_.append(",\"");
    out_.append(key);
    out_.append("\":");
  }
  std::string& out_;
};

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
  }
  return "info";
}

std::string_view tag_of(const Emit& event) {
  // Indexed by the variant's position, so the tags must follow the order of Emit's alternatives.
  // The assert compares only the counts: two swapped tags would compile and mislabel their events.
  static constexpr std::string_view kTags[] = {
      "ready", "status", "cmd", "candidate", "paired_devices", "l2cap_audio", "l2cap_bundle_chunk",
      "l2cap_bundle_abort", "error", "bond_refused", "pairing_failed", "pairing_refused", "log"};
  static_assert(std::size(kTags) == std::variant_size_v<Emit>);
  return kTags[event.index()];
}

void write_fields(Fields& f, const Ready&) { (void)f; }
void write_fields(Fields& f, const Status& e) {
  f.boolean("connected", e.connected);
  f.opt_str_or_null("device_id", e.device_id);
  f.str("helper_state", helper_state_name(e.helper_state));
  f.boolean("checkout_capable", e.checkout_capable);
  f.boolean("transfer_capable", e.transfer_capable);
  f.str("data_plane", data_plane_name(e.data_plane));
}
void write_fields(Fields& f, const Cmd& e) { f.str("payload_b64", e.payload_b64); }
void write_fields(Fields& f, const Candidate& e) {
  f.str("device_id", e.device_id);
  f.str("name", e.name);
}
void write_fields(Fields& f, const PairedDevices& e) { f.devices(e.devices); }
void write_fields(Fields& f, const L2capAudio& e) {
  f.opt_number("clip_id_hash", e.clip_id_hash);
  f.payload(e.data);
  f.opt_number("gatt_ms", e.gatt_ms);
}
void write_fields(Fields& f, const L2capBundleChunk& e) {
  f.str("token", e.token);
  f.str("member_id", e.member_id);
  f.number("offset", e.offset);
  f.payload(e.data);
  f.opt_number("gatt_ms", e.gatt_ms);
}
void write_fields(Fields& f, const L2capBundleAbort& e) {
  f.str("token", e.token);
  f.str("member_id", e.member_id);
  f.str("reason", e.reason);
}
void write_fields(Fields& f, const Error& e) { f.str("message", e.message); }
void write_fields(Fields& f, const BondRefused& e) { f.str("message", e.message); }
void write_fields(Fields& f, const PairingFailed& e) { f.str("message", e.message); }
void write_fields(Fields& f, const PairingRefused& e) { f.str("message", e.message); }
void write_fields(Fields& f, const Log& e) {
  f.str("level", level_name(e.level));
  f.str("msg", e.msg);
}

}  // namespace

void append_emit_line(std::string& out, const Emit& event) {
  out.append("{\"type\":\"");
  out.append(tag_of(event));
  out.push_back('"');
  Fields fields(out);
  std::visit([&fields](const auto& e) { write_fields(fields, e); }, event);
  out.append("}\n");
}

std::string emit_line(const Emit& event) {
  std::string out;
  // A fresh buffer of 128 bytes, or at once the size a delivery's Base64 text needs.
  std::size_t payload = 0;
  if (const auto* audio = std::get_if<L2capAudio>(&event)) payload = audio->data.size();
  if (const auto* chunk = std::get_if<L2capBundleChunk>(&event)) {
    // The two strings are counted like payload bytes, which leaves them a little spare room.
    payload = chunk->data.size() + chunk->token.size() + chunk->member_id.size();
  }
  // Base64 turns each group of 3 bytes, and a shorter last one, into 4 characters: 300 bytes
  // reserve 128 + 302 / 3 * 4 = 528. This is only a starting size; longer text makes the string
  // grow.
  out.reserve(128 + (payload + 2) / 3 * 4);
  append_emit_line(out, event);
  return out;
}

Emit build_status_event(const StatusRecord& record) {
  // Values are matched to Status by position, and the two capability flags are both bool, so
  // swapping them would compile. The connected flag is derived here from helper_state.
  return Status{is_connected(record.helper_state), record.device_id, record.helper_state,
                record.checkout_capable, record.transfer_capable, record.data_plane};
}

Emit build_l2cap_event(TransferDelivery delivery, std::optional<std::uint64_t> gatt_ms) {
  return std::visit(
      [gatt_ms](auto&& d) -> Emit {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, AudioDelivery>) {
          return L2capAudio{d.clip_id_hash, std::move(d.payload), gatt_ms};
        } else if constexpr (std::is_same_v<D, BundleChunkDelivery>) {
          return L2capBundleChunk{std::move(d.token), std::move(d.member_id), d.offset, std::move(d.payload), gatt_ms};
        } else {
          // An abort has no gatt_ms field, so that argument is dropped here.
          return L2capBundleAbort{std::move(d.token), std::move(d.member_id), std::move(d.reason)};
        }
      },
      std::move(delivery));
}

}  // namespace palisor::ble_helper::wire

// Records are read from the companion JSON reader's values, so repeated keys are seen and every
// value knows the token it starts at, from which an error's position is found.
#include "bundle_transfer/bundle_records.hpp"

#include "companion/protocol/json_reader.hpp"
#include "companion_crypto/digest_text.hpp"
#include "core/json.hpp"

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <utility>

namespace palisor::bundle_transfer {
namespace {

using companion::JsonNumber;
using companion::JsonValue;

// Where a value starts in its text, " at line {} column {}" (both from 1, columns in bytes).
class Positions {
 public:
  // Keeps only a view, so the text must be the very one the JSON values were read from, and it
  // must outlive this object and the field readers that capture it.
  explicit Positions(std::string_view text) : text_(text) {}

  std::string fail(std::string_view problem, std::uint32_t token) const {
    // Token 0 is taken as the end of the text instead of being looked up.
    const std::size_t offset = token == 0 ? text_.size() : json_token_offset(text_, token);
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return fmt::format("{} at line {} column {}", problem, line, offset - line_start + 1);
  }

 private:
  std::string_view text_;
};

// What a value is, as the errors name it; texts are never quoted.
std::string describe(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::Type::Null: return "null";
    case JsonValue::Type::Boolean: return fmt::format("boolean `{}`", value.boolean());
    case JsonValue::Type::Number:
      // Each number class but Fraction is named an integer, which matches the split in
      // read_unsigned between an invalid value and an invalid type.
      return fmt::format("{} `{}`", value.number().kind == JsonNumber::Class::Fraction ? "floating point" : "integer",
                         value.number().text());
    case JsonValue::Type::String: return "string";
    case JsonValue::Type::Array: return "sequence";
    case JsonValue::Type::Object: return "map";
  }
  return "value";
}

using Read = std::optional<std::string>;  // an error text, or nothing

// Leaves `out` untouched on failure. For a u8, 300 is an invalid value (integer, expected u8),
// while 1.5 or a string is an invalid type.
template <class Unsigned>
Read read_unsigned(const Positions& at, const JsonValue& value, std::string_view type_name, Unsigned& out) {
  if (value.type() == JsonValue::Type::Number) {
    const JsonNumber& number = value.number();
    // The range is tested before the cast, which would otherwise wrap: 256 would become 0 in a u8.
    if (number.kind == JsonNumber::Class::Unsigned && number.unsigned_value <= std::numeric_limits<Unsigned>::max()) {
      out = static_cast<Unsigned>(number.unsigned_value);
      return std::nullopt;
    }
    // An integer that failed the test above has the right type but does not fit; a fraction goes
    // on to the type error below.
    if (number.kind != JsonNumber::Class::Fraction) {
      return at.fail(fmt::format("invalid value: {}, expected {}", describe(value), type_name), value.token());
    }
  }
  return at.fail(fmt::format("invalid type: {}, expected {}", describe(value), type_name), value.token());
}

Read read_text(const Positions& at, const JsonValue& value, std::string& out) {
  if (value.type() != JsonValue::Type::String) {
    return at.fail(fmt::format("invalid type: {}, expected a string", describe(value)), value.token());
  }
  out = value.string();
  return std::nullopt;
}

// Pairs a key with a closure that stores the value through a captured reference, so a table of
// these is usable only while the record it fills is alive. Table order matters: it is the order of
// the array form and of the search for missing fields.
struct FieldReader {
  std::string_view name;
  std::function<Read(const JsonValue&)> read;
};

// A record: an object whose known keys are all required and appear once (others skipped), or an
// array holding exactly its fields in order.
Read read_record(const Positions& at, const JsonValue& value, std::string_view record,
                 std::span<const FieldReader> fields) {
  if (value.type() == JsonValue::Type::Array) {
    const auto& elements = value.array();
    // Checked before any element is read, so the loop below can index both sequences with one
    // counter.
    if (elements.size() != fields.size()) {
      return at.fail(fmt::format("invalid length {}, expected struct {} with {} elements", elements.size(), record,
                                 fields.size()),
                     value.token());
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Fields read before the failing one stay written; the callers drop the half-filled record
      // with the error.
      if (Read error = fields[i].read(elements[i])) return error;
    }
    return std::nullopt;
  }
  if (value.type() != JsonValue::Type::Object) {
    return at.fail(fmt::format("invalid type: {}, expected struct {}", describe(value), record), value.token());
  }
  std::vector<bool> seen(fields.size(), false);
  for (const companion::JsonMember& member : value.object()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // A key that matches no field passes through this loop without its value being looked at, so
      // unknown members of any type are accepted.
      if (member.key != fields[i].name) continue;
      // Tested before the second value is read, so a repeat fails even when both values are equal.
      // The position is that of the repeated key, not of its value.
      if (seen[i]) return at.fail(fmt::format("duplicate field `{}`", member.key), member.key_token);
      seen[i] = true;
      if (Read error = fields[i].read(member.value)) return error;
    }
  }
  // Runs after all members, so a bad value or a repeated key is reported ahead of a missing field.
  // Of several missing fields the first in table order is named, at the start of the object: an
  // empty manifest object reports `v`.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i]) return at.fail(fmt::format("missing field `{}`", fields[i].name), value.token());
  }
  return std::nullopt;
}

Read read_member(const Positions& at, const JsonValue& value, BundleMember& out) {
  // In array form a member is its id, kind, size and sha256 in this order; moving an entry changes
  // which arrays are accepted.
  const FieldReader fields[] = {
      {"id", [&](const JsonValue& v) { return read_text(at, v, out.id); }},
      {"kind", [&](const JsonValue& v) { return read_text(at, v, out.kind); }},
      {"size", [&](const JsonValue& v) { return read_unsigned(at, v, "u64", out.size); }},
      {"sha256", [&](const JsonValue& v) { return read_text(at, v, out.sha256); }},
  };
  return read_record(at, value, "BundleMember", fields);
}

Read read_members(const Positions& at, const JsonValue& value, std::vector<BundleMember>& out) {
  if (value.type() != JsonValue::Type::Array) {
    return at.fail(fmt::format("invalid type: {}, expected a sequence", describe(value)), value.token());
  }
  // Emptied first so that the result holds this array's members alone. An empty array is accepted,
  // and repeated ids are kept as separate members.
  out.clear();
  out.reserve(value.array().size());
  for (const JsonValue& element : value.array()) {
    BundleMember member;
    // One bad member fails the whole list; the members already stored are discarded by the caller.
    if (Read error = read_member(at, element, member)) return error;
    out.push_back(std::move(member));
  }
  return std::nullopt;
}

// The reader gets the caller's byte limit and the shared nesting limit, so both records are read
// under the same depth rule.
std::expected<JsonValue, std::string> read_value(std::string_view bytes, std::size_t max_bytes) {
  return companion::read_json_value(bytes, companion::JsonLimits{max_bytes, kJsonMaxDepth});
}

// Reads the opened payload, so an error's line and column count within that text and not within
// envelope.json. Any `v` from 0 to 255 is accepted here; check_bundle_envelope decides which one
// is supported.
std::expected<BundleEnvelopePayload, std::string> parse_payload(std::string_view bytes) {
  auto value = read_value(bytes, kMaxEnvelopeBytes);
  if (!value) return std::unexpected(std::move(value.error()));
  const Positions at(bytes);
  BundleEnvelopePayload payload;
  const FieldReader fields[] = {
      {"v", [&](const JsonValue& v) { return read_unsigned(at, v, "u8", payload.v); }},
      {"token", [&](const JsonValue& v) { return read_text(at, v, payload.token); }},
      {"manifest_sha256", [&](const JsonValue& v) { return read_text(at, v, payload.manifest_sha256); }},
      {"sealed_at", [&](const JsonValue& v) { return read_unsigned(at, v, "u64", payload.sealed_at); }},
  };
  if (Read error = read_record(at, *value, "BundleEnvelopePayload", fields)) return std::unexpected(std::move(*error));
  return payload;
}

}  // namespace

// Only Open and Malformed add `text`; the other kinds have fixed wording and are built with an
// empty text. Missing is for callers that find no envelope file, since check_bundle_envelope does
// not return it.
std::string BundleEnvelopeError::display() const {
  switch (kind) {
    case Kind::Missing: return "envelope_invalid: missing envelope.json";
    case Kind::Open: return fmt::format("envelope_invalid: {}", text);
    case Kind::TokenMismatch: return "envelope_invalid: payload token does not match checkout token";
    case Kind::ManifestShaMismatch: return "envelope_invalid: manifest sha256 does not match sealed payload";
    case Kind::Malformed: return fmt::format("envelope_invalid: malformed payload: {}", text);
  }
  return "envelope_invalid";
}

std::expected<BundleManifest, std::string> parse_bundle_manifest(std::string_view bytes) {
  // Exactly kMaxManifestBytes still passes. The test comes before the reader, which has the same
  // limit, so an oversized manifest gets a message naming the file and the limit.
  if (bytes.size() > kMaxManifestBytes) {
    return std::unexpected(fmt::format("manifest.json is larger than {} bytes", kMaxManifestBytes));
  }
  auto value = read_value(bytes, kMaxManifestBytes);
  if (!value) return std::unexpected(std::move(value.error()));
  // Must view the same bytes that read_value was given, or token positions would point into
  // another text.
  const Positions at(bytes);
  BundleManifest manifest;
  const FieldReader fields[] = {
      {"v", [&](const JsonValue& v) { return read_unsigned(at, v, "u8", manifest.v); }},
      {"token", [&](const JsonValue& v) { return read_text(at, v, manifest.token); }},
      {"members", [&](const JsonValue& v) { return read_members(at, v, manifest.members); }},
  };
  if (Read error = read_record(at, *value, "BundleManifest", fields)) return std::unexpected(std::move(*error));
  return manifest;
}

// Each step relies on the one before: nothing of the payload is read until the frame has opened,
// and the token and digest are compared only once the payload is known to be well formed. The
// first failure decides the error kind.
std::expected<BundleEnvelopePayload, BundleEnvelopeError> check_bundle_envelope(companion_crypto::FrameKey key,
                                                                               std::string_view expected_token,
                                                                               std::string_view manifest_bytes,
                                                                               std::string_view envelope_bytes) {
  using Kind = BundleEnvelopeError::Kind;
  if (envelope_bytes.size() > kMaxEnvelopeBytes) {
    return std::unexpected(BundleEnvelopeError{Kind::Open, fmt::format("envelope.json is larger than {} bytes", kMaxEnvelopeBytes)});
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(envelope_bytes.data());
  auto opened = companion_crypto::open_and_check_envelope(key, 2, 0, std::span(data, envelope_bytes.size()));
  if (!opened) return std::unexpected(BundleEnvelopeError{Kind::Open, opened.error().debug_text()});
  // Views the bytes owned by `opened`, which therefore has to stay alive until the payload is
  // parsed.
  const std::string_view payload_text(reinterpret_cast<const char*>(opened->payload.data()), opened->payload.size());
  auto payload = parse_payload(payload_text);
  if (!payload) return std::unexpected(BundleEnvelopeError{Kind::Malformed, std::move(payload.error())});
  // Comes before the token test, so a payload with `v` 3 and a foreign token is reported as
  // Malformed, not as TokenMismatch.
  if (payload->v != 2) return std::unexpected(BundleEnvelopeError{Kind::Malformed, fmt::format("unsupported v {}", payload->v)});
  if (payload->token != expected_token) return std::unexpected(BundleEnvelopeError{Kind::TokenMismatch, {}});
  // The digest covers the raw bytes, so a manifest with equal content but different spacing or key
  // order does not match. The manifest need not be parsed first, and nothing here shows that it is
  // valid JSON.
  if (companion_crypto::sha256_digest_text(manifest_bytes) != payload->manifest_sha256) {
    return std::unexpected(BundleEnvelopeError{Kind::ManifestShaMismatch, {}});
  }
  // The parsed result carries a std::string error, a different type from this function's, so its
  // value is moved out into the new result.
  return std::move(*payload);
}

}  // namespace palisor::bundle_transfer

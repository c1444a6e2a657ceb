// The strict reader of a child program's output line, shared by the decoders of the inference
// program's messages (sidecar/sidecar_message.hpp) and of the voice program's replies
// (voice/voice_protocol.hpp): one JSON object tagged by its member "type", the other members
// kept in line order (repeats included), and the field and value readers with their messages.
// Pure functions, safe from any thread.
//
// Texts: errors met while reading the JSON or the envelope (the tag) end with
// " at line {line} column {column}" (columns in bytes, counted from 1, at the first byte of the
// token at fault); errors met while reading fields and values carry no position.
#pragma once

#include "core/json.hpp"
#include "core/value_read.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace palisor::sidecar {

// A value of a line. An object built by the line reader holds every member in line order, a
// repeated name included (members are appended, never merged): walk it, never look names up.
using LineJson = OrderedJson;
using LineObject = LineJson::object_t;

// One reading step: nothing, or the message of the first fault.
using Step = std::expected<void, std::string>;

// The top-level object of a line with its tag taken out.
struct TaggedLine {
  std::size_t tag = 0;         // position of the tag in the decoder's list
  LineObject members;          // every member but "type", in line order
  std::string trailing_error;  // "trailing characters …" when more than white space follows; else empty
};

// Reads `line` as one JSON object (nesting limit kJsonMaxDepth) whose member "type" is a string
// equal to one of `tags` (compared byte for byte after unescaping). Fails with the JSON reader's
// text, "invalid type: …, expected a map" for another value, "unknown variant `{tag}`, expected
// one of `…`", an invalid type of the tag, "duplicate field `type`" or "missing field `type`",
// each with the position suffix. Text after the object does not fail here: it is reported in
// `trailing_error`, so that the caller names a fault of the fields first.
std::expected<TaggedLine, std::string> read_tagged_line(std::string_view line,
                                                         std::span<const std::string_view> tags);

// The whole decoding of a line: the envelope, then `decode(tag, members)` (answering
// std::expected<T, std::string>), then the check that nothing but white space follows.
template <class Decode>
auto decode_tagged_line(std::string_view line, std::span<const std::string_view> tags, Decode&& decode)
    -> decltype(decode(std::size_t{}, std::declval<LineObject&>())) {
  auto tagged = read_tagged_line(line, tags);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  auto decoded = decode(tagged->tag, tagged->members);
  if (decoded && !tagged->trailing_error.empty()) return std::unexpected(std::move(tagged->trailing_error));
  return decoded;
}

// "unknown variant `{name}`, expected one of `a`, `b`, …"
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
// "duplicate field `{name}`"
std::string duplicate_field(std::string_view name);
// "invalid type: {what the value is}, expected {expected}", in the wording of core/value_read.hpp.
std::string invalid_type(const LineJson& met, std::string_view expected);

// The fields of one record in field order: the name on the wire and whether a missing one fails.
struct FieldSpec {
  std::string_view name;
  bool required = false;
};

// Reads the members of a record in line order. A member named like a field (exact comparison;
// `Field` is the record's field enum, its values the positions in `fields`) is read by
// `read(field, value)`; any other member is skipped whatever its value. A field met twice fails
// with "duplicate field" (also after a null); after the last member the first missing required
// field, in field order, fails with "missing field". Stops at the first fault.
template <class Field, std::size_t N, class Read>
Step read_fields(LineObject& members, const std::array<FieldSpec, N>& fields, Read&& read) {
  std::array<bool, N> seen{};
  for (auto& [name, value] : members) {
    std::size_t index = 0;
    while (index < N && fields[index].name != name) ++index;
    if (index == N) continue;
    if (seen[index]) return std::unexpected(duplicate_field(fields[index].name));
    seen[index] = true;
    if (Step step = read(static_cast<Field>(index), value); !step) return step;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i] && fields[i].required) return std::unexpected(value_read::missing_field(fields[i].name));
  }
  return {};
}

// The decoded value `decoded` as a result of type V, or the fault of `step`.
template <class V, class T>
std::expected<V, std::string> decoded_or_fault(Step step, T&& decoded) {
  if (!step) return std::unexpected(std::move(step.error()));
  return V(std::forward<T>(decoded));
}

// Value readers. Strings are moved out of `value`. Messages as the program's input readers word
// them ("invalid type: floating point `12.0`, expected u32", "invalid value: integer `-1`, …").
Step read_text(LineJson& value, std::string& out);                      // a string
Step read_optional_text(LineJson& value, std::optional<std::string>& out);  // null: absent
Step read_optional_bool(LineJson& value, std::optional<bool>& out);     // null: absent
Step read_unsigned(const LineJson& value, std::uint8_t& out);           // integer 0..255
Step read_unsigned(const LineJson& value, std::uint32_t& out);          // integer 0..4294967295
Step read_unsigned(const LineJson& value, std::uint64_t& out);          // integer 0..2^64-1
Step read_optional_unsigned(const LineJson& value, std::optional<std::uint64_t>& out);  // null: absent
Step read_f64(const LineJson& value, double& out);                      // any number

// The one field of both programs' "error" message: "message", a required text.
Step read_error_fields(LineObject& members, std::string& message);

}  // namespace palisor::sidecar

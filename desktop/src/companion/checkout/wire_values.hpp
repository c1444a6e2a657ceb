// Small wire values shared by the companion message writers and readers: the 16-byte Base64
// values of phone messages, the yes/no answer, the optional mark subject and the lists of 32-bit
// ids, each written into a CompactWriter that is building an object. Pure functions, any thread.
#pragma once

#include "companion/protocol/command_body.hpp"
#include "companion/protocol/compact_writer.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace palisor::companion {

// The 16 bytes of a canonical standard Base64 text, or none when it does not decode or decodes to
// another length.
std::optional<std::array<std::uint8_t, 16>> decode_b64_16(std::string_view text);

// Writes "yes" or "no" as a JSON string (the value of the key the caller wrote).
void serialize_yes_no(YesNo value, CompactWriter& out);

// Writes the member `name` with "target", "peer" or null (never leaves the member out).
void serialize_subject_field(std::string_view name, std::optional<MarkSubject> subject, CompactWriter& out);

// Writes the numbers as a JSON array, "[]" when there are none.
void write_u32_array(std::span<const std::uint32_t> numbers, CompactWriter& out);

}  // namespace palisor::companion

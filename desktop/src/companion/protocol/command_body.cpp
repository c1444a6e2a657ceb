// The body reader: the kind first, then one table-driven walk per kind (command_fields.hpp).
#include "companion/protocol/command_body.hpp"

#include "companion/protocol/command_fields.hpp"
#include "companion/protocol/field_reads.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace palisor::companion {
namespace {

// Expands in variant order, so a kind's slot equals its position on the wire and body.index().
template <std::size_t... I>
constexpr std::array<std::string_view, kCommandKindCount> make_kind_names(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, CommandBody>::name...};
}
constexpr std::array<std::string_view, kCommandKindCount> kKindNames =
    make_kind_names(std::make_index_sequence<kCommandKindCount>{});

// The kind that a "cmd" value selects: one of the names, or a position 0 to 27.
std::expected<std::size_t, std::string> read_kind(const JsonValue& value) {
  // Names and positions do not mix: the string "1" is an unknown name, while the number 1 selects
  // mark.
  if (value.type() == JsonValue::Type::String) {
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
      if (kKindNames[i] == value.string()) return i;
    }
    return std::unexpected(std::string("unknown cmd name"));
  }
  // Whole numbers outside the range, negative ones included, report the position; 28 is the first
  // refused. A fraction falls through to the type fault.
  if (value.type() == JsonValue::Type::Number && value.number().kind != JsonNumber::Class::Fraction) {
    const JsonNumber& number = value.number();
    if (number.kind == JsonNumber::Class::Unsigned && number.unsigned_value < kCommandKindCount) {
      return static_cast<std::size_t>(number.unsigned_value);
    }
    return std::unexpected(fmt::format("cmd position {} out of range", number.text()));
  }
  return std::unexpected(fields::fault_text(fields::Fault::Type, "cmd"));
}

// Reads the fields of kind S from the members set aside (every member but "cmd").
template <class S>
std::expected<CommandBody, std::string> read_fields(std::vector<JsonMember>& members) {
  S out{};
  // A kind with an empty field list skips both passes, so stray members are ignored, repeats
  // included.
  if constexpr (std::tuple_size_v<decltype(fields::FieldsOf<S>::list)> > 0) {
    // One bit per field position, which allows 32 fields in a kind at most.
    std::uint32_t seen = 0;
    for (JsonMember& member : members) {
      if (member.key == "cmd") continue;
      std::optional<std::string> error;
      // A return inside the lambda only ends the visit of one field, so a fault travels out
      // through `error`, tested after the walk. A key matching no field leaves `error` empty and
      // is skipped.
      fields::for_each_field<S>([&](const auto& field, std::size_t index) {
        if (member.key != field.name) return;
        const std::uint32_t bit = 1u << index;
        if ((seen & bit) != 0) {
          error = fmt::format("duplicate field `{}`", field.name);
          return;
        }
        // Marked before the value is read, so a null optional field counts as given and a second
        // occurrence is a duplicate.
        seen |= bit;
        const fields::Fault fault = fields::read(member.value, out.*field.member);
        if (fault != fields::Fault::None) error = fields::fault_text(fault, field.name);
      });
      if (error) return std::unexpected(std::move(*error));
    }
    std::optional<std::string> missing;
    fields::for_each_field<S>([&](const auto& field, std::size_t index) {
      // Testing `!missing` keeps the first gap in table order.
      if (!missing && fields::is_required(field) && (seen & (1u << index)) == 0) {
        missing = fmt::format("missing field `{}`", field.name);
      }
    });
    if (missing) return std::unexpected(std::move(*missing));
  }
  return CommandBody(std::in_place_type<S>, std::move(out));
}

using FieldReader = std::expected<CommandBody, std::string> (*)(std::vector<JsonMember>&);

// Same index order as kKindNames, so a position found by read_kind picks the matching reader.
template <std::size_t... I>
constexpr std::array<FieldReader, kCommandKindCount> make_field_readers(std::index_sequence<I...>) {
  return {&read_fields<std::variant_alternative_t<I, CommandBody>>...};
}
constexpr std::array<FieldReader, kCommandKindCount> kFieldReaders =
    make_field_readers(std::make_index_sequence<kCommandKindCount>{});

}  // namespace

std::string fields::fault_text(Fault fault, std::string_view key) {
  if (fault == Fault::Value) return fmt::format("invalid value for `{}`", key);
  return fmt::format("invalid type for `{}`", key);
}

std::string_view command_name(const CommandBody& body) { return kKindNames[body.index()]; }

std::expected<CommandBody, std::string> parse_command_body(std::vector<JsonMember> members) {
  std::optional<std::size_t> kind;
  // The members are scanned to the end, so `cmd` may stand anywhere and a second one is refused
  // even with the same value. Faults of `cmd` thus come before any field fault.
  for (const JsonMember& member : members) {
    if (member.key != "cmd") continue;
    if (kind) return std::unexpected(std::string("cmd given twice"));
    auto selected = read_kind(member.value);
    if (!selected) return std::unexpected(std::move(selected.error()));
    kind = *selected;
  }
  if (!kind) return std::unexpected(std::string("missing field `cmd`"));
  return kFieldReaders[*kind](members);
}

}  // namespace palisor::companion

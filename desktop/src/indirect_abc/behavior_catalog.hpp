// The behaviour catalogue of an indirect ABC session: its entries, their JSON reader (an object by
// exact key, or an array of exactly the three values) and writer, and the reading of the stored
// `behaviors` column. Plain values and pure functions (the column reading logs); any thread.
#pragma once

#include "ai_inputs/record_fields.hpp"
#include "core/json.hpp"

#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace palisor::indirect_abc {

// One behaviour of a session's catalogue; fields in declared order.
struct BehaviorCatalogEntry {
  std::string id;
  std::string name;
  std::optional<std::string> definition;
};

// The catalogue in its given order; an empty catalogue is distinct from an absent one.
using BehaviorCatalog = std::vector<BehaviorCatalogEntry>;

// The catalogue from a JSON array, or the reader's message ("invalid type: map, expected a
// sequence", "missing field `name`", "invalid length 2, expected struct BehaviorCatalogEntry with
// 3 elements", …). The first faulty entry fails the whole catalogue.
std::expected<BehaviorCatalog, std::string> read_behavior_catalog(const Json& value);

// The array of entry objects with the keys id, name, definition in this order (null when absent).
OrderedJson behavior_catalog_to_json(const BehaviorCatalog& catalog);
// Its compact text, as the `behaviors` column holds it ("[]" for an empty catalogue).
std::string write_behavior_catalog(const BehaviorCatalog& catalog);

// The catalogue of a stored `behaviors` column already parsed (parse_indirect_abc_json_column):
// none stays none; a value that is not a catalogue (the JSON null of a damaged text included) is
// logged at ERROR and read as none, its good entries dropped with it.
std::optional<BehaviorCatalog> read_stored_behavior_catalog(std::optional<Json> value);

}  // namespace palisor::indirect_abc

namespace palisor::ai_inputs {
template <>
struct RecordFields<indirect_abc::BehaviorCatalogEntry> {
  using R = indirect_abc::BehaviorCatalogEntry;
  static constexpr std::string_view name = "BehaviorCatalogEntry";
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("name", &R::name),
      optional("definition", &R::definition),
  };
};
}  // namespace palisor::ai_inputs

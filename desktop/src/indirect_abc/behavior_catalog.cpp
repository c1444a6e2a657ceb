/*
 * Converts a behaviour catalogue from and to JSON. Reading is driven by the field table that the
 * header declares for BehaviorCatalogEntry, while writing names the keys by hand, so a new field
 * has to be added in both places. The stored-column reader wraps the plain one and turns its error
 * into a log line.
 */
#include "indirect_abc/behavior_catalog.hpp"

#include "ai_inputs/record_reader.hpp"
#include "core/logging.hpp"
#include "indirect_abc/json_columns.hpp"

#include <utility>

namespace palisor::indirect_abc {

std::expected<BehaviorCatalog, std::string> read_behavior_catalog(const Json& value) {
  using Reader = ai_inputs::detail::KindReader<ai_inputs::kind::List<ai_inputs::kind::Record<BehaviorCatalogEntry>>>;
  BehaviorCatalog catalog;
  std::string fault;
  if (!Reader::read(value, catalog, "behaviors", fault)) return std::unexpected(std::move(fault));
  return catalog;
}

OrderedJson behavior_catalog_to_json(const BehaviorCatalog& catalog) {
  OrderedJson array = OrderedJson::array();
  for (const BehaviorCatalogEntry& entry : catalog) {
    OrderedJson object = OrderedJson::object();
    object["id"] = entry.id;
    object["name"] = entry.name;
    // An absent definition is written as null rather than left out, so each object carries all
    // three keys.
    object["definition"] = entry.definition ? OrderedJson(*entry.definition) : OrderedJson(nullptr);
    array.push_back(std::move(object));
  }
  return array;
}

std::string write_behavior_catalog(const BehaviorCatalog& catalog) { return write_json(behavior_catalog_to_json(catalog)); }

std::optional<BehaviorCatalog> read_stored_behavior_catalog(std::optional<Json> value) {
  // An absent column returns quietly; a corrupt one also ends as none, and only the log tells the
  // two apart.
  if (!value) return std::nullopt;
  auto catalog = read_behavior_catalog(*value);
  if (catalog) return std::move(*catalog);
  logging::error(kIndirectAbcLogTarget, "indirect_abc: corrupt behavior catalog in column \"behaviors\": {}",
                 catalog.error());
  return std::nullopt;
}

}  // namespace palisor::indirect_abc

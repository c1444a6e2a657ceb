// The stored text of an indirect ABC entry's antecedent or consequence categories: only a JSON
// array is accepted. Pure, safe from any thread.
#pragma once

#include "core/json.hpp"

#include <expected>
#include <string>

namespace palisor::indirect_abc {

// The array's compact JSON text (elements not examined, nested objects in byte order of their
// keys), or "expected JSON array, got null" for null and "expected JSON array, got other" for any
// other kind of value.
std::expected<std::string, std::string> json_array_to_text(const Json& value);

}  // namespace palisor::indirect_abc

// Indexed access into a JSON value that holds per-interval rows either as an array or as an
// object keyed by the index in decimal. Pure function, safe from any thread.
#pragma once

#include "core/json.hpp"

#include <cstddef>

namespace palisor::prompt_library {

// The array's element at `index`, or the object's member named by `index` in decimal ("0", "12");
// nullptr when there is none or the value is neither. The pointer lives as long as `value`.
const Json* json_item_at(const Json& value, std::size_t index);

}  // namespace palisor::prompt_library

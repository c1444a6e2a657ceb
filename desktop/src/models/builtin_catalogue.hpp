// The two built-in base models, fixed in the program, in their order. Pure function, safe from
// any thread; the host parts of their addresses are build settings.
#pragma once

#include "models/model_entry.hpp"

#include <vector>

namespace palisor::models {

// A new list holding the built-in base models, built afresh on every call.
std::vector<ModelEntry> builtin_model_catalogue();

}  // namespace palisor::models

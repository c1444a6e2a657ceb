// The keys of a described record (ai_inputs/record_fields.hpp) in declaration order, as the
// command reference names a record's fields. Pure function, any thread.
#pragma once

#include "ai_inputs/record_fields.hpp"

#include <string>
#include <tuple>
#include <vector>

namespace palisor::ai_inputs {

template <DescribedRecord R>
std::vector<std::string> described_keys() {
  return std::apply([](const auto&... field) { return std::vector<std::string>{std::string(field.key)...}; },
                    RecordFields<R>::fields);
}

}  // namespace palisor::ai_inputs

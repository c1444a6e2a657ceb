// Rewrite: one change the checks made to the model's wording, and the writer of the member
// "rewritten" that the claim and prose results share. Plain values and a pure function.
#pragma once

#include "core/json.hpp"

#include <string>
#include <vector>

namespace palisor::prompts {

struct Rewrite {
  std::string original;   // the wording before
  std::string rewritten;  // the wording after
  std::string reason;     // why it was changed
  bool operator==(const Rewrite&) const = default;
};

// Adds the member "rewritten" to `object`: an array with one object per rewrite, in list order,
// each with exactly "original", "rewritten" and "reason" in this order.
void write_rewrites(OrderedJson& object, const std::vector<Rewrite>& rewrites);

}  // namespace palisor::prompts

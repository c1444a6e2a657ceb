// The "rewritten" member of the checking results.
#include "prompts/rewrites.hpp"

namespace palisor::prompts {

void write_rewrites(OrderedJson& object, const std::vector<Rewrite>& rewrites) {
  // Made an array up front, so an empty list of rewrites still adds the member, as an empty array.
  // The strings are copied and the caller's list stays as it was.
  OrderedJson list = OrderedJson::array();
  for (const Rewrite& rewrite : rewrites) {
    OrderedJson entry = OrderedJson::object();
    entry["original"] = rewrite.original;
    entry["rewritten"] = rewrite.rewritten;
    entry["reason"] = rewrite.reason;
    list.push_back(std::move(entry));
  }
  object["rewritten"] = std::move(list);
}

}  // namespace palisor::prompts

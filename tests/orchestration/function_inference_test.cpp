// infer_function over chain analyses with and without a tag set, each result compared as its JSON
// text: the tag-set counts with their exact share thresholds, then the keyword rules in order.
#include "ai_inputs/evidence_inputs.hpp"
#include "core/json.hpp"
#include "orchestration/function_inference.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palisor::orchestration {
namespace {

std::string inferred(const std::string& chain, const std::string& tag_set = "null") {
  auto read_chain = ai_inputs::read_input<ai_inputs::ChainAnalysis>(Json::parse(chain));
  if (!read_chain) return "unreadable chain: " + read_chain.error();
  std::optional<ai_inputs::TagSet> tags;
  const Json tag_json = Json::parse(tag_set);
  if (!tag_json.is_null()) {
    auto read_tags = ai_inputs::read_input<ai_inputs::TagSet>(tag_json);
    if (!read_tags) return "unreadable tag set: " + read_tags.error();
    tags = std::move(*read_tags);
  }
  return write_json(function_inference_json(infer_function(*read_chain, tags)));
}

std::string reply(const std::string& primary, const std::string& confidence) {
  return R"({"primary":")" + primary + R"(","confidence":")" + confidence + R"("})";
}

// A chain with one antecedent and one consequence.
std::string chain(const std::string& antecedent, const std::string& consequence) {
  return R"({"antecedents":[{"tag":")" + antecedent + R"(","count":1}],"consequences":[{"tag":")" + consequence +
         R"(","count":1}]})";
}

struct Case {
  std::string chain;
  std::string tag_set;
  std::string expected;
};

TEST(FunctionInference, KeywordRulesInOrder) {
  const std::string none = "null";
  const std::vector<Case> cases = {
      {chain("Task demand", "Escape from task"), none, reply("escape", "strong")},
      {chain("Transition", "Peer attention"), none, reply("attention", "moderate")},
      {chain("Alone in room", "Sensory input"), none, reply("automatic", "moderate")},
      {chain("Alone in room", "No social interaction"), none, reply("attention", "moderate")},
      {chain("Task demand", "Item given"), none, reply("tangible", "moderate")},
      {chain("Task demand", "Verbal prompt"), none, reply("undetermined", "insufficient")},
      {chain("Recess", "Self-stimulation"), none, reply("undetermined", "insufficient")},  // rule 3 needs the context
      {chain("ACADEMIC TASK", "TASK REMOVED"), none, reply("escape", "strong")},
      {R"({"antecedents":[],"consequences":[{"tag":"Peer attention","count":4}]})", none,
       reply("undetermined", "insufficient")},
      {R"({"consequences":[{"tag":"Peer attention","count":4}]})", none, reply("undetermined", "insufficient")},
      {R"({"antecedents":[{"tag":"Task","count":1}],"consequences":null})", none, reply("undetermined", "insufficient")},
      // Only the top entries count.
      {R"({"antecedents":[{"tag":"Recess","count":1},{"tag":"Task demand","count":9}],)"
       R"("consequences":[{"tag":"Escape","count":1},{"tag":"Attention","count":9}]})",
       none, reply("undetermined", "insufficient")},
      // A tag set that counts nothing leaves the decision to the keywords.
      {chain("Task demand", "Escape from task"), R"({"consequences":[]})", reply("escape", "strong")},
      {chain("Task demand", "Escape from task"), R"({"consequences":[{"label":"Escape from task"}]})",
       reply("escape", "strong")},
      {chain("Task demand", "Escape from task"), R"({"consequences":[{"label":"Escape from task","category":"Attention"}]})",
       reply("escape", "strong")},
      {chain("Task demand", "Escape from task"), R"({"consequences":[{"label":"Praise","category":"attention"}]})",
       reply("escape", "strong")},
      {R"({"antecedents":[{"tag":"Task demand","count":1}],"consequences":[{"tag":"Escape","count":0}]})",
       R"({"consequences":[{"label":"escape","category":"attention"}]})", reply("escape", "strong")},
  };
  for (const Case& c : cases) EXPECT_EQ(inferred(c.chain, c.tag_set), c.expected) << c.chain << " " << c.tag_set;
}

TEST(FunctionInference, TagSetCountsWithExactShares) {
  const std::string tags = R"({"consequences":[{"label":"Break","category":"escape"},{"label":"Praise","category":"attention"},)"
                           R"({"label":"Sticker","category":"tangible"}]})";
  auto consequences = [](const std::string& list) { return R"({"consequences":)" + list + "}"; };
  const std::vector<Case> cases = {
      {consequences(R"([{"tag":"break","count":7},{"tag":"praise","count":3}])"), tags, reply("escape", "strong")},
      {consequences(R"([{"tag":"break","count":5},{"tag":"praise","count":5}])"), tags, reply("escape", "moderate")},
      {consequences(R"([{"tag":"break","count":4},{"tag":"praise","count":3},{"tag":"STICKER","count":3}])"), tags,
       reply("escape", "insufficient")},
      {consequences(R"([{"tag":"praise","count":6},{"tag":"break","count":3},{"tag":"Unknown","count":90}])"), tags,
       reply("attention", "moderate")},
      // Antecedents take no part in the counts.
      {R"({"antecedents":[{"tag":"Task demand","count":1}],"consequences":[{"tag":"Sticker","count":1}]})", tags,
       reply("tangible", "strong")},
      // A later label replaces an earlier one with the same lower-case form; a category is not lower-cased.
      {consequences(R"([{"tag":"break","count":2}])"),
       R"({"consequences":[{"label":"Break","category":"escape"},{"label":"BREAK","category":"automatic"}]})",
       reply("automatic", "strong")},
      // Labels and tags meet in their full Unicode lower-case forms, not only ASCII ones.
      {consequences(R"([{"tag":"PAUSE CAF\u00c9","count":1}])"),
       R"({"consequences":[{"label":"Pause caf\u00e9","category":"escape"}]})", reply("escape", "strong")},
      {consequences(R"([{"tag":"\u039a\u0391\u039b\u039f\u03a3","count":1}])"),
       R"({"consequences":[{"label":"\u03ba\u03b1\u03bb\u03bf\u03c2","category":"tangible"}]})", reply("tangible", "strong")},
      // The counters and the total are 64-bit: 4294967295 + 1 does not wrap to 0.
      {consequences(R"([{"tag":"break","count":4294967295},{"tag":"break","count":1},{"tag":"praise","count":1}])"), tags,
       reply("escape", "strong")},
  };
  for (const Case& c : cases) EXPECT_EQ(inferred(c.chain, c.tag_set), c.expected) << c.chain;
}

}  // namespace
}  // namespace palisor::orchestration

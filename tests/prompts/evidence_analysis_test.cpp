// analyze_evidence over small session lists, each result compared as its JSON text: which
// function counts as a session's primary one, and when sessions agree or contradict.
#include "ai_inputs/evidence_inputs.hpp"
#include "core/json.hpp"
#include "prompts/evidence_analysis.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palisor::prompts {
namespace {

// Puts a JSON array of sessions through the whole chain: wrapped under "sessions", read as
// EvidenceAnalysisInput, analysed and written back as text. The tests compare that text as a
// whole, so the order of keys and list items counts as much as the values.
std::string analyzed(const std::string& sessions) {
  auto read = ai_inputs::read_input<ai_inputs::EvidenceAnalysisInput>(Json::parse(R"({"sessions":)" + sessions + "}"));
  // A rejected input has no value to dereference; returning its error as text makes the comparison
  // fail with the reason in view.
  if (!read) return "unreadable: " + read.error();
  return write_json(evidence_analysis_json(analyze_evidence(*read)));
}

// One session analysing `behavior` with the given "functionEvidence" JSON.
std::string session(const std::string& date, const std::string& behavior, const std::string& evidence,
                    const std::string& context = "") {
  // Date, behaviour and context are pasted in unescaped, so they must hold no quotes or
  // backslashes, while the evidence must already be valid JSON. An empty context leaves the key
  // out altogether, which is how the cases get a null context in the output.
  return R"({"date":")" + date + "\"" + (context.empty() ? "" : R"(,"context":")" + context + "\"") +
         R"(,"fbaAnalysis":{")" + behavior + R"(":{"functionEvidence":)" + evidence + "}}}";
}

// With a single function in the evidence nothing competes with it, so the session's primary
// function is the one named here.
std::string primary(const std::string& function, int count = 3, const std::string& confidence = "moderate") {
  return R"({")" + function + R"(":{"count":)" + std::to_string(count) + R"(,"confidence":")" + confidence + R"("}})";
}

std::string list(std::initializer_list<std::string> items) {
  std::string out = "[";
  // The opening bracket makes the size 1, so the first item gets no comma and each later one does.
  for (const std::string& item : items) out += (out.size() > 1 ? "," : "") + item;
  return out + "]";
}

TEST(EvidenceAnalysis, ContradictionsAndConvergentEvidence) {
  struct Case {
    std::string sessions;
    std::string expected;
  };
  // Two sessions naming the same function are enough for convergence; one is not. Both lists can
  // name the same behaviour: in the four-session case escape has d1 and d4, attention has d2 and
  // d3, so the disagreement is listed and escape, met first, is also reported with 2 of 4. Three
  // sessions with three functions give a contradiction alone. In the case with "none", the total
  // of 3 is d1, d2 and d3; the analysis given as an array in d5 adds nothing.
  const std::vector<Case> cases = {
      {"[]", R"({"contradictions":[],"convergentEvidence":[]})"},
      {list({session("d1", "Hit", primary("escape"))}), R"({"contradictions":[],"convergentEvidence":[]})"},
      {list({session("d1", "Hit", primary("escape")), session("d2", "Hit", primary("escape"))}),
       R"({"contradictions":[],"convergentEvidence":[{"behavior":"Hit","function":"escape","supportingSessions":2,"totalSessions":2}]})"},
      // A tie of counts goes to the function met first in session order; a missing context is null.
      {list({session("d1", "Hit", primary("escape"), "math"), session("d2", "Hit", primary("attention")),
             session("d3", "Hit", primary("attention", 2, "strong")), session("d4", "Hit", primary("escape"))}),
       R"({"contradictions":[{"behavior":"Hit","sessions":[)"
       R"({"date":"d1","context":"math","function":"escape","confidence":"moderate"},)"
       R"({"date":"d2","context":null,"function":"attention","confidence":"moderate"},)"
       R"({"date":"d3","context":null,"function":"attention","confidence":"strong"},)"
       R"({"date":"d4","context":null,"function":"escape","confidence":"moderate"}]}],)"
       R"("convergentEvidence":[{"behavior":"Hit","function":"escape","supportingSessions":2,"totalSessions":4}]})"},
      {list({session("d1", "Hit", primary("escape")), session("d2", "Hit", primary("attention")),
             session("d3", "Hit", primary("tangible"))}),
       R"({"contradictions":[{"behavior":"Hit","sessions":[)"
       R"({"date":"d1","context":null,"function":"escape","confidence":"moderate"},)"
       R"({"date":"d2","context":null,"function":"attention","confidence":"moderate"},)"
       R"({"date":"d3","context":null,"function":"tangible","confidence":"moderate"}]}],"convergentEvidence":[]})"},
      // No usable evidence counts in totalSessions only; a null analysis is ignored entirely.
      {list({session("d1", "Hit", primary("escape")), session("d2", "Hit", primary("escape")),
             session("d3", "Hit", R"("none")"), R"({"date":"d4","fbaAnalysis":null})",
             R"({"date":"d5","fbaAnalysis":[{"Hit":{}}]})"}),
       R"({"contradictions":[],"convergentEvidence":[{"behavior":"Hit","function":"escape","supportingSessions":2,"totalSessions":3}]})"},
      // Behaviours in byte order: capitals first.
      {list({R"({"date":"d1","fbaAnalysis":{"hit":{"functionEvidence":{"escape":{"count":1,"confidence":"low"}}},)"
             R"("Hit":{"functionEvidence":{"tangible":{"count":1,"confidence":"low"}}}}})",
             R"({"date":"d2","fbaAnalysis":{"hit":{"functionEvidence":{"escape":{"count":1,"confidence":"low"}}},)"
             R"("Hit":{"functionEvidence":{"tangible":{"count":1,"confidence":"low"}}}}})"}),
       R"({"contradictions":[],"convergentEvidence":[)"
       R"({"behavior":"Hit","function":"tangible","supportingSessions":2,"totalSessions":2},)"
       R"({"behavior":"hit","function":"escape","supportingSessions":2,"totalSessions":2}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(analyzed(c.sessions), c.expected) << c.sessions;
}

TEST(EvidenceAnalysis, PrimaryFunctionOfOneAnalysis) {
  struct Case {
    // The value found under a behaviour's name in "fbaAnalysis", not a whole session.
    std::string analysis;
    std::optional<PrimaryFunction> expected;
  };
  // The count decides and confidence does not break a tie: at 4 against 4, escape wins with "low"
  // over "high". A count of 4.0 only removes its own function, so attention wins with 1. The count
  // 18446744073709551615 is the largest unsigned 64-bit value; read as signed it would turn
  // negative and be lost. Function names and the word "insufficient" are matched with their case,
  // and evidence or an analysis of another shape gives no function instead of an error.
  const std::vector<Case> cases = {
      {R"({"functionEvidence":{"escape":{"count":4,"confidence":"low"},"attention":{"count":4,"confidence":"high"}}})",
       PrimaryFunction{"escape", "low"}},
      {R"({"functionEvidence":{"attention":{"count":2,"confidence":"high"},"automatic":{"count":3,"confidence":"mid"}}})",
       PrimaryFunction{"automatic", "mid"}},
      // The chosen function's confidence "insufficient" gives none, with no fall-back.
      {R"({"functionEvidence":{"escape":{"count":5,"confidence":"insufficient"},"attention":{"count":3,"confidence":"strong"}}})",
       std::nullopt},
      {R"({"functionEvidence":{"escape":{"count":5}}})", std::nullopt},  // no confidence: insufficient
      {R"({"functionEvidence":{"escape":{"count":5,"confidence":"Insufficient"}}})", PrimaryFunction{"escape", "Insufficient"}},
      {R"({"functionEvidence":{"escape":{"count":5,"confidence":7}}})", std::nullopt},
      // Only a non-negative integer as the parser read it counts.
      {R"({"functionEvidence":{"escape":{"count":4.0,"confidence":"low"},"attention":{"count":1,"confidence":"low"}}})",
       PrimaryFunction{"attention", "low"}},
      {R"({"functionEvidence":{"escape":{"count":4e0,"confidence":"low"}}})", std::nullopt},
      {R"({"functionEvidence":{"escape":{"count":"4","confidence":"low"}}})", std::nullopt},
      {R"({"functionEvidence":{"escape":{"count":-4,"confidence":"low"}}})", std::nullopt},
      {R"({"functionEvidence":{"escape":{"count":0,"confidence":"low"}}})", std::nullopt},
      {R"({"functionEvidence":{"escape":{"count":18446744073709551615,"confidence":"low"}}})",
       PrimaryFunction{"escape", "low"}},
      {R"({"functionEvidence":{"Escape":{"count":4,"confidence":"low"}}})", std::nullopt},
      {R"({"functionEvidence":[]})", std::nullopt},
      {R"({"other":{}})", std::nullopt},
      {R"("escape")", std::nullopt},
  };
  // The parsed JSON goes in directly, without read_input, so the function has to cope with any
  // shape by itself.
  for (const Case& c : cases) EXPECT_EQ(primary_function_from_analysis(Json::parse(c.analysis)), c.expected) << c.analysis;
}

}  // namespace
}  // namespace palisor::prompts

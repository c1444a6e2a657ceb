// The behaviour names of all sessions gathered into one ordered set (std::string orders bytes as
// unsigned values), then two passes per name over the sessions in input order.
#include "prompts/evidence_analysis.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string_view>
#include <unordered_map>

namespace palisor::prompts {
namespace {

// The order decides ties in primary_function_from_analysis, so rearranging the names can change
// results.
constexpr std::array<std::string_view, 4> kFunctions = {"escape", "attention", "tangible", "automatic"};

// A non-negative integer as the parser read it: 4.0, 4e0, -1 and "4" are none.
std::optional<std::uint64_t> whole_count(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Covers a value stored as a signed integer; the sign is checked before the cast, which would
  // otherwise turn -1 into a huge count.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// The analysis of `behavior` in the session, when the session's analysis is an object that has it.
const Json* behavior_analysis(const ai_inputs::SessionEvidence& session, const std::string& behavior) {
  // The pointer returned below refers into the session's own analysis, so it is valid only while
  // the input is alive and unchanged.
  if (!session.fba_analysis.is_object()) return nullptr;
  const auto found = session.fba_analysis.find(behavior);
  return found == session.fba_analysis.end() ? nullptr : &*found;
}

}  // namespace

std::optional<PrimaryFunction> primary_function_from_analysis(const Json& analysis) {
  if (!analysis.is_object()) return std::nullopt;
  const auto evidence = analysis.find("functionEvidence");
  if (evidence == analysis.end() || !evidence->is_object()) return std::nullopt;
  std::uint64_t best = 0;
  std::optional<PrimaryFunction> chosen;
  for (std::string_view name : kFunctions) {
    const auto entry = evidence->find(name);
    if (entry == evidence->end() || !entry->is_object()) continue;
    const auto count_member = entry->find("count");
    if (count_member == entry->end()) continue;
    const auto count = whole_count(*count_member);
    // Starting from 0 and asking for strictly more rules out zero counts and lets the earlier name
    // keep a tie: escape 3 and attention 3 choose escape.
    if (!count || *count <= best) continue;
    best = *count;
    const auto confidence = entry->find("confidence");
    // A missing or non-text confidence is read as "insufficient", which the final test turns into
    // no function.
    chosen = PrimaryFunction{std::string(name), confidence != entry->end() && confidence->is_string()
                                                    ? confidence->get<std::string>()
                                                    : std::string("insufficient")};
  }
  // Confidence is judged only after the largest count has won. If escape leads with 5 but is
  // "insufficient", the answer is none, even when attention has 4 with better confidence.
  if (!chosen || chosen->confidence == "insufficient") return std::nullopt;
  return chosen;
}

// A behaviour can appear in both result lists. Escape, attention, escape over three sessions gives
// convergent evidence for escape, 2 of 3, and also a contradiction listing all three.
EvidenceAnalysisResult analyze_evidence(const ai_inputs::EvidenceAnalysisInput& input) {
  std::set<std::string> behaviors;
  for (const auto& session : input.sessions) {
    if (!session.fba_analysis.is_object()) continue;
    for (const auto& [name, analysis] : session.fba_analysis.items()) behaviors.insert(name);
  }
  EvidenceAnalysisResult result;
  for (const std::string& behavior : behaviors) {
    std::vector<ContradictionEntry> entries;
    std::size_t total = 0;
    for (const auto& session : input.sessions) {
      const Json* analysis = behavior_analysis(session, behavior);
      if (analysis == nullptr) continue;
      // Counts each session that analyses the behaviour, even if no function can be drawn from it,
      // so the total can exceed the number of entries compared.
      ++total;
      if (auto primary = primary_function_from_analysis(*analysis)) {
        entries.push_back({session.date, session.context, std::move(*primary)});
      }
    }
    // One session with a usable function can neither agree nor disagree with another.
    if (entries.size() < 2) continue;

    const bool agree = std::all_of(entries.begin(), entries.end(), [&](const ContradictionEntry& entry) {
      return entry.primary.function == entries.front().primary.function;
    });
    // The most named function, the one met first in session order winning ties.
    std::unordered_map<std::string_view, std::size_t> occurrences;
    // The keys are views of the strings inside entries, so entries must not change while the map
    // and winner are in use.
    for (const auto& entry : entries) ++occurrences[entry.primary.function];
    std::string_view winner;
    std::size_t winning = 0;
    for (const auto& entry : entries) {
      const std::size_t count = occurrences[entry.primary.function];
      if (count > winning) {
        winning = count;
        winner = entry.primary.function;
      }
    }
    // The winner is copied into its own string here, before entries is moved into the
    // contradiction on the next step. With two entries that disagree the top count is 1, so only a
    // contradiction is recorded.
    if (winning >= 2) result.convergent_evidence.push_back({behavior, std::string(winner), winning, total});
    if (!agree) result.contradictions.push_back({behavior, std::move(entries)});
  }
  return result;
}

// The ordered JSON type keeps members in the order they are assigned, so the sequence of
// assignments here is the order in the output.
OrderedJson evidence_analysis_json(const EvidenceAnalysisResult& result) {
  OrderedJson out = OrderedJson::object();
  OrderedJson contradictions = OrderedJson::array();
  for (const Contradiction& contradiction : result.contradictions) {
    OrderedJson sessions = OrderedJson::array();
    for (const ContradictionEntry& entry : contradiction.sessions) {
      OrderedJson session = OrderedJson::object();
      session["date"] = entry.date;
      session["context"] = entry.context ? OrderedJson(*entry.context) : OrderedJson(nullptr);
      session["function"] = entry.primary.function;
      session["confidence"] = entry.primary.confidence;
      sessions.push_back(std::move(session));
    }
    OrderedJson item = OrderedJson::object();
    item["behavior"] = contradiction.behavior;
    item["sessions"] = std::move(sessions);
    contradictions.push_back(std::move(item));
  }
  out["contradictions"] = std::move(contradictions);
  OrderedJson convergent = OrderedJson::array();
  for (const ConvergentEvidence& evidence : result.convergent_evidence) {
    OrderedJson item = OrderedJson::object();
    item["behavior"] = evidence.behavior;
    item["function"] = evidence.function;
    item["supportingSessions"] = evidence.supporting_sessions;
    item["totalSessions"] = evidence.total_sessions;
    convergent.push_back(std::move(item));
  }
  out["convergentEvidence"] = std::move(convergent);
  return out;
}

}  // namespace palisor::prompts

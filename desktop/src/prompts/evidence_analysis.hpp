// Cross-session evidence: per behaviour, whether the sessions' functional analyses agree on the
// behaviour's function (convergent evidence) or disagree (contradictions). A pure computation
// over its input; safe from any thread.
#pragma once

#include "ai_inputs/evidence_inputs.hpp"
#include "core/json.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace palisor::prompts {

struct PrimaryFunction {
  std::string function;    // "escape", "attention", "tangible" or "automatic"
  std::string confidence;  // as the analysis holds it
  bool operator==(const PrimaryFunction&) const = default;
};

struct ContradictionEntry {
  std::string date;
  std::optional<std::string> context;
  PrimaryFunction primary;
  bool operator==(const ContradictionEntry&) const = default;
};

struct Contradiction {
  std::string behavior;
  std::vector<ContradictionEntry> sessions;
  bool operator==(const Contradiction&) const = default;
};

struct ConvergentEvidence {
  std::string behavior;
  std::string function;
  std::size_t supporting_sessions = 0;
  std::size_t total_sessions = 0;
  bool operator==(const ConvergentEvidence&) const = default;
};

struct EvidenceAnalysisResult {
  std::vector<Contradiction> contradictions;            // by behaviour name, byte order
  std::vector<ConvergentEvidence> convergent_evidence;  // the same order
  bool operator==(const EvidenceAnalysisResult&) const = default;
};

// The function with the largest count (a non-negative JSON integer) in the analysis'
// "functionEvidence" object, earlier names winning ties; none when no count is above 0 or the
// chosen function's confidence is "insufficient".
std::optional<PrimaryFunction> primary_function_from_analysis(const Json& analysis);

EvidenceAnalysisResult analyze_evidence(const ai_inputs::EvidenceAnalysisInput& input);

// The result object: "contradictions" then "convergentEvidence", every record's members in
// declaration order ("context" null when the session had none).
OrderedJson evidence_analysis_json(const EvidenceAnalysisResult& result);

}  // namespace palisor::prompts

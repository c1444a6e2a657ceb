// The inputs of the two analysis commands that run without the language model: the sessions of
// the cross-session evidence analysis, and the tag counts and tag set of the function inference.
// Plain values; read by read_input.
#pragma once

#include "ai_inputs/read_input.hpp"
#include "ai_inputs/record_fields.hpp"
#include "core/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace palisor::ai_inputs {

// One session's functional-analysis result, kept exactly as it came (null included).
struct SessionEvidence {
  std::string date;
  std::optional<std::string> context;
  std::optional<std::string> observer;
  Json fba_analysis;
  bool operator==(const SessionEvidence&) const = default;
};

struct EvidenceAnalysisInput {
  std::vector<SessionEvidence> sessions;
  bool operator==(const EvidenceAnalysisInput&) const = default;
};

// One tag with how many times it occurred.
struct TagCount {
  std::string tag;
  Count count = 0;
  bool operator==(const TagCount&) const = default;
};

// The ABC chains of one behaviour, summarised as tag counts.
struct ChainAnalysis {
  std::optional<std::vector<TagCount>> antecedents;
  std::optional<std::vector<TagCount>> consequences;
  bool operator==(const ChainAnalysis&) const = default;
};

// One consequence tag of the student's tag set and the function it serves (any text).
struct ConsequenceTag {
  std::string label;
  std::optional<std::string> category;
  bool operator==(const ConsequenceTag&) const = default;
};

struct TagSet {
  std::optional<std::vector<ConsequenceTag>> consequences;
  bool operator==(const TagSet&) const = default;
};

template <> struct RecordFields<SessionEvidence> {
  using R = SessionEvidence;
  static constexpr std::string_view name = "SessionEvidence";
  static constexpr auto fields = std::tuple{
      required("date", &R::date), optional("context", &R::context), optional("observer", &R::observer),
      required("fbaAnalysis", &R::fba_analysis)};
};

template <> struct RecordFields<EvidenceAnalysisInput> {
  using R = EvidenceAnalysisInput;
  static constexpr std::string_view name = "EvidenceAnalysisInput";
  static constexpr auto fields = std::tuple{required("sessions", &R::sessions)};
};

template <> struct RecordFields<TagCount> {
  using R = TagCount;
  static constexpr std::string_view name = "TagCount";
  static constexpr auto fields = std::tuple{required("tag", &R::tag), required<kind::U32>("count", &R::count)};
};

template <> struct RecordFields<ChainAnalysis> {
  using R = ChainAnalysis;
  static constexpr std::string_view name = "ChainAnalysis";
  static constexpr auto fields = std::tuple{
      optional("antecedents", &R::antecedents), optional("consequences", &R::consequences)};
};

template <> struct RecordFields<ConsequenceTag> {
  using R = ConsequenceTag;
  static constexpr std::string_view name = "ConsequenceTag";
  static constexpr auto fields = std::tuple{required("label", &R::label), optional("category", &R::category)};
};

template <> struct RecordFields<TagSet> {
  using R = TagSet;
  static constexpr std::string_view name = "TagSet";
  static constexpr auto fields = std::tuple{optional("consequences", &R::consequences)};
};

}  // namespace palisor::ai_inputs

PALISOR_DECLARE_AI_INPUT(SessionEvidence)
PALISOR_DECLARE_AI_INPUT(EvidenceAnalysisInput)
PALISOR_DECLARE_AI_INPUT(TagCount)
PALISOR_DECLARE_AI_INPUT(ChainAnalysis)
PALISOR_DECLARE_AI_INPUT(ConsequenceTag)
PALISOR_DECLARE_AI_INPUT(TagSet)

// The inputs of the FBA section and descriptive prompt commands: an evidence digest of one
// behaviour (with evidence slots for the section, a convergence line for the descriptive
// narrative), observer notes and illustrative events. Plain values; read by read_input.
#pragma once

#include "ai_inputs/fba_evidence.hpp"
#include "ai_inputs/read_input.hpp"
#include "ai_inputs/record_fields.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace palisor::ai_inputs {

// One evidence slot: a claim and the identifier the answer cites.
struct Slot {
  // Both parts can be missing independently, so a slot that is present may still hold no text or
  // no identifier.
  std::optional<std::string> text;
  std::optional<std::string> anchor_id;
  bool operator==(const Slot&) const = default;
};

// The six named evidence slots of a section; an absent slot is left out.
struct Slots {
  // Absence has two levels: function may be none, or it may hold a Slot whose text is none. Code
  // that wants the claim has to test both.
  std::optional<Slot> function;
  std::optional<Slot> top_chain;
  std::optional<Slot> top_antecedent;
  std::optional<Slot> top_consequence;
  // A Slot like its neighbours, not the Convergence record below, which only the descriptive
  // digest holds.
  std::optional<Slot> convergence;
  std::optional<Slot> contradiction;
  bool operator==(const Slots&) const = default;
};

// How consistently one function pattern appeared: supporting of total sessions.
struct Convergence {
  std::optional<std::string> func;
  // Each number can be none without the other, and the record does not compare them. With 3 here
  // and 4 in total_sessions the pattern reads as three of four sessions; a ratio needs both values
  // and a total other than zero.
  std::optional<std::int64_t> supporting_sessions;
  std::optional<std::int64_t> total_sessions;
  bool operator==(const Convergence&) const = default;
};

// The observer's notes of one session.
struct SessionNoteGroup {
  std::optional<std::string> date;
  std::optional<std::string> session_ref;  // cited in place of the date when present
  // The one required key of the group. The date and session_ref may both be none, which leaves
  // notes without any label for their session.
  std::vector<std::string> notes;
  bool operator==(const SessionNoteGroup&) const = default;
};

// One representative event with the observer's descriptions.
struct IllustrativeEvent {
  std::optional<std::string> date;
  std::optional<std::string> session_ref;
  std::optional<std::string> antecedent_text;
  std::optional<std::string> behavior_description;
  std::optional<std::string> consequence_text;
  bool operator==(const IllustrativeEvent&) const = default;
};

// The observer's own words behind a digest, held in the same form by the section and the
// descriptive digest. Each list is optional, so none and an empty list are different values, and a
// loop has to check for none first.
struct QualitativeContext {
  std::optional<std::vector<SessionNoteGroup>> session_notes;
  std::optional<std::vector<IllustrativeEvent>> illustrative_events;
  bool operator==(const QualitativeContext&) const = default;
};

// The evidence digest of the section prompt.
struct SectionDigest {
  std::string behavior;
  std::optional<std::string> definition;
  // A plain list and not an optional one, so a digest without a history is simply an empty list
  // and can be looped over without a test.
  std::vector<SessionDefinition> definition_history;
  std::int64_t event_count = 0;
  std::int64_t session_count = 0;
  std::optional<std::string> trend;
  std::vector<std::string> settings;
  // May be none here, whereas the hypothesis input requires its first_name.
  std::optional<std::string> student_first_name;
  // The slots object is required, yet each slot in it is optional, so a digest can arrive with
  // none of the six set.
  Slots slots;
  // A list of its own, not gathered from the anchor_id values in slots; the record does not
  // compare the two.
  std::vector<std::string> anchor_ids;  // the slot identifiers the answer may cite
  std::optional<QualitativeContext> qualitative_context;
  bool operator==(const SectionDigest&) const = default;
};

// The evidence digest of the descriptive prompt.
struct DescriptiveDigest {
  std::string behavior;
  std::optional<std::string> definition;
  std::vector<SessionDefinition> definition_history;
  std::int64_t event_count = 0;
  std::int64_t session_count = 0;
  std::optional<std::string> trend;
  std::vector<std::string> settings;
  std::optional<std::string> student_first_name;
  // Takes the place that slots and anchor_ids have in SectionDigest, but as an optional value, so
  // the descriptive digest can come without it.
  std::optional<Convergence> convergence;
  std::optional<QualitativeContext> qualitative_context;
  bool operator==(const DescriptiveDigest&) const = default;
};

// Keeps the earlier text outside the digest, apart from the evidence. A required digest brings its
// own required keys along: behavior, eventCount, sessionCount, settings, slots and anchorIds.
struct FbaSectionPromptInput {
  SectionDigest digest;
  std::optional<std::string> prior_context;  // shown for tone only
  bool operator==(const FbaSectionPromptInput&) const = default;
};

// Same shape as the section input around a different digest, whose required keys are only
// behavior, eventCount, sessionCount and settings.
struct FbaDescriptivePromptInput {
  DescriptiveDigest digest;
  std::optional<std::string> prior_context;
  bool operator==(const FbaDescriptivePromptInput&) const = default;
};

// The tables follow the structs because a member pointer such as &R::text can only be formed once
// the struct is defined.
template <> struct RecordFields<Slot> {
  using R = Slot;
  static constexpr std::string_view name = "Slot";
  static constexpr auto fields = std::tuple{optional("text", &R::text), optional("anchorId", &R::anchor_id)};
};

template <> struct RecordFields<Slots> {
  using R = Slots;
  static constexpr std::string_view name = "Slots";
  // Each entry pairs the camelCase key of the message with the snake_case member, as topChain with
  // top_chain. The key is a separate string, so renaming a member leaves the message format as it
  // was.
  static constexpr auto fields = std::tuple{
      optional("function", &R::function),          optional("topChain", &R::top_chain),
      optional("topAntecedent", &R::top_antecedent), optional("topConsequence", &R::top_consequence),
      optional("convergence", &R::convergence),    optional("contradiction", &R::contradiction)};
};

template <> struct RecordFields<Convergence> {
  using R = Convergence;
  static constexpr std::string_view name = "Convergence";
  static constexpr auto fields = std::tuple{
      optional("func", &R::func), optional("supportingSessions", &R::supporting_sessions),
      optional("totalSessions", &R::total_sessions)};
};

template <> struct RecordFields<SessionNoteGroup> {
  using R = SessionNoteGroup;
  static constexpr std::string_view name = "SessionNoteGroup";
  static constexpr auto fields = std::tuple{
      optional("date", &R::date), optional("sessionRef", &R::session_ref), required("notes", &R::notes)};
};

template <> struct RecordFields<IllustrativeEvent> {
  using R = IllustrativeEvent;
  static constexpr std::string_view name = "IllustrativeEvent";
  static constexpr auto fields = std::tuple{
      optional("date", &R::date), optional("sessionRef", &R::session_ref),
      optional("antecedentText", &R::antecedent_text), optional("behaviorDescription", &R::behavior_description),
      optional("consequenceText", &R::consequence_text)};
};

template <> struct RecordFields<QualitativeContext> {
  using R = QualitativeContext;
  static constexpr std::string_view name = "QualitativeContext";
  static constexpr auto fields = std::tuple{
      optional("sessionNotes", &R::session_notes), optional("illustrativeEvents", &R::illustrative_events)};
};

template <> struct RecordFields<SectionDigest> {
  using R = SectionDigest;
  static constexpr std::string_view name = "SectionDigest";
  // definitionHistory is the only defaulted entry. The settings member is a plain list too, but
  // its key is required, so the two lists differ in whether the key may be left out.
  static constexpr auto fields = std::tuple{
      required("behavior", &R::behavior),
      optional("definition", &R::definition),
      defaulted("definitionHistory", &R::definition_history),
      required("eventCount", &R::event_count),
      required("sessionCount", &R::session_count),
      optional("trend", &R::trend),
      required("settings", &R::settings),
      optional("studentFirstName", &R::student_first_name),
      required("slots", &R::slots),
      required("anchorIds", &R::anchor_ids),
      optional("qualitativeContext", &R::qualitative_context)};
};

template <> struct RecordFields<DescriptiveDigest> {
  using R = DescriptiveDigest;
  static constexpr std::string_view name = "DescriptiveDigest";
  // The first eight entries, behavior to studentFirstName, match those of SectionDigest in key,
  // kind and order. The two structs share no base, so a change meant for both has to be made in
  // each struct and each table.
  static constexpr auto fields = std::tuple{
      required("behavior", &R::behavior),
      optional("definition", &R::definition),
      defaulted("definitionHistory", &R::definition_history),
      required("eventCount", &R::event_count),
      required("sessionCount", &R::session_count),
      optional("trend", &R::trend),
      required("settings", &R::settings),
      optional("studentFirstName", &R::student_first_name),
      optional("convergence", &R::convergence),
      optional("qualitativeContext", &R::qualitative_context)};
};

template <> struct RecordFields<FbaSectionPromptInput> {
  using R = FbaSectionPromptInput;
  static constexpr std::string_view name = "FbaSectionPromptInput";
  static constexpr auto fields = std::tuple{required("digest", &R::digest), optional("priorContext", &R::prior_context)};
};

template <> struct RecordFields<FbaDescriptivePromptInput> {
  using R = FbaDescriptivePromptInput;
  static constexpr std::string_view name = "FbaDescriptivePromptInput";
  static constexpr auto fields = std::tuple{required("digest", &R::digest), optional("priorContext", &R::prior_context)};
};

}  // namespace palisor::ai_inputs

// One line for each record defined above, with the records held by others ahead of their holders:
// Slot before Slots, both digests before the inputs. SessionDefinition is missing because
// fba_evidence.hpp already declares it.
PALISOR_DECLARE_AI_INPUT(Slot)
PALISOR_DECLARE_AI_INPUT(Slots)
PALISOR_DECLARE_AI_INPUT(Convergence)
PALISOR_DECLARE_AI_INPUT(SessionNoteGroup)
PALISOR_DECLARE_AI_INPUT(IllustrativeEvent)
PALISOR_DECLARE_AI_INPUT(QualitativeContext)
PALISOR_DECLARE_AI_INPUT(SectionDigest)
PALISOR_DECLARE_AI_INPUT(DescriptiveDigest)
PALISOR_DECLARE_AI_INPUT(FbaSectionPromptInput)
PALISOR_DECLARE_AI_INPUT(FbaDescriptivePromptInput)

// Reading through the shared field tables; "refinement" is cut from the text read by its tokens,
// so it reaches the phone byte for byte. Writing fills one CompactWriter buffer.
#include "companion/protocol/manifest.hpp"

#include "companion/protocol/compact_writer.hpp"
#include "companion/protocol/record_fields.hpp"
#include "companion/protocol/unicode_text.hpp"
#include "core/base64.hpp"

#include <fmt/format.h>

#include <limits>

namespace palisor::companion {

// The manifest's enumerations may also be written {"name": null}; "MOMENTARY_TIME_SAMPLING" is
// read as "MOMENTARY_TIME".
template <>
struct EnumReading<IntervalMethod> {
  // An explicit specialisation has to be declared before any use that would instantiate the
  // primary template, so these three stay above the field tables that read such enumerations.
  static constexpr bool object_form = true;
  static constexpr std::string_view alias = "MOMENTARY_TIME_SAMPLING";
  static constexpr IntervalMethod alias_of = IntervalMethod::MomentaryTime;
};
template <>
struct EnumReading<TimedMethod> {
  static constexpr bool object_form = true;
  static constexpr std::string_view alias{};
  static constexpr TimedMethod alias_of{};
};
template <>
struct EnumReading<ObserverRole> {
  static constexpr bool object_form = true;
  static constexpr std::string_view alias{};
  static constexpr ObserverRole alias_of{};
};

namespace {

// The label, abbreviation and definition limits are compared with scalar_count, not with a byte
// length; the options limit counts list entries. All four are inclusive, as the checks refuse only
// what is greater.
constexpr std::size_t kMaxManifestLabel = 40;
constexpr std::size_t kMaxAbbr = 8;
constexpr std::size_t kMaxDefinition = 1000;
constexpr std::size_t kMaxActivityOptions = 10;

// How many tokens a value spans: brackets, member names and scalars.
std::uint32_t token_count(const JsonValue& value) {
  // The count has to agree with json_token_offset, which cut_raw uses to find where the value
  // ends; commas and colons are not counted. For {"a":[1,2]} the inner array gives 2 + 1 + 1 = 4
  // and the object 2 + (1 + 4) = 7, matching the tokens { "a" [ 1 2 ] }. An empty array or object
  // counts 2. The recursion goes as deep as the value nests, which the reader's depth limit
  // bounds.
  switch (value.type()) {
    case JsonValue::Type::Array: {
      std::uint32_t count = 2;
      for (const JsonValue& element : value.array()) count += token_count(element);
      return count;
    }
    case JsonValue::Type::Object: {
      std::uint32_t count = 2;
      for (const JsonMember& member : value.object()) count += 1 + token_count(member.value);
      return count;
    }
    default: return 1;
  }
}

// A consequence tag's category: a name or {"name": null}, null for none.
RecordRead read_category(JsonValue& value, std::string_view name, void* target) {
  // The table row hands over an untyped pointer, so this reader may only be paired with a
  // std::optional<FunctionCategory>. On an error the target keeps its earlier content, because it
  // is assigned only after the name has been read.
  auto& out = *static_cast<std::optional<FunctionCategory>*>(target);
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  FunctionCategory category{};
  if (RecordRead error = read_enum<FunctionCategory, true>(value, name, category)) return error;
  out = category;
  return std::nullopt;
}

constexpr bool kDefaulted = true;

}  // namespace

// Record overloads of read_value, found through JsonValue.
RecordRead read_value(JsonValue& value, std::string_view, RawJson& out) {
  // Only the position is noted here, since the source text is not at hand; cut_raw fills in `text`
  // afterwards. A caller that uses read_value without that second step gets a RawJson whose text
  // was never cut.
  out.token = value.token();
  out.token_count = token_count(value);
  return std::nullopt;
}

RecordRead read_value(JsonValue& value, std::string_view name, Button& out) {
  const RecordField fields[] = {record_field("id", out.id), record_field("label", out.label),
                                record_field("definition", out.definition)};
  return read_record(value, name, fields, RecordForm::ObjectOrArray);
}

RecordRead read_value(JsonValue& value, std::string_view name, Behavior& out) {
  const RecordField fields[] = {record_field("id", out.id), record_field("label", out.label),
                                record_field("color", out.color), record_field("definition", out.definition)};
  return read_record(value, name, fields, RecordForm::ObjectOrArray);
}

RecordRead read_value(JsonValue& value, std::string_view name, AbcAntecedentTag& out) {
  const RecordField fields[] = {record_field("id", out.id), record_field("label", out.label),
                                record_field("exclusive", out.exclusive, kDefaulted)};
  return read_record(value, name, fields, RecordForm::ObjectOrArray);
}

RecordRead read_value(JsonValue& value, std::string_view name, AbcConsequenceTag& out) {
  // The category row is spelled out in full because it needs its own reader, read_category, to
  // take both null and the {"name": null} form.
  const RecordField fields[] = {record_field("id", out.id), record_field("label", out.label),
                                RecordField{"category", false, &out.category, &read_category},
                                record_field("exclusive", out.exclusive, kDefaulted)};
  return read_record(value, name, fields, RecordForm::ObjectOrArray);
}

RecordRead read_value(JsonValue& value, std::string_view name, ActivityOption& out) {
  const RecordField fields[] = {record_field("id", out.id), record_field("label", out.label),
                                record_field("abbr", out.abbr)};
  return read_record(value, name, fields, RecordForm::ObjectOrArray);
}

namespace {

// The rows refer to the members of `b`, so the body must stay in place, neither moved nor
// replaced, until the reading that uses the table has ended. The same holds for the other
// fields_of overloads.
std::vector<RecordField> fields_of(manifest::Interval& b) {
  return {record_field("session_token", b.session_token),
          record_field("method", b.method),
          record_field("buttons", b.buttons),
          record_field("total_duration_s", b.total_duration_s),
          record_field("interval_s", b.interval_s),
          record_field("prompt_each_interval", b.prompt_each_interval),
          record_field("allow_flag", b.allow_flag),
          record_field("voice_notes", b.voice_notes, kDefaulted),
          record_field("peer_every_n", b.peer_every_n),
          record_field("peer_simultaneous", b.peer_simultaneous),
          record_field("activity_options", b.activity_options)};
}
std::vector<RecordField> fields_of(manifest::Abc& b) {
  return {record_field("session_token", b.session_token),
          record_field("behaviors", b.behaviors),
          record_field("antecedent_tags", b.antecedent_tags),
          record_field("consequence_tags", b.consequence_tags),
          record_field("allow_flag", b.allow_flag),
          record_field("voice_notes", b.voice_notes, kDefaulted),
          record_field("activity_options", b.activity_options),
          record_field("refinement", b.refinement)};
}
// Here allow_flag is marked kDefaulted, unlike in the other kinds; write_body for this kind
// matches that by leaving the flag out when it is false.
std::vector<RecordField> fields_of(manifest::NarrativeVoice& b) {
  return {record_field("session_token", b.session_token), record_field("allow_flag", b.allow_flag, kDefaulted),
          record_field("activity_options", b.activity_options)};
}
std::vector<RecordField> fields_of(manifest::Timed& b) {
  return {record_field("session_token", b.session_token),
          record_field("method", b.method),
          record_field("buttons", b.buttons),
          record_field("allow_flag", b.allow_flag),
          record_field("voice_notes", b.voice_notes, kDefaulted),
          record_field("activity_options", b.activity_options)};
}

constexpr std::string_view kKindError =
    "invalid value for `kind`, expected one of `interval`, `abc`, `narrative_voice`, `timed`";

// The variant "kind" selects: its name or its index.
std::expected<std::size_t, std::string> read_manifest_kind(const JsonValue& value) {
  // The name is compared with the `name` constant of each variant alternative in turn. `found`
  // stops the fold from testing further names after a match, and `index` then holds the position
  // of that alternative.
  if (value.type() == JsonValue::Type::String) {
    std::size_t index = 0;
    bool found = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((!found && std::variant_alternative_t<I, ManifestBody>::name == value.string() ? (index = I, found = true) : false), ...);
    }(std::make_index_sequence<std::variant_size_v<ManifestBody>>{});
    if (found) return index;
    return std::unexpected(std::string(kKindError));
  }
  if (value.type() == JsonValue::Type::Number) {
    const JsonNumber& number = value.number();
    // The class is tested before the value because unsigned_value is meaningful only for Unsigned.
    // The bound is the number of alternatives, so the result can be given to read_body as it is.
    if (number.kind == JsonNumber::Class::Unsigned && number.unsigned_value < std::variant_size_v<ManifestBody>) {
      return static_cast<std::size_t>(number.unsigned_value);
    }
    // An integer that selects nothing, such as -1 or one beyond 64 bits, gets the list of expected
    // kinds. A number such as 1.0 is of class Fraction even though its value is whole, so it falls
    // through to the type fault, as do booleans, null, arrays and objects.
    if (number.kind != JsonNumber::Class::Fraction) return std::unexpected(std::string(kKindError));
  }
  return std::unexpected(record_type_fault("kind"));
}

template <std::size_t I = 0>
RecordRead read_body(std::size_t index, JsonObject& members, ManifestBody& out) {
  if constexpr (I == std::variant_size_v<ManifestBody>) {
    return std::string(kKindError);
  } else {
    if (index != I) return read_body<I + 1>(index, members, out);
    // emplace comes first because the table must refer to the members of the new alternative. It
    // also destroys whatever body was held before, so after a failed reading `out` may hold a
    // partly filled body and should be dropped.
    return read_record_fields(members, fields_of(out.template emplace<I>()), "kind");
  }
}

}  // namespace

RecordRead read_value(JsonValue& value, std::string_view name, Manifest& out) {
  // A manifest is accepted only as an object, while the smaller records also take the array form:
  // its body fields depend on `kind`, which has to be looked up by name.
  if (value.type() != JsonValue::Type::Object) return record_type_fault(name);
  JsonObject& members = value.object();
  const RecordField own[] = {record_field("v", out.v), record_field("desktop_name", out.desktop_name),
                             record_field("observer_role", out.observer_role, kDefaulted),
                             record_field("capabilities", out.capabilities, kDefaulted)};
  // The manifest is flat, so its own fields and those of the body share one member list, which is
  // read in two passes. The first pass covers the own fields, and a fault in them is reported
  // before one in `kind` or the body.
  if (RecordRead error = read_record_fields(members, own)) return error;
  // The whole list is searched before the body is read, so `kind` may stand after the fields it
  // governs. Going on after a match is what finds a repeated key. The pointer refers into
  // `members` and is not used once the index is known.
  const JsonValue* kind = nullptr;
  for (const JsonMember& member : members) {
    if (member.key != "kind") continue;
    if (kind != nullptr) return std::string("duplicate field `kind`");
    kind = &member.value;
  }
  if (kind == nullptr) return std::string("missing field `kind`");
  auto index = read_manifest_kind(*kind);
  if (!index) return std::move(index.error());
  return read_body(*index, members, out.body);
}

RecordRead read_value(JsonValue& value, std::string_view name, CheckoutPacket& out) {
  const RecordField fields[] = {record_field("token", out.token), record_field("label", out.label),
                                record_field("checked_out_at_ms", out.checked_out_at_ms),
                                record_field("manifest", out.manifest)};
  return read_record(value, name, fields, RecordForm::ObjectOrArray);
}

namespace {

// Cuts a kept value out of the text it was read from: from its first token to the next token,
// without the white space and the comma between.
void cut_raw(std::string_view text, RawJson& raw) {
  // `text` must be the very text the value was parsed from, since token numbers mean nothing in
  // another one. With token 10 and a count of 7, the value covers tokens 10 to 16 and the piece
  // runs up to the start of token 17. A refinement sits inside an object, so a next token exists:
  // the following key or the closing brace.
  const std::size_t start = json_token_offset(text, raw.token);
  std::string_view piece = text.substr(start, json_token_offset(text, raw.token + raw.token_count) - start);
  // Trimming cannot eat into the value, because a JSON value ends in a bracket, a quote, a digit
  // or a letter. White space and commas inside it stay as they were written.
  while (!piece.empty() && std::string_view(" \t\r\n,").find(piece.back()) != std::string_view::npos) {
    piece.remove_suffix(1);
  }
  raw.text = std::string(piece);
}

void cut_raw(std::string_view text, Manifest& manifest) {
  // Manifests of another kind, and those without a refinement, are left as they are.
  if (auto* abc = std::get_if<manifest::Abc>(&manifest.body); abc != nullptr && abc->refinement) {
    cut_raw(text, *abc->refinement);
  }
}

template <class Record>
std::expected<Record, std::string> read_text_as(std::string_view text, std::string_view name) {
  // Size is not limited here, so a caller that needs a bound has to apply it to the text
  // beforehand; nesting is still held to kJsonMaxDepth.
  auto value = read_json_value(text, JsonLimits{std::numeric_limits<std::size_t>::max(), kJsonMaxDepth});
  if (!value) return std::unexpected(std::move(value.error()));
  Record record;
  if (RecordRead error = read_value(*value, name, record)) return std::unexpected(std::move(*error));
  // The cut comes last because it needs the token numbers stored by read_value, and the same
  // `text` that was parsed. The kept piece is copied into a string, so the record does not depend
  // on `text` after the return.
  if constexpr (std::is_same_v<Record, Manifest>) {
    cut_raw(text, record);
  } else {
    cut_raw(text, record.manifest);
  }
  return record;
}

using Check = std::expected<void, ProtocolError>;
Check manifest_refusal(ProtocolError error) { return std::unexpected(std::move(error)); }

Check check_label(const std::string& label, std::size_t limit = kMaxManifestLabel) {
  // With the default limit a label of 40 scalars passes and one of 41 is refused. Emptiness is
  // tested first and has an error of its own.
  if (label.empty()) return manifest_refusal(ProtocolError::empty_label());
  if (scalar_count(label) > limit) return manifest_refusal(ProtocolError::label_too_long(label, limit));
  return {};
}

Check check_definition(const std::optional<std::string>& definition) {
  // An absent definition passes, and so does an empty one; only the upper limit is checked.
  if (!definition) return {};
  const std::size_t chars = scalar_count(*definition);
  if (chars > kMaxDefinition) return manifest_refusal(ProtocolError::definition_too_long(chars));
  return {};
}

Check check_buttons(const std::vector<Button>& buttons) {
  if (buttons.empty()) return manifest_refusal(ProtocolError::empty_buttons());
  for (const Button& button : buttons) {
    if (auto ok = check_label(button.label); !ok) return ok;
    if (auto ok = check_definition(button.definition); !ok) return ok;
  }
  return {};
}

Check check_activity_options(const std::optional<std::vector<ActivityOption>>& options) {
  // An absent list and an empty one both pass, and write_options keeps them apart. An empty id is
  // reported with the same error as an empty label.
  if (!options) return {};
  if (options->size() > kMaxActivityOptions) return manifest_refusal(ProtocolError::activity_options_count(options->size()));
  for (const ActivityOption& option : *options) {
    if (option.id.empty()) return manifest_refusal(ProtocolError::empty_label());
    if (auto ok = check_label(option.label); !ok) return ok;
    if (auto ok = check_label(option.abbr, kMaxAbbr); !ok) return ok;
  }
  return {};
}

bool is_colour(std::string_view color) {
  // The size test comes first so that color[0] is not read from an empty string. The search starts
  // at 1 to skip the "#": "#1a2B3c" passes, while "#FFF" fails on its size of 4.
  return color.size() == 7 && color[0] == '#' &&
         color.find_first_not_of("0123456789ABCDEFabcdef", 1) == std::string_view::npos;
}

Check check_body(const manifest::Interval& b) {
  // At least one whole interval must fit: 10 s in a total of 10 s passes, 10 s in a total of 5 s
  // is refused. Without a total only the zero test applies, and the error then gives the total as
  // 0.
  if (b.interval_s == 0 || (b.total_duration_s && *b.total_duration_s < b.interval_s)) {
    return manifest_refusal(ProtocolError::degenerate_timing(b.interval_s, b.total_duration_s.value_or(0)));
  }
  if (auto ok = check_buttons(b.buttons); !ok) return ok;
  return check_activity_options(b.activity_options);
}

Check check_body(const manifest::Abc& b) {
  // Accepted counts are 1 to 5 behaviors, 1 to 12 antecedent tags and 1 to 16 consequence tags.
  // The lists are checked in this order and the first fault is returned, so later ones stay
  // unreported.
  if (b.behaviors.empty() || b.behaviors.size() > 5) return manifest_refusal(ProtocolError::behavior_count(b.behaviors.size()));
  for (const Behavior& behavior : b.behaviors) {
    if (auto ok = check_label(behavior.label); !ok) return ok;
    if (!is_colour(behavior.color)) return manifest_refusal(ProtocolError::bad_color(behavior.color));
    if (auto ok = check_definition(behavior.definition); !ok) return ok;
  }
  if (b.antecedent_tags.empty() || b.antecedent_tags.size() > 12) {
    return manifest_refusal(ProtocolError::tag_count_out_of_range("antecedent", b.antecedent_tags.size()));
  }
  for (const AbcAntecedentTag& tag : b.antecedent_tags) {
    if (auto ok = check_label(tag.label); !ok) return ok;
  }
  if (b.consequence_tags.empty() || b.consequence_tags.size() > 16) {
    return manifest_refusal(ProtocolError::tag_count_out_of_range("consequence", b.consequence_tags.size()));
  }
  for (const AbcConsequenceTag& tag : b.consequence_tags) {
    if (auto ok = check_label(tag.label); !ok) return ok;
  }
  return check_activity_options(b.activity_options);
}

Check check_body(const manifest::NarrativeVoice& b) { return check_activity_options(b.activity_options); }

Check check_body(const manifest::Timed& b) {
  if (auto ok = check_buttons(b.buttons); !ok) return ok;
  return check_activity_options(b.activity_options);
}

const std::string& session_token_of(const ManifestBody& body) {
  // The return type is written out because a plain lambda would return a copy, leaving the outer
  // reference dangling. The reference lasts only as long as `body` holds the same alternative.
  return std::visit([](const auto& b) -> const std::string& { return b.session_token; }, body);
}

// Writing.
void write_options(CompactWriter& out, const std::optional<std::vector<ActivityOption>>& options) {
  // An absent list writes no key at all, whereas an empty one is written as [].
  if (!options) return;
  out.key("activity_options").begin_array();
  for (const ActivityOption& o : *options) {
    out.begin_object().key("id").string(o.id).key("label").string(o.label).key("abbr").string(o.abbr).end_object();
  }
  out.end_array();
}

void write_buttons(CompactWriter& out, const std::vector<Button>& buttons) {
  out.key("buttons").begin_array();
  for (const Button& b : buttons) {
    out.begin_object().key("id").unsigned_integer(b.id).key("label").string(b.label);
    if (b.definition) out.key("definition").string(*b.definition);
    out.end_object();
  }
  out.end_array();
}

void write_body(CompactWriter& out, const manifest::Interval& b) {
  out.key("session_token").string(b.session_token).key("method").string(enum_name(b.method));
  write_buttons(out, b.buttons);
  // The optional fields are written with their value when present, so an explicit false remains
  // distinct from absence. voice_notes is written only when set, which its kDefaulted row in
  // fields_of lets the reader accept, and allow_flag is written in either state.
  if (b.total_duration_s) out.key("total_duration_s").unsigned_integer(*b.total_duration_s);
  out.key("interval_s").unsigned_integer(b.interval_s);
  if (b.prompt_each_interval) out.key("prompt_each_interval").boolean(*b.prompt_each_interval);
  out.key("allow_flag").boolean(b.allow_flag);
  if (b.voice_notes) out.key("voice_notes").boolean(true);
  if (b.peer_every_n) out.key("peer_every_n").unsigned_integer(*b.peer_every_n);
  if (b.peer_simultaneous) out.key("peer_simultaneous").boolean(*b.peer_simultaneous);
  write_options(out, b.activity_options);
}

void write_body(CompactWriter& out, const manifest::Abc& b) {
  out.key("session_token").string(b.session_token).key("behaviors").begin_array();
  for (const Behavior& behavior : b.behaviors) {
    out.begin_object().key("id").unsigned_integer(behavior.id).key("label").string(behavior.label);
    out.key("color").string(behavior.color);
    if (behavior.definition) out.key("definition").string(*behavior.definition);
    out.end_object();
  }
  out.end_array().key("antecedent_tags").begin_array();
  for (const AbcAntecedentTag& tag : b.antecedent_tags) {
    out.begin_object().key("id").unsigned_integer(tag.id).key("label").string(tag.label);
    if (tag.exclusive) out.key("exclusive").boolean(true);
    out.end_object();
  }
  out.end_array().key("consequence_tags").begin_array();
  for (const AbcConsequenceTag& tag : b.consequence_tags) {
    out.begin_object().key("id").unsigned_integer(tag.id).key("label").string(tag.label);
    // The category goes out as a plain name even if it was read from the {"name": null} form; a
    // missing one leaves out the key instead of writing null.
    if (tag.category) out.key("category").string(enum_name(*tag.category));
    if (tag.exclusive) out.key("exclusive").boolean(true);
    out.end_object();
  }
  out.end_array().key("allow_flag").boolean(b.allow_flag);
  if (b.voice_notes) out.key("voice_notes").boolean(true);
  write_options(out, b.activity_options);
  // The piece is inserted as it stands, without escaping or reformatting, so `text` must already
  // hold one complete JSON value. cut_raw provides that for manifests read from text; code that
  // builds a manifest itself has to do the same.
  if (b.refinement) out.key("refinement").raw(b.refinement->text);
}

void write_body(CompactWriter& out, const manifest::NarrativeVoice& b) {
  out.key("session_token").string(b.session_token);
  // The flag is left out when false, in line with its kDefaulted row in this kind's fields_of.
  if (b.allow_flag) out.key("allow_flag").boolean(true);
  write_options(out, b.activity_options);
}

void write_body(CompactWriter& out, const manifest::Timed& b) {
  out.key("session_token").string(b.session_token).key("method").string(enum_name(b.method));
  write_buttons(out, b.buttons);
  out.key("allow_flag").boolean(b.allow_flag);
  if (b.voice_notes) out.key("voice_notes").boolean(true);
  write_options(out, b.activity_options);
}

void remove_all(std::string& text, std::string_view piece) {
  // The search resumes where the piece was cut out, so a copy that moved up to that position is
  // found too. The piece must not be empty, or the loop would not end.
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) text.erase(at, piece.size());
}

}  // namespace

// This checks form only: field types, required fields and the kind. Limits on lengths, counts and
// timing are left to validate_manifest, which the caller has to run separately.
std::expected<Manifest, std::string> read_manifest_text(std::string_view json_text) {
  return read_text_as<Manifest>(json_text, "manifest");
}

// The value is turned into text first because the refinement is cut out of text by token position.
// Its bytes are therefore those that write_json produces.
std::expected<Manifest, std::string> read_manifest(const Json& value) { return read_manifest_text(write_json(value)); }

std::expected<void, ProtocolError> validate_manifest(const Manifest& manifest) {
  // The version is tested before anything else, so a manifest of another version is reported as
  // such and not by some limit it also breaks. Only the first fault is returned.
  if (manifest.v != 2) return manifest_refusal(ProtocolError::unsupported_version(manifest.v));
  // Every kind: a session with an empty token could record nothing, as each phone command that
  // carries one is refused.
  if (session_token_of(manifest.body).empty()) return manifest_refusal(ProtocolError::empty_session_token());
  return std::visit([](const auto& body) { return check_body(body); }, manifest.body);
}

std::expected<CheckoutPacket, ProtocolError> read_checkout_packet(const CheckoutMessage& message) {
  // Only an offer carries a packet. Other messages and undecodable base64 both give
  // packet_raw_invalid, while a fault in the decoded JSON gives the json error.
  const auto* offer = std::get_if<message::Offer>(&message.body);
  if (offer == nullptr) return std::unexpected(ProtocolError::packet_raw_invalid("not an offer"));
  auto bytes = base64::decode(offer->packet_raw);
  if (!bytes) return std::unexpected(ProtocolError::packet_raw_invalid(bytes.error().text()));
  // The view borrows from `bytes`, which has to live until read_text_as returns. The packet that
  // comes back is read but not yet checked; check_checkout_packet does that.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto packet = read_text_as<CheckoutPacket>(text, "packet");
  if (!packet) return std::unexpected(ProtocolError::json(std::move(packet.error())));
  return std::move(*packet);
}

std::expected<void, ProtocolError> check_checkout_packet(const CheckoutPacket& packet) {
  if (packet.token.empty()) return manifest_refusal(ProtocolError::empty_session_token());
  if (auto ok = check_label(packet.label); !ok) return ok;
  // The packet's token repeats the session token in the manifest, and the two must be identical.
  // This runs before validate_manifest, so a packet with both a differing token and an unsupported
  // version reports the mismatch.
  if (packet.token != session_token_of(packet.manifest.body)) return manifest_refusal(ProtocolError::packet_token_mismatch());
  return validate_manifest(packet.manifest);
}

std::string write_manifest(const Manifest& manifest) {
  CompactWriter out(512);
  out.begin_object().key("v").unsigned_integer(manifest.v);
  if (manifest.desktop_name) out.key("desktop_name").string(*manifest.desktop_name);
  // Only the secondary role is written; a primary or absent role leaves the key out, and an empty
  // capability list is left out in the same way.
  if (manifest.observer_role == ObserverRole::Secondary) out.key("observer_role").string("secondary");
  if (!manifest.capabilities.empty()) {
    out.key("capabilities").begin_array();
    for (const std::string& capability : manifest.capabilities) out.string(capability);
    out.end_array();
  }
  std::visit([&](const auto& body) {
    // This is the same constant that read_manifest_kind compares with, so the written kind selects
    // the same alternative when read back. The body's fields follow in the same object, not in a
    // nested one.
    out.key("kind").string(body.name);
    write_body(out, body);
  }, manifest.body);
  out.end_object();
  return out.take();
}

bool peer_capability_refusal(const ManifestBody& body, const std::vector<std::string>& phone_capabilities) {
  const auto* interval = std::get_if<manifest::Interval>(&body);
  // True means the manifest must be refused for this phone. That takes an interval body with
  // peer_simultaneous present and true, and a phone that does not list "frequency_peer"; an empty
  // capability list therefore refuses it as well.
  if (interval == nullptr || !interval->peer_simultaneous.value_or(false)) return false;
  return std::find(phone_capabilities.begin(), phone_capabilities.end(), "frequency_peer") == phone_capabilities.end();
}

std::string apply_observer_role(std::string text, std::optional<std::string_view> force_secondary) {
  // Only the exact text "1" switches the override on. An empty optional compares unequal to it, so
  // absence and values such as "true" return the text unchanged.
  if (force_secondary != "1") return text;
  // Existing roles are removed first, so that the key does not appear twice. The forms with a
  // trailing comma cover a member that has another after it, those with a leading comma a member
  // at the end. The match is on compact text, so a role written with white space around the colon
  // would not be found.
  for (const std::string_view piece : {R"("observer_role":"primary",)", R"("observer_role":"secondary",)",
                                       R"(,"observer_role":"primary")", R"(,"observer_role":"secondary")"}) {
    remove_all(text, piece);
  }
  if (const auto brace = text.find('{'); brace != std::string::npos) {
    // The role becomes the first member: {"v":2,"observer_role":"primary","kind":"abc"} is first
    // cut to {"v":2,"kind":"abc"} and then becomes
    // {"observer_role":"secondary","v":2,"kind":"abc"}. The inserted comma relies on at least one
    // other member following. Text without a brace is returned without an insertion.
    text.replace(brace, 1, R"({"observer_role":"secondary",)");
  }
  return text;
}

}  // namespace palisor::companion

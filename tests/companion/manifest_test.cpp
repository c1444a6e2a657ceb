/*
 * Checks the session manifest from its JSON text to its use: reading, validating, writing in
 * canonical form, forcing the observer role, unpacking from a checkout offer, and the capability
 * that simultaneous peers ask of the phone. Small builders produce manifest texts that differ from
 * a valid one in a single place, and helpers such as verdict and canonical turn each result into a
 * string, so that most tests are tables of input and expected text. Reading comes before
 * validation, so a text that fails to read shows the reader's error and its limits are not looked
 * at.
 */
#include "companion/protocol/manifest.hpp"

#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace palisor::companion {
namespace {

// Works on whole pieces, so a two-byte character such as é repeated 40 times gives 80 bytes but 40
// characters.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A JSON list of `count` copies of `item`.
std::string list_of(std::string_view item, std::size_t count) {
  // The comma goes in front of each item but the first, so a count of 0 gives "[]", which the
  // tests of the lower limits need.
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += (i == 0 ? "" : ",") + std::string(item);
  return out + "]";
}

// Valid items for list_of. The copies in a list share one id, so the lists built from them also
// show that validation accepts repeated ids.
constexpr std::string_view kOption = R"({"id":"o","label":"Outdoor","abbr":"OUT"})";
constexpr std::string_view kBehavior = R"({"id":1,"label":"Hit","color":"#aBcDeF"})";
constexpr std::string_view kTag = R"({"id":1,"label":"Demand"})";

// The smallest list of buttons that validation accepts.
constexpr std::string_view kButtons = R"([{"id":1,"label":"B"}])";

// The extra text goes in just before the closing brace, so it must start with a comma. Coming
// last, it can also repeat an earlier member, which is how the duplicate method row is made. There
// is no total duration unless extra adds one.
std::string interval_with(std::string_view buttons, std::string_view extra = "", std::string_view method = "FREQUENCY") {
  return R"({"v":2,"kind":"interval","session_token":"tok","method":")" + std::string(method) + R"(","buttons":)" +
         std::string(buttons) + R"(,"interval_s":30,"allow_flag":true)" + std::string(extra) + "}";
}
// Valid as it stands, with token "tok" and interval_s 30; the checkout and timing rows rely on
// both values.
std::string interval_line(std::string_view extra = "") { return interval_with(kButtons, extra); }

// Behaviors come as JSON text, so that a row can give a faulty one, while the tags are counts,
// since the rows vary just their number. Extra must start with a comma, as in interval_with.
std::string abc_with(std::string_view behaviors, std::size_t antecedents, std::size_t consequences,
                     std::string_view extra = "", std::string_view token = "tok") {
  return R"({"v":2,"kind":"abc","session_token":")" + std::string(token) + R"(","behaviors":)" + std::string(behaviors) +
         R"(,"antecedent_tags":)" + list_of(kTag, antecedents) + R"(,"consequence_tags":)" + list_of(kTag, consequences) +
         R"(,"allow_flag":false)" + std::string(extra) + "}";
}
// The counts alone decide the verdict: 1 to 5 behaviors, 1 to 12 antecedent tags and 1 to 16
// consequence tags are accepted.
std::string abc(std::size_t behaviors, std::size_t antecedents, std::size_t consequences, std::string_view extra = "") {
  return abc_with(list_of(kBehavior, behaviors), antecedents, consequences, extra);
}

// "ok", the ProtocolError's display text, or "read: " and the reader's error.
std::string verdict(std::string_view text) {
  // The "read: " prefix shows which stage refused the text, so a limit that moves from validation
  // into the reader breaks its row.
  auto manifest = read_manifest_text(text);
  if (!manifest) return "read: " + manifest.error();
  auto valid = validate_manifest(*manifest);
  return valid ? "ok" : valid.error().display();
}

// Skips validation on purpose of its tables: they are about spelling, and a text needs only to be
// readable to have a canonical form.
std::string canonical(std::string_view text) {
  auto manifest = read_manifest_text(text);
  return manifest ? write_manifest(*manifest) : "read: " + manifest.error();
}

TEST(ManifestTest, ReaderErrors) {
  // The reader refuses v 256 but reads v 1, which is left to validation. A kind may be a number
  // from 0 to 3, so 4 is out of range. The allowed methods depend on the kind: DURATION suits
  // timed, not interval. When DURATION repeats an interval's method, the duplicate is what gets
  // reported. Buttons may be arrays of up to three elements, but the manifest itself must be an
  // object.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"narrative_voice","session_token":"t"})", "read: missing field `v`"},
      {R"({"v":256,"kind":"narrative_voice","session_token":"t"})", "read: invalid value for `v`"},
      {R"({"v":2,"session_token":"t"})", "read: missing field `kind`"},
      {R"({"v":2,"kind":"free","session_token":"t"})",
       "read: invalid value for `kind`, expected one of `interval`, `abc`, `narrative_voice`, `timed`"},
      {R"({"v":2,"kind":4,"session_token":"t"})",
       "read: invalid value for `kind`, expected one of `interval`, `abc`, `narrative_voice`, `timed`"},
      {R"({"v":2,"kind":"abc","kind":"abc"})", "read: duplicate field `kind`"},
      {R"({"v":2,"v":2,"kind":"narrative_voice","session_token":"t"})", "read: duplicate field `v`"},
      {R"({"v":2,"kind":"narrative_voice","session_token":"t","session_token":"t"})", "read: duplicate field `session_token`"},
      {interval_line(R"(,"method":"DURATION")"), "read: duplicate field `method`"},
      {R"({"v":2,"kind":"interval","session_token":"t","method":"DURATION","buttons":[],"interval_s":1,"allow_flag":true})",
       "read: invalid value for `method`, expected one of `PARTIAL_INTERVAL`, `WHOLE_INTERVAL`, `MOMENTARY_TIME`, `FREQUENCY`"},
      {R"({"v":2,"kind":"timed","session_token":"t","method":"LATENCY","buttons":[{"id":1,"label":"B"}]})",
       "read: missing field `allow_flag`"},
      {interval_line(R"(,"voice_notes":null)"), "read: invalid type for `voice_notes`"},
      {interval_line(R"(,"observer_role":null)"), "read: invalid type for `observer_role`"},
      {interval_line(R"(,"observer_role":"observer")"), "read: invalid value for `observer_role`, expected one of `primary`, `secondary`"},
      {R"({"v":2,"kind":"interval","session_token":"t","method":"FREQUENCY","buttons":[[1]],"interval_s":1,"allow_flag":true})",
       "read: missing field `label`"},
      {R"({"v":2,"kind":"interval","session_token":"t","method":"FREQUENCY","buttons":[[1,"B",null,4]],"interval_s":1,"allow_flag":true})",
       "read: invalid length 4 for `buttons`, expected at most 3 elements"},
      {R"([2,"narrative_voice","t"])", "read: invalid type for `manifest`"},
  };
  // The input is added to the failure message, because several rows expect the same error text.
  for (const auto& [text, expected] : cases) EXPECT_EQ(verdict(text), expected) << text;
}

TEST(ManifestTest, ValidationAtItsLimits) {
  // Shows that the limit counts characters, not bytes: 40 of these take 80 bytes and pass, 41 take
  // 82 bytes and are refused.
  const std::string two_byte_40 = repeated("é", 40);
  const std::string two_byte_41 = repeated("é", 41);
  const std::string narrative = R"({"v":1,"kind":"narrative_voice","session_token":"t"})";
  // Rows with several faults fix the order of the checks: an empty token is reported before
  // interval_s 0, and that before an empty button list. A total duration equal to the interval of
  // 30 passes and 29 does not; an absent one is printed as 0. For activity options the count comes
  // first: eleven empty entries give the count error, not the empty label.
  const std::pair<std::string, std::string> cases[] = {
      {narrative, "unsupported protocol version: got 1, expected 2"},
      {interval_line(), "ok"},
      {interval_line(R"(,"total_duration_s":30)"), "ok"},
      {interval_line(R"(,"total_duration_s":29)"), "degenerate interval timing: interval_s=30, total_duration_s=29"},
      {R"({"v":2,"kind":"interval","session_token":"tok","method":"FREQUENCY","buttons":[],"interval_s":0,"allow_flag":true})",
       "degenerate interval timing: interval_s=0, total_duration_s=0"},
      {R"({"v":2,"kind":"interval","session_token":"tok","method":"FREQUENCY","buttons":[],"interval_s":1,"allow_flag":true})",
       "buttons array must not be empty"},
      {R"({"v":2,"kind":"interval","session_token":"","method":"FREQUENCY","buttons":[],"interval_s":0,"allow_flag":true})",
       "session_token must not be empty"},
      {R"({"v":2,"kind":"timed","session_token":"","method":"LATENCY","buttons":[],"allow_flag":true})",
       "session_token must not be empty"},
      {R"({"v":2,"kind":"timed","session_token":"t","method":"LATENCY","buttons":[{"id":1,"label":")" + two_byte_40 + R"("}],"allow_flag":true})",
       "ok"},
      {R"({"v":2,"kind":"timed","session_token":"t","method":"LATENCY","buttons":[{"id":1,"label":")" + two_byte_41 + R"("}],"allow_flag":true})",
       "label \"" + two_byte_41 + "\" exceeds 40 characters"},
      {R"({"v":2,"kind":"timed","session_token":"t","method":"LATENCY","buttons":[{"id":1,"label":""}],"allow_flag":true})",
       "button label must not be empty"},
      {interval_with(R"([{"id":1,"label":"B","definition":")" + repeated("é", 1000) + R"("}])"), "ok"},
      {interval_with(R"([{"id":1,"label":"B","definition":")" + repeated("é", 1001) + R"("}])"), "definition is 1001 chars, max 1000"},
      {abc_with(R"([{"id":1,"label":"H","color":"#000000","definition":")" + repeated("x", 1001) + R"("}])", 1, 1),
       "definition is 1001 chars, max 1000"},
      {abc(0, 1, 1), "ABC manifest must have 1..=5 behaviors, got 0"},
      {abc(5, 12, 16), "ok"},
      {abc(6, 1, 1), "ABC manifest must have 1..=5 behaviors, got 6"},
      {abc(1, 13, 1), "ABC antecedent tag count out of range (got 13)"},
      {abc(1, 0, 1), "ABC antecedent tag count out of range (got 0)"},
      {abc(1, 1, 17), "ABC consequence tag count out of range (got 17)"},
      {abc_with(list_of(kBehavior, 1), 1, 1, "", ""), "session_token must not be empty"},
      {abc(1, 1, 1, ",\"activity_options\":" + list_of(kOption, 10)), "ok"},
      {abc(1, 1, 1, ",\"activity_options\":" + list_of(R"({"id":"","label":"","abbr":""})", 11)),
       "activity_options count out of range (max 10, got 11)"},
      {interval_line(R"(,"activity_options":[{"id":"","label":"L","abbr":"A"}])"), "button label must not be empty"},
      {interval_line(R"(,"activity_options":[{"id":"o","label":"L","abbr":"ABCDEFGH"}])"), "ok"},
      {interval_line(R"(,"activity_options":[{"id":"o","label":"L","abbr":"ABCDEFGHI"}])"), "label \"ABCDEFGHI\" exceeds 8 characters"},
      {interval_line(R"(,"activity_options":null)"), "ok"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(verdict(text), expected) << text;

  // Needs "#" and six hex digits in either case. "abcdef1" has the right length but no "#",
  // "#abcdeg" has a letter past f, and the rows of six and eight characters stand on either side
  // of the length of 7.
  for (const auto& [color, ok] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"#aBcDeF", true}, {"#09afAF", true}, {"#abcde", false}, {"abcdef1", false}, {"#abcdeg", false}, {"#abcdef0", false}}) {
    // Behavior built by hand so that the colour is its one possible fault; one tag of each sort
    // keeps the rest valid.
    const std::string behavior = R"({"id":1,"label":"Hit","color":")" + std::string(color) + "\"}";
    EXPECT_EQ(verdict(abc_with("[" + behavior + "]", 1, 1)), ok ? "ok" : "color \"" + std::string(color) + "\" is not a 7-char hex string (#RRGGBB)") << color;
  }
}

TEST(ManifestTest, CanonicalTextLeavesOutWhatIsAbsentOrDefault) {
  // The same body by name and by index.
  std::string by_index = abc(1, 1, 1);
  // The first "abc" in the text, quotes included, is the value of kind, and those 5 characters
  // become the number 1. Kinds are numbered from 0 in the order interval, abc, narrative_voice,
  // timed.
  by_index.replace(by_index.find(R"("abc")"), 5, "1");
  EXPECT_EQ(canonical(by_index), canonical(abc(1, 1, 1)));
  // Members come out in a fixed order whatever the input's order, and unknown ones are dropped.
  // Which values are left out differs by member: the primary role, empty capabilities, a false
  // voice_notes and a false exclusive vanish, while a false peer_simultaneous, a false
  // prompt_each_interval and an empty activity_options stay. Enum values may be written as a name,
  // an index or an object with a null member, and MOMENTARY_TIME_SAMPLING is read as
  // MOMENTARY_TIME.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"narrative_voice","session_token":"t","observer_role":"primary","capabilities":[],"v":2,"extra":{"x":1}})",
       R"({"v":2,"kind":"narrative_voice","session_token":"t"})"},
      {R"({"v":2,"kind":2,"session_token":"t","observer_role":{"secondary":null},"desktop_name":"Desk","capabilities":["a"],"allow_flag":true,"activity_options":[["o","L","A"]]})",
       R"({"v":2,"desktop_name":"Desk","observer_role":"secondary","capabilities":["a"],"kind":"narrative_voice","session_token":"t","allow_flag":true,"activity_options":[{"id":"o","label":"L","abbr":"A"}]})"},
      {interval_with(kButtons, R"(,"voice_notes":false,"peer_simultaneous":null)", "MOMENTARY_TIME_SAMPLING"),
       R"({"v":2,"kind":"interval","session_token":"tok","method":"MOMENTARY_TIME","buttons":[{"id":1,"label":"B"}],"interval_s":30,"allow_flag":true})"},
      {R"({"v":2,"kind":"interval","activity_options":[],"peer_simultaneous":false,"peer_every_n":3,"voice_notes":true,"allow_flag":false,"prompt_each_interval":false,"interval_s":5,"total_duration_s":60,"buttons":[[7,"B","def"]],"method":{"WHOLE_INTERVAL":null},"session_token":"tok"})",
       R"({"v":2,"kind":"interval","session_token":"tok","method":"WHOLE_INTERVAL","buttons":[{"id":7,"label":"B","definition":"def"}],"total_duration_s":60,"interval_s":5,"prompt_each_interval":false,"allow_flag":false,"voice_notes":true,"peer_every_n":3,"peer_simultaneous":false,"activity_options":[]})"},
      {R"({"v":2,"kind":"timed","session_token":"t","method":"DURATION","buttons":[{"id":1,"label":"B"}],"allow_flag":true,"voice_notes":false})",
       R"({"v":2,"kind":"timed","session_token":"t","method":"DURATION","buttons":[{"id":1,"label":"B"}],"allow_flag":true})"},
      // Tags with their defaults and category; "refinement" kept as it was written, null as none.
      {R"({"v":2,"kind":"abc","session_token":"t","behaviors":[[1,"H","#000000"]],"antecedent_tags":[[2,"A",true],{"id":3,"label":"B","exclusive":false}],"consequence_tags":[[4,"C",{"escape":null},true],{"id":5,"label":"D","category":"obtain"}],"allow_flag":false,"refinement":{ "x" : [1, 2.50, "\u00e9"] } })",
       R"({"v":2,"kind":"abc","session_token":"t","behaviors":[{"id":1,"label":"H","color":"#000000"}],"antecedent_tags":[{"id":2,"label":"A","exclusive":true},{"id":3,"label":"B"}],"consequence_tags":[{"id":4,"label":"C","category":"escape","exclusive":true},{"id":5,"label":"D","category":"obtain"}],"allow_flag":false,"refinement":{ "x" : [1, 2.50, "\u00e9"] }})"},
      {abc(1, 1, 1, R"(,"refinement":null)"), canonical(abc(1, 1, 1))},
      {abc(1, 1, 1, R"(,"refinement":"last")"), canonical(abc(1, 1, 1)).insert(canonical(abc(1, 1, 1)).size() - 1, R"(,"refinement":"last")")},
  };
  // An exact comparison of the whole text, so a change in member order or spacing fails here too.
  for (const auto& [text, expected] : cases) EXPECT_EQ(canonical(text), expected) << text;

  // The value form reads the value's text; its repeated members are gone already.
  auto from_value = read_manifest(Json::parse(abc(1, 1, 1, R"(,"refinement":[1,{"a":null}])")));
  ASSERT_TRUE(from_value) << from_value.error();
  // A parsed value keeps no spacing, so the refinement in this check is written without any; the
  // spaced one in the table above survives because it is read from text.
  EXPECT_EQ(write_manifest(*from_value), canonical(abc(1, 1, 1, R"(,"refinement":[1,{"a":null}])")));
}

TEST(ManifestTest, LiveSessionTextCarriesTheDesktopCapabilitiesAndTheForcedRole) {
  auto manifest = read_manifest_text(interval_line(R"(,"observer_role":"primary","capabilities":["x"])"));
  ASSERT_TRUE(manifest);
  // Replaces the whole list, so the "x" from the input must not appear in the expected start. The
  // primary role is the default and is not written either.
  manifest->capabilities.assign(kDesktopCapabilities.begin(), kDesktopCapabilities.end());
  const std::string text = write_manifest(*manifest);
  EXPECT_TRUE(text.starts_with(
      R"({"v":2,"capabilities":["pldp_settle","abc_multi_behavior","ordered_state","remote_session_end","request_state"],"kind":"interval",)"))
      << text;
  // Neither "true" nor an absent setting forces the role; the text then comes back unchanged.
  EXPECT_EQ(apply_observer_role(text, "true"), text);
  EXPECT_EQ(apply_observer_role(text, std::nullopt), text);
  // The role is put in as the first member. substr(1) drops the text's opening brace, which the
  // expected prefix already supplies.
  EXPECT_EQ(apply_observer_role(text, "1"), R"({"observer_role":"secondary",)" + text.substr(1));

  manifest->observer_role = ObserverRole::Secondary;
  const std::string secondary = write_manifest(*manifest);
  // Makes sure that there is a role to take out; without it the next check would pass without
  // testing the removal.
  ASSERT_NE(secondary.find(R"("observer_role":"secondary",)"), std::string::npos);
  // The written role is removed and the forced one put in front, so the result equals the one made
  // from the text that had none and the member does not appear twice.
  EXPECT_EQ(apply_observer_role(secondary, "1"), R"({"observer_role":"secondary",)" + text.substr(1));
  // A primary role at the end is replaced as well, and the text need not be a whole manifest.
  EXPECT_EQ(apply_observer_role(R"({"a":1,"observer_role":"primary"})", "1"), R"({"observer_role":"secondary","a":1})");
}

// Packs the text as it is, so rows can carry broken or empty packets; the version is fixed at 2.
CheckoutMessage offer_of(std::string_view packet) { return CheckoutMessage{2, message::Offer{base64::encode(packet)}}; }

// Two stages again: first the packet must decode and read, then its contents are checked. Both
// give display text, so a row does not say which stage refused it.
std::string packet_verdict(const CheckoutMessage& offer) {
  auto packet = read_checkout_packet(offer);
  if (!packet) return packet.error().display();
  auto checked = check_checkout_packet(*packet);
  return checked ? "ok" : checked.error().display();
}

TEST(ManifestTest, CheckoutPacketsAreReadBackFromTheOfferAndChecked) {
  const std::string body = interval_line();
  // The packet's token has to equal the manifest's session_token, which interval_line sets to
  // "tok".
  const std::string good = R"({"token":"tok","label":"Maths","checked_out_at_ms":1700000000000,"manifest":)" + body + "}";
  auto packet = read_checkout_packet(offer_of(good));
  ASSERT_TRUE(packet);
  // The time does not fit in 32 bits, so it would come back changed if it were narrowed on the
  // way.
  EXPECT_EQ(packet->checked_out_at_ms, 1700000000000u);
  EXPECT_EQ(write_manifest(packet->manifest), canonical(body));

  // A packet may be an object or an array. Tokens are compared with their case, so TOK does not
  // match tok. A packet with both token and label empty is refused for its token. The manifest
  // inside goes through its own validation: a total of 1 against an interval of 30 is refused.
  // Base64 errors come before JSON errors: a length of 3 stops at the decoding, while the
  // four-character text decodes and fails as JSON.
  const std::pair<CheckoutMessage, std::string> cases[] = {
      {offer_of(good), "ok"},
      {offer_of(R"(["tok","Maths",0,)" + body + "]"), "ok"},
      {offer_of(R"({"token":"TOK","label":"Maths","checked_out_at_ms":0,"manifest":)" + body + "}"),
       "checkout packet token != manifest session_token"},
      {offer_of(R"({"token":"","label":"","checked_out_at_ms":0,"manifest":)" + body + "}"), "session_token must not be empty"},
      {offer_of(R"({"token":"tok","label":"","checked_out_at_ms":0,"manifest":)" + body + "}"), "button label must not be empty"},
      {offer_of(R"({"token":"tok","label":"Maths","checked_out_at_ms":0,"manifest":)" +
                interval_line(R"(,"total_duration_s":1)") + "}"),
       "degenerate interval timing: interval_s=30, total_duration_s=1"},
      {offer_of(R"({"token":"tok","label":"Maths","manifest":)" + body + "}"),
       "json error: missing field `checked_out_at_ms`"},
      {offer_of(""), "json error: message is empty"},
      {CheckoutMessage{2, message::Offer{"eyJ0"}}, "json error: syntax error while parsing object key - invalid string: missing closing quote at line 1, column 4"},
      {CheckoutMessage{2, message::Offer{"abc"}}, "checkout packet_raw invalid: length 3 is not a multiple of 4"},
      {CheckoutMessage{2, message::Revoke{"tok"}}, "checkout packet_raw invalid: not an offer"},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(packet_verdict(message), expected);
}

TEST(ManifestTest, OnlyAnIntervalWithSimultaneousPeersNeedsThePhonesCapability) {
  // The text must be readable, as the result is dereferenced unchecked.
  const auto body_of = [](const std::string& text) { return read_manifest_text(text)->body; };
  const ManifestBody peers = body_of(interval_line(R"(,"peer_simultaneous":true)"));
  // True means refused: an interval with simultaneous peers and a phone that names no
  // capabilities.
  EXPECT_TRUE(peer_capability_refusal(peers, {}));
  // The name must match exactly; another case or a trailing space does not count.
  EXPECT_TRUE(peer_capability_refusal(peers, {"Frequency_peer", "frequency_peer ", "request_state"}));
  // One match is enough, and it need not be the first in the list.
  EXPECT_FALSE(peer_capability_refusal(peers, {"x", "frequency_peer"}));
  EXPECT_FALSE(peer_capability_refusal(body_of(interval_line(R"(,"peer_simultaneous":false)")), {}));
  EXPECT_FALSE(peer_capability_refusal(body_of(interval_line()), {}));
  EXPECT_FALSE(peer_capability_refusal(body_of(abc(1, 1, 1)), {}));
  // The same member in a manifest of another kind asks nothing of the phone.
  EXPECT_FALSE(peer_capability_refusal(body_of(R"({"v":2,"kind":"narrative_voice","session_token":"t","peer_simultaneous":true})"), {}));
}

}  // namespace
}  // namespace palisor::companion

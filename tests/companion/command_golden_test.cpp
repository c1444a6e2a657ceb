// The phone messages end to end: input bytes -> the checked Command written back as the
// "companion:cmd" payload, or the exact display text of the ProtocolError.
#include "companion/protocol/command.hpp"
#include "companion/protocol/command_event.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace palisor::companion {
namespace {

// What parse_command makes of the bytes: the payload text, or "! " and the display text.
std::string outcome(std::string_view bytes) {
  auto command = parse_command(bytes);
  // A payload starts with "{", so the "! " prefix keeps errors and payloads apart in one string,
  // and a table can mix refused and accepted messages without a separate flag.
  if (!command) return "! " + command.error().display();
  return write_json(companion_cmd_payload(*command));
}

// The count is in pieces, not bytes: repeating "é" 40 times gives 40 characters but 80 bytes. Zero
// times gives an empty string. The count is unsigned, so a negative number passed in would wrap to
// a huge one.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The stamps of a session command, as sent and as written back.
const std::string S = R"("v":2,"seq":7,"ts_ms":1000,"session_token":"tok",)";
// Sixteen digits four times make the 64 lowercase characters a pairing id must have. The constants
// here are built at start-up in the order they are written, so each one must stay above the
// constants and tables that use it.
const std::string kHex64 = repeat("0123456789abcdef", 4);
// Valid Base64 for a 16-byte field: 24 characters are six groups of three bytes, less two for the
// "==", so 18 - 2 = 16.
const std::string kBytes16 = "AAECAwQFBgcICQoLDA0ODw==";
// Valid Base64 for a 32-byte field: 44 characters are eleven groups of three bytes, less one for
// the single "=", so 33 - 1 = 32.
const std::string kBytes32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// Stops short of "draft" because the payload writes that member last. An expected text can put
// optional texts or labels after this head and then close with the draft.
const std::string kAbcHead = R"("cmd":"abc_tag","entry_id":"e1","frozen_ts_ms":5,"behavior_id":1,"antecedent_tag_ids":[],"consequence_tag_ids":[])";
// Holds all the members abc_tag requires but no closing brace, so a case can append more members
// or just "}". Appending a second "draft" makes a duplicate, which one of the fault cases relies
// on.
const std::string kAbcBase = kAbcHead + R"(,"draft":false)";

// The two texts are compared exactly, so member order and spacing matter in the expected one. The
// input may order its members freely, as long as the outcome is the same.
struct Case {
  std::string input;
  std::string expected;  // the payload, or "! " and the display text
};

// Every kind by name, each with the members it carries; the same messages by position below.
const std::vector<Case> kKinds = {
    {R"({"v":2,"session_token":"tok","cmd":"request_state"})", R"({"v":2,"session_token":"tok","cmd":"request_state"})"},
    {"{" + S + R"("cmd":"mark","target":3})", "{" + S + R"("cmd":"mark","target":3})"},
    {"{" + S + R"("cmd":"mark","subject":"peer","value":"no","interval":2,"target":4294967295})",
     "{" + S + R"("cmd":"mark","target":4294967295,"interval":2,"value":"no","subject":"peer"})"},
    {"{" + S + R"("cmd":"mark_mts","interval":2,"value":{"yes":null}})", "{" + S + R"("cmd":"mark_mts","value":"yes","interval":2})"},
    {"{" + S + R"("cmd":"finish_mts","interval":0})", "{" + S + R"("cmd":"finish_mts","interval":0})"},
    {"{" + S + R"("cmd":"flag","target":"x"})", "{" + S + R"("cmd":"flag"})"},
    {"{" + S + R"("cmd":"note_ping"})", "{" + S + R"("cmd":"note_ping"})"},
    {"{" + S + R"("cmd":"pause","target":"x","cmd2":[1,{"a":null}]})", "{" + S + R"("cmd":"pause"})"},
    {"{" + S + R"("cmd":"resume"})", "{" + S + R"("cmd":"resume"})"},
    {"{" + S + R"("cmd":"end"})", "{" + S + R"("cmd":"end"})"},
    {"{" + S + R"("cmd":"undo"})", "{" + S + R"("cmd":"undo"})"},
    {R"({"v":2,"cmd":"hello","protocol_version":99,"nonce":")" + kBytes16 + R"(","pairing_id":")" + kHex64 + R"("})",
     R"({"v":2,"cmd":"hello","pairing_id":")" + kHex64 + R"(","nonce":")" + kBytes16 + R"(","protocol_version":99})"},
    {"{" + S + R"("cmd":"abc_tag","draft":true,"consequence_text":"c","behavior_text":"b","antecedent_text":"a\n\"q\"",)"
         R"("consequence_custom_labels":[],"antecedent_custom_labels":["é","²"],"consequence_tag_ids":[4],)"
         R"("antecedent_tag_ids":[],"behavior_ids":[1,2],"behavior_id":1,"frozen_ts_ms":18446744073709551615,"entry_id":"e1"})",
     "{" + S + R"("cmd":"abc_tag","entry_id":"e1","frozen_ts_ms":18446744073709551615,"behavior_id":1,"behavior_ids":[1,2],)"
         R"("antecedent_tag_ids":[],"consequence_tag_ids":[4],"antecedent_custom_labels":["é","²"],"consequence_custom_labels":[],)"
         R"("antecedent_text":"a\n\"q\"","behavior_text":"b","consequence_text":"c","draft":true})"},
    {"{" + S + kAbcBase + R"(,"behavior_ids":null})", "{" + S + kAbcBase + "}"},
    {R"({"v":2,"cmd":"voice_clip_start","clip_id":"c1","press_ts_ms":18446744073709551615})",
     R"({"v":2,"cmd":"voice_clip_start","clip_id":"c1","press_ts_ms":18446744073709551615})"},
    {R"({"v":2,"cmd":"voice_clip_sent","clip_id":"c1","byte_count":4294967295})",
     R"({"v":2,"cmd":"voice_clip_sent","clip_id":"c1","byte_count":4294967295})"},
    {"{" + S + R"("cmd":"timed_toggle","target":1})", "{" + S + R"("cmd":"timed_toggle","target":1})"},
    {"{" + S + R"("cmd":"latency_present"})", "{" + S + R"("cmd":"latency_present"})"},
    {"{" + S + R"("cmd":"latency_response","target":9})", "{" + S + R"("cmd":"latency_response","target":9})"},
    {"{" + S + R"("cmd":"latency_no_response"})", "{" + S + R"("cmd":"latency_no_response"})"},
    {"{" + S + R"("cmd":"activity_change","activity":"Reading","activity_text":""})",
     "{" + S + R"("cmd":"activity_change","activity":"Reading","activity_text":""})"},
    {R"({"v":2,"cmd":"checkout_ack","token":"k","outcome":"cap_full"})", R"({"v":2,"cmd":"checkout_ack","token":"k","outcome":"cap_full"})"},
    {R"({"v":2,"cmd":"checkout_ack","token":"k","outcome":3})", R"({"v":2,"cmd":"checkout_ack","token":"k","outcome":"invalid_packet"})"},
    {R"({"v":2,"cmd":"revoke_ack","outcome":{"not_found":{}},"token":"k"})", R"({"v":2,"cmd":"revoke_ack","token":"k","outcome":"not_found"})"},
    {R"({"v":2,"cmd":"bundle_available","token":"k","total_bytes":18446744073709551615,"manifest_size":0,"manifest_sha256":"xyz"})",
     R"({"v":2,"cmd":"bundle_available","token":"k","total_bytes":18446744073709551615,"manifest_size":0,"manifest_sha256":"xyz"})"},
    {R"({"v":2,"cmd":"bundle_error","code":"busy","member_id":"clips/1.aac","token":"k"})",
     R"({"v":2,"cmd":"bundle_error","token":"k","member_id":"clips/1.aac","code":"busy"})"},
    {R"({"v":2,"cmd":"pair_response","pub_key":")" + kBytes32 + R"("})", R"({"v":2,"cmd":"pair_response","pub_key":")" + kBytes32 + R"("})"},
    {R"({"v":2,"cmd":"pair_commit","mac":")" + kBytes16 + R"("})", R"({"v":2,"cmd":"pair_commit","mac":")" + kBytes16 + R"("})"},
    {R"({"v":2,"cmd":"pair_cancel","reason":"already_paired"})", R"({"v":2,"cmd":"pair_cancel","reason":"already_paired"})"},
    {R"({"v":2,"cmd":"hello_confirm","mac":")" + kBytes16 + R"("})", R"({"v":2,"cmd":"hello_confirm","mac":")" + kBytes16 + R"("})"},
    {R"({"v":2,"cmd":"reconcile","device_id":"d","app_version":"1.0"})", R"({"v":2,"cmd":"reconcile","device_id":"d","app_version":"1.0"})"},
    {R"({"v":2,"cmd":"reconcile","capabilities":["frequency_peer"],"deleted_tokens":[],"checkout_tokens":null,"app_version":"1.0","device_id":"d"})",
     R"({"v":2,"cmd":"reconcile","device_id":"d","app_version":"1.0","deleted_tokens":[],"capabilities":["frequency_peer"]})"},
};

// The payload has a fixed member order whatever the input's, so several inputs are shuffled on
// purpose. Unknown members are skipped, and an optional member given as null is left out:
// "behavior_ids":null vanishes. Choices may come as a name, a position or a one-member object, and
// are written back as the name: outcome 3 becomes "invalid_packet" and {"yes":null} becomes "yes".
// The largest 32-bit and 64-bit values must survive without rounding.
TEST(CommandGolden, EveryKindByNameReadsAndWritesBack) {
  for (const Case& c : kKinds) EXPECT_EQ(outcome(c.input), c.expected) << c.input;
}

TEST(CommandGolden, EveryKindByPositionReadsAsByName) {
  // The index in this list is the number a message may send instead of the name, so the order is
  // part of the protocol. The 28 names take positions 0 to 27, which is why the fault cases below
  // expect 28 to be out of range.
  const std::vector<std::string> names = {
      "request_state", "mark", "mark_mts", "finish_mts", "flag", "note_ping", "pause", "resume", "end", "undo",
      "hello", "abc_tag", "voice_clip_start", "voice_clip_sent", "timed_toggle", "latency_present",
      "latency_response", "latency_no_response", "activity_change", "checkout_ack", "revoke_ack",
      "bundle_available", "bundle_error", "pair_response", "pair_commit", "pair_cancel", "hello_confirm", "reconcile"};
  // Remembers which names were met in the table. Without it, a name that has no message in kKinds
  // would be passed over in silence and the test would still succeed.
  std::vector<bool> covered(names.size(), false);
  for (const Case& c : kKinds) {
    for (std::size_t position = 0; position < names.size(); ++position) {
      // The closing quote belongs to the search text. Without it "mark" would also be found in
      // "mark_mts", and "hello" in "hello_confirm", and the replacement would leave broken JSON
      // behind.
      const std::string by_name = "\"cmd\":\"" + names[position] + "\"";
      const std::size_t at = c.input.find(by_name);
      if (at == std::string::npos) continue;
      std::string by_position = c.input;
      // Only the kind is rewritten, for example "cmd":"mark" becomes "cmd":1. The expected payload
      // stays the same because the kind is written back by name however it was sent.
      by_position.replace(at, by_name.size(), "\"cmd\":" + std::to_string(position));
      EXPECT_EQ(outcome(by_position), c.expected) << by_position;
      covered[position] = true;
    }
  }
  for (std::size_t position = 0; position < names.size(); ++position) EXPECT_TRUE(covered[position]) << names[position];
}

// Reading faults: each is `Json` with the reader's text.
TEST(CommandGolden, ReadingFaultsNameWhatFailed) {
  // Ends after a comma, so each case supplies the remaining members and the closing brace. The
  // stamps are already in place, which leaves the body as the thing under test.
  const std::string mark = "{" + S + R"("cmd":"mark",)";
  // Two kinds of fault are kept apart. A whole number outside the field's range is an invalid
  // value, as 4294967296 is for a 32-bit target, while a number with a fraction or exponent is an
  // invalid type, even 3.0 or 3e0. A kind position is echoed as it was sent, even
  // 18446744073709551616, which no longer fits in 64 bits. Null means absent for an optional field
  // such as interval, but is an invalid type for a required one and for capabilities.
  const std::vector<Case> cases = {
      // The kind.
      {"{" + S + R"("cmd":28})", "! json error: cmd position 28 out of range"},
      {"{" + S + R"("cmd":-1})", "! json error: cmd position -1 out of range"},
      {"{" + S + R"("cmd":18446744073709551616})", "! json error: cmd position 18446744073709551616 out of range"},
      {"{" + S + R"("cmd":4.0})", "! json error: invalid type for `cmd`"},
      {"{" + S + R"("cmd":true})", "! json error: invalid type for `cmd`"},
      {"{" + S + R"("cmd":null})", "! json error: invalid type for `cmd`"},
      {"{" + S + R"("cmd":["flag"]})", "! json error: invalid type for `cmd`"},
      {"{" + S + R"("cmd":"Flag"})", "! json error: unknown cmd name"},
      {"{" + S + R"("target":1})", "! json error: missing field `cmd`"},
      {"{" + S + R"("cmd":"mark","target":1,"cmd":"mark"})", "! json error: cmd given twice"},
      {"{" + S + R"("cmd":"Mark","cmd":"mark"})", "! json error: unknown cmd name"},
      {"{" + S + R"("cmd":"mark","cmd":"Mark"})", "! json error: cmd given twice"},
      // Fields: type, range, repeats, then missing ones in declaration order.
      {mark + R"("target":-1})", "! json error: invalid value for `target`"},
      {mark + R"("target":4294967296})", "! json error: invalid value for `target`"},
      {mark + R"("target":3.0})", "! json error: invalid type for `target`"},
      {mark + R"("target":3e0})", "! json error: invalid type for `target`"},
      {mark + R"("target":"3"})", "! json error: invalid type for `target`"},
      {mark + R"("target":null})", "! json error: invalid type for `target`"},
      {mark + R"("interval":null})", "! json error: missing field `target`"},
      {mark + R"("target":3,"interval":null})", "{" + S + R"("cmd":"mark","target":3})"},
      {mark + R"("target":3,"interval":null,"interval":2})", "! json error: duplicate field `interval`"},
      {mark + R"("target":3,"value":"maybe"})", "! json error: invalid value for `value`"},
      {mark + R"("target":3,"value":2})", "! json error: invalid value for `value`"},
      {mark + R"("target":3,"value":1.0})", "! json error: invalid type for `value`"},
      {mark + R"("target":3,"value":{"yes":1}})", "! json error: invalid type for `value`"},
      {mark + R"("target":3,"value":{"yes":null,"no":null}})", "! json error: invalid value for `value`"},
      {mark + R"("target":3,"subject":{"peer":{}}})", "{" + S + R"("cmd":"mark","target":3,"subject":"peer"})"},
      {"{" + S + R"("cmd":"mark_mts","interval":2})", "! json error: missing field `value`"},
      {"{" + S + R"("cmd":"mark_mts","interval":2,"value":1})", "{" + S + R"("cmd":"mark_mts","value":"no","interval":2})"},
      {"{" + S + R"("cmd":"mark_mts","interval":"x"})", "! json error: invalid type for `interval`"},
      {"{" + S + R"("cmd":"timed_toggle","target":1,"target":2})", "! json error: duplicate field `target`"},
      {"{" + S + R"("cmd":"abc_tag","entry_id":"e","frozen_ts_ms":1,"behavior_id":1,"antecedent_tag_ids":[],"consequence_tag_ids":[]})",
       "! json error: missing field `draft`"},
      {"{" + S + kAbcBase + R"(,"draft":null})", "! json error: duplicate field `draft`"},
      {"{" + S + R"("cmd":"abc_tag","frozen_ts_ms":1,"behavior_id":1,"antecedent_tag_ids":[],"consequence_tag_ids":[],"draft":null})",
       "! json error: invalid type for `draft`"},
      {"{" + S + R"("cmd":"abc_tag","frozen_ts_ms":1,"behavior_id":1,"antecedent_tag_ids":[],"consequence_tag_ids":[]})",
       "! json error: missing field `entry_id`"},
      {"{" + S + R"("cmd":"abc_tag","entry_id":"e","frozen_ts_ms":1,"behavior_id":1,"antecedent_tag_ids":[1,-2],"consequence_tag_ids":[],"draft":true})",
       "! json error: invalid value for `antecedent_tag_ids`"},
      {"{" + S + R"("cmd":"abc_tag","entry_id":"e","frozen_ts_ms":1,"behavior_id":1,"antecedent_tag_ids":[1,"2"],"consequence_tag_ids":[],"draft":true})",
       "! json error: invalid type for `antecedent_tag_ids`"},
      {"{" + S + R"("cmd":"abc_tag","entry_id":"e","frozen_ts_ms":1,"behavior_id":1,"antecedent_tag_ids":{},"consequence_tag_ids":[],"draft":true})",
       "! json error: invalid type for `antecedent_tag_ids`"},
      {R"({"v":2,"cmd":"reconcile","device_id":"d","app_version":"1","capabilities":null})", "! json error: invalid type for `capabilities`"},
      {R"({"v":2,"cmd":"reconcile","device_id":"d","app_version":"1","capabilities":[]})", R"({"v":2,"cmd":"reconcile","device_id":"d","app_version":"1"})"},
      {R"({"v":2,"cmd":"bundle_error","member_id":"m","code":"busy"})", "! json error: missing field `token`"},
      {R"({"v":2,"cmd":"bundle_error","token":"k","member_id":"m","code":"gone"})", "! json error: invalid value for `code`"},
      {R"({"v":2,"cmd":"voice_clip_start","clip_id":"c","press_ts_ms":18446744073709551616})", "! json error: invalid value for `press_ts_ms`"},
      {R"({"v":2,"cmd":"voice_clip_start","clip_id":"c","press_ts_ms":-0})", "! json error: invalid value for `press_ts_ms`"},
      // The common members: read as they come, each at most once; "v" required.
      {R"({"cmd":"flag","seq":1})", "! json error: missing field `v`"},
      {R"({"cmd":"bogus"})", "! json error: missing field `v`"},
      {R"({"v":256,"cmd":"flag"})", "! json error: invalid value for `v`"},
      {R"({"v":"2","cmd":"flag"})", "! json error: invalid type for `v`"},
      {R"({"v":null,"cmd":"flag"})", "! json error: invalid type for `v`"},
      {R"({"v":2,"v":2,"cmd":"flag"})", "! json error: duplicate field `v`"},
      {"{" + S + R"("seq":8,"cmd":"flag"})", "! json error: duplicate field `seq`"},
      {R"({"v":2,"seq":null,"seq":1,"cmd":"flag"})", "! json error: duplicate field `seq`"},
      {R"({"v":2,"ts_ms":1.5,"cmd":"flag"})", "! json error: invalid type for `ts_ms`"},
      {R"({"v":2,"session_token":7,"cmd":"flag"})", "! json error: invalid type for `session_token`"},
      // A common member is judged where it stands, before a bad body and a later repeat.
      {R"({"v":2,"seq":"x","cmd":"bogus","v":2})", "! json error: invalid type for `seq`"},
      // The document.
      {"{" + S + R"("cmd":"flag"} x)", "! json error: trailing characters"},
      {"{" + S + R"("cmd":"flag"}{})", "! json error: trailing characters"},
      {"{" + S + "\"cmd\":\"flag\"} \t\r\n", "{" + S + R"("cmd":"flag"})"},
      {"[{" + S + R"("cmd":"flag"}])", "! json error: not a JSON object"},
      {R"("flag")", "! json error: not a JSON object"},
      {"", "! json error: message is empty"},
      {" \n\t", "! json error: message is empty"},
  };
  // When a message has several faults, the expected text fixes which one wins. A bad type or a
  // repeat is reported before a missing field, so abc_tag with a null draft and no entry_id names
  // draft. A null still counts as given, so "interval":null followed by "interval":2 is a
  // duplicate. For the kind, an unknown first name wins over a later repeat, but a valid first
  // name makes the second one a repeat, whatever it says. A missing "v" wins over an unknown kind.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << c.input;
}

// The checks after reading, in their order; the first failure is the result.
TEST(CommandGolden, ChecksRunInOrderAndStopAtTheFirstFailure) {
  // Each "é" takes two bytes in UTF-8, so this text is 400 bytes long yet exactly at the
  // 200-character limit. One more "é" makes 201 characters and must be refused.
  const std::string two_byte_200 = repeat("é", 200);
  // Sits exactly on the limit of eight labels and must be accepted. The list of nine below is the
  // smallest one refused.
  const std::string labels8 = R"(["a","b","c","d","e","f","g","h"])";
  const std::string labels9 = R"(["a","b","c","d","e","f","g","h","i"])";
  // Forty letters are allowed, but the case that puts a space in front makes 41 characters and is
  // refused. The length is therefore measured with surrounding white space, although a label made
  // of white space alone counts as empty.
  const std::string letters40 = repeat("a", 40);
  const std::string abc = "{" + S + kAbcBase + ",";
  // Many inputs break two rules at once, so the expected text shows which check runs first. With a
  // 201-character behavior_text and a bad consequence label, the text is reported. With nine
  // consequence labels and "!!!" among the antecedent ones, the antecedent list is reported,
  // because it is checked in full before the other. Within a list the labels are judged in order,
  // so "ok", "!!!", "   " fails on the second. Superscript and Roman numeral characters pass as
  // letters or digits.
  const std::vector<Case> cases = {
      // Version first, even before the stamps.
      {R"({"v":3,"cmd":"mark","target":1})", "! unsupported protocol version: got 3, expected 2"},
      {R"({"v":0,"cmd":"flag"})", "! unsupported protocol version: got 0, expected 2"},
      // Stamps of session commands, in the order seq, ts_ms, session_token, empty token.
      {R"({"v":2,"ts_ms":1,"session_token":"t","cmd":"mark","target":1})", "! scoring command missing required stamp field \"seq\""},
      {R"({"v":2,"seq":null,"ts_ms":1,"session_token":"t","cmd":"mark","target":1})", "! scoring command missing required stamp field \"seq\""},
      {R"({"v":2,"seq":1,"session_token":"t","cmd":"undo"})", "! scoring command missing required stamp field \"ts_ms\""},
      {R"({"v":2,"seq":1,"ts_ms":1,"cmd":"activity_change","activity":""})", "! scoring command missing required stamp field \"session_token\""},
      {R"({"v":2,"seq":1,"ts_ms":1,"session_token":"","cmd":"flag"})", "! session_token must not be empty"},
      {R"({"v":2,"seq":1,"ts_ms":1,"session_token":"","cmd":"activity_change","activity":""})", "! session_token must not be empty"},
      // request_state needs only the token; the other kinds no stamp at all.
      {R"({"v":2,"cmd":"request_state"})", "! scoring command missing required stamp field \"session_token\""},
      {R"({"v":2,"session_token":"","cmd":"request_state"})", "! session_token must not be empty"},
      {R"({"v":2,"session_token":"","cmd":"voice_clip_sent","clip_id":"c","byte_count":1})",
       R"({"v":2,"session_token":"","cmd":"voice_clip_sent","clip_id":"c","byte_count":1})"},
      // abc_tag: the three texts in order (characters, not bytes), then the two label lists.
      {abc + R"("behavior_text":")" + two_byte_200 + R"("})", "{" + S + kAbcHead + R"(,"behavior_text":")" + two_byte_200 + R"(","draft":false})"},
      {abc + R"("behavior_text":")" + two_byte_200 + R"(é"})", "! ABC behavior_text is 201 chars, max 200"},
      {abc + R"("consequence_text":")" + repeat("x", 201) + R"(","antecedent_text":")" + repeat("x", 300) + R"("})", "! ABC antecedent_text is 300 chars, max 200"},
      {abc + R"("consequence_custom_labels":["!!!"],"behavior_text":")" + repeat("x", 201) + R"("})", "! ABC behavior_text is 201 chars, max 200"},
      {abc + R"("antecedent_custom_labels":)" + labels9 + "}", "! antecedent_custom_labels carries 9 custom labels; max 8"},
      {abc + R"("consequence_custom_labels":)" + labels9 + R"(,"antecedent_custom_labels":["!!!"]})", "! label \"!!!\" has no letters or digits"},
      {abc + R"("consequence_custom_labels":)" + labels9 + "}", "! consequence_custom_labels carries 9 custom labels; max 8"},
      {abc + R"("antecedent_custom_labels":["   "]})", "! button label must not be empty"},
      {abc + "\"antecedent_custom_labels\":[\"\\u00a0\\u2003\\t\"]}", "! button label must not be empty"},
      {abc + R"("antecedent_custom_labels":[" )" + letters40 + R"("]})", "! label \" " + letters40 + "\" exceeds 40 characters"},
      {abc + R"("antecedent_custom_labels":["ok","!!!","   "]})", "! label \"!!!\" has no letters or digits"},
      {abc + R"("antecedent_custom_labels":["a\"\\b\u0001"," !"]})", "! label \" !\" has no letters or digits"},
      {abc + R"("antecedent_custom_labels":[")" + repeat("é", 40) + R"(","²","Ⅻ","x"],"consequence_custom_labels":)" + labels8 + "}",
       "{" + S + kAbcHead + R"(,"antecedent_custom_labels":[")" + repeat("é", 40) +
           R"(","²","Ⅻ","x"],"consequence_custom_labels":)" + labels8 + R"(,"draft":false})"},
      // activity_change: empty (no trimming), 40 and 41 characters, the free text likewise.
      {"{" + S + R"("cmd":"activity_change","activity":""})", "! button label must not be empty"},
      {"{" + S + R"("cmd":"activity_change","activity":"   "})", "{" + S + R"("cmd":"activity_change","activity":"   "})"},
      {"{" + S + R"("cmd":"activity_change","activity":")" + repeat("é", 40) + R"("})", "{" + S + R"("cmd":"activity_change","activity":")" + repeat("é", 40) + R"("})"},
      {"{" + S + R"("cmd":"activity_change","activity":")" + repeat("é", 41) + R"("})", "! label \"" + repeat("é", 41) + "\" exceeds 40 characters"},
      {"{" + S + R"("cmd":"activity_change","activity":"a","activity_text":")" + repeat("\\\"", 41) + R"("})", "! label \"" + repeat("\\\"", 41) + "\" exceeds 40 characters"},
      // hello: the pairing id, then the nonce.
      {R"({"v":2,"cmd":"hello","pairing_id":")" + kHex64.substr(0, 63) + R"(A","nonce":"!","protocol_version":2})",
       "! pairing field \"pairing_id\" invalid: must be 64 lowercase hex characters, got 64 chars"},
      {R"({"v":2,"cmd":"hello","pairing_id":"éé","nonce":"","protocol_version":2})",
       "! pairing field \"pairing_id\" invalid: must be 64 lowercase hex characters, got 2 chars"},
      {R"({"v":2,"cmd":"hello","pairing_id":")" + kHex64 + R"(","nonce":"AAAAAAAAAAAAAAAAAAAA","protocol_version":2})",
       "! pairing field \"nonce\" invalid: expected 16 bytes, got 15"},
      {R"({"v":2,"cmd":"hello","pairing_id":")" + kHex64 + R"(","nonce":"AAECAwQFBgcICQoLDA0ODw","protocol_version":2})",
       "! pairing field \"nonce\" invalid: length 22 is not a multiple of 4"},
      // The other Base64 fields: exact length, canonical padding, zero trailing bits.
      {R"({"v":2,"cmd":"pair_response","pub_key":")" + repeat("A", 44) + R"("})", "! pairing field \"pub_key\" invalid: expected 32 bytes, got 33"},
      {R"({"v":2,"cmd":"pair_response","pub_key":")" + kBytes16 + R"("})", "! pairing field \"pub_key\" invalid: expected 32 bytes, got 16"},
      {R"({"v":2,"cmd":"pair_commit","mac":"AAECAwQFBgcICQoLDA0ODx=="})", "! pairing field \"mac\" invalid: non-zero trailing bits at offset 21"},
      {R"({"v":2,"cmd":"hello_confirm","mac":"AAECAwQFBgcICQoLDA0OD*=="})", "! pairing field \"mac\" invalid: invalid symbol at offset 21"},
      {R"({"v":2,"cmd":"hello_confirm","mac":"AAECAwQFBgcICQoLDA0O=w=="})", "! pairing field \"mac\" invalid: invalid padding at offset 20"},
      // pair_cancel: the three words and nothing else.
      {R"({"v":2,"cmd":"pair_cancel","reason":"cancelled"})", R"({"v":2,"cmd":"pair_cancel","reason":"cancelled"})"},
      {R"({"v":2,"cmd":"pair_cancel","reason":"timeout"})", R"({"v":2,"cmd":"pair_cancel","reason":"timeout"})"},
      {R"({"v":2,"cmd":"pair_cancel","reason":"later"})", R"(! pairing cancel reason "later" must be "cancelled", "timeout", or "already_paired")"},
      {R"({"v":2,"cmd":"pair_cancel","reason":"Timeout\n"})", R"(! pairing cancel reason "Timeout\n" must be "cancelled", "timeout", or "already_paired")"},
  };
  // The Base64 cases follow from the lengths. Twenty characters without padding give 15 bytes and
  // 44 give 33, each one off the required size. Sixteen bytes are 128 bits, but 22 symbols carry
  // 132, so the last four bits must be zero: "w" has the value 48 and passes, "x" is 49 and leaves
  // a bit set at offset 21. Quoted text in an error is escaped again, so a reason ending in a line
  // break shows as \n.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << c.input;
}

// Bounds come before any other work; the message object is level 1.
TEST(CommandGolden, SizeAndDepthBounds) {
  // Ends inside an open text, so the padding can grow to any length without changing the command.
  // The "pad" member is unknown to flag and does not appear in the payload.
  const std::string head = "{" + S + R"("cmd":"flag","pad":")";
  // The 2 stands for the closing quote and brace, which makes the whole message exactly
  // kMaxCommandBytes long. The subtraction is unsigned, so the head must stay shorter than the
  // limit.
  const std::string fits = head + std::string(kMaxCommandBytes - head.size() - 2, 'x') + "\"}";
  // Ties the constant to the number that the error text below spells out. If the limit changes,
  // the test stops here instead of failing later with a less obvious mismatch.
  ASSERT_EQ(fits.size(), 65536u);
  EXPECT_EQ(outcome(fits), "{" + S + R"("cmd":"flag"})");
  // Takes off one less than above, so the message is 65537 bytes, the smallest size that must be
  // refused.
  const std::string over = head + std::string(kMaxCommandBytes - head.size() - 1, 'x') + "\"}";
  EXPECT_EQ(outcome(over), "! json error: message is longer than 65536 bytes");
  // Also refused when the excess is only white space after a valid object.
  EXPECT_EQ(outcome("{" + S + R"("cmd":"flag"})" + std::string(kMaxCommandBytes, ' ')),
            "! json error: message is longer than 65536 bytes");

  // Needs at least two levels: with one there would be no array, and "deep" would be left without
  // a value. For example, nested(3) puts [[]] inside the message object.
  auto nested = [&](int levels) {  // the object plus levels-1 arrays in a skipped member
    return "{" + S + R"("cmd":"flag","deep":)" + repeat("[", levels - 1) + repeat("]", levels - 1) + "}";
  };
  // Eight levels are the object plus seven arrays, the deepest message accepted. The ninth level
  // is refused even though it lies inside a member the command does not use, so skipped values
  // count towards the depth as well.
  EXPECT_EQ(outcome(nested(8)), "{" + S + R"("cmd":"flag"})");
  EXPECT_EQ(outcome(nested(9)), "! json error: message nests deeper than 8 levels");
  // Objects count just like arrays: eight nested objects inside the message object make nine
  // levels.
  EXPECT_EQ(outcome("{" + S + R"("cmd":"flag","deep":)" + repeat(R"({"a":)", 8) + "1" + repeat("}", 8) + "}"),
            "! json error: message nests deeper than 8 levels");
}

// The plaintext attempt on a sealed envelope: refused at its first byte.
TEST(CommandGolden, SealedEnvelopeIsRefusedAsNotJson) {
  // The size is well under the 65536-byte limit, so the length check cannot be what refuses the
  // envelope.
  std::string envelope(4096, '\0');
  envelope[0] = '\x02';
  // Fills the rest with a repeatable pattern. Because 131 is odd, 256 consecutive steps reach each
  // byte value once, so the filler includes zeros, quotes, braces and bytes that are not valid
  // UTF-8.
  for (std::size_t i = 1; i < envelope.size(); ++i) envelope[i] = static_cast<char>((i * 131) & 0xFF);
  auto command = parse_command(envelope);
  ASSERT_FALSE(command.has_value());
  EXPECT_EQ(command.error().kind, ProtocolErrorKind::Json);
  // The second byte is 131, which cannot begin a UTF-8 character, yet the text expected here is
  // about the missing object. The start of the message is thus judged before the encoding of what
  // follows.
  EXPECT_EQ(command.error().display(), "json error: not a JSON object");
}

// Text that is not well-formed UTF-8 is a reading fault, so nothing ill-formed is ever written back.
TEST(CommandGolden, IllFormedTextIsRefused) {
  // Leaves the activity text open so that the bad bytes land inside it. The loop then adds the
  // closing quote and brace, and the rest of the message is valid.
  const std::string head = "{" + S + R"("cmd":"activity_change","activity":")";
  // The raw bytes are, in order, one that never occurs in UTF-8, a lead byte without its
  // continuation, an overlong form, an encoded surrogate and a code point above U+10FFFF. The
  // escapes are a high surrogate alone, a low one alone, and a high one followed by an ordinary
  // character.
  for (const std::string& bad : {std::string("\xFF"), std::string("\xC3"), std::string("\xC0\xAF"), std::string("\xED\xA0\x80"),
                                 std::string("\xF4\x90\x80\x80"), std::string("\\ud800"), std::string("\\udc00x"),
                                 std::string("\\ud800\\u0041")}) {
    auto command = parse_command(head + bad + "\"}");
    ASSERT_FALSE(command.has_value()) << bad;
    EXPECT_EQ(command.error().kind, ProtocolErrorKind::Json) << bad;
    // Display text can end up in logs or messages, so the refused bytes must not come back inside
    // it.
    EXPECT_EQ(command.error().display().find(bad), std::string::npos) << "the text is echoed: " << command.error().display();
  }
  // The mark is reported by name instead of as a message that is not an object, even though a
  // valid object follows it.
  EXPECT_EQ(outcome("\xEF\xBB\xBF{" + S + R"("cmd":"flag"})"), "! json error: message starts with a byte order mark");
  // A surrogate pair is one well-formed character.
  EXPECT_EQ(outcome(head + R"(\ud83d\ude00"})"), "{" + S + "\"cmd\":\"activity_change\",\"activity\":\"\xF0\x9F\x98\x80\"}");
}

// Random damage to every golden message: parse_command never crashes, and whatever it accepts
// writes back to a payload that reads again to the same payload.
TEST(CommandGolden, MutatedMessagesGiveAnErrorOrACommandThatRoundTrips) {
  // Mostly characters that have a meaning in JSON, so an insertion tends to hit the grammar
  // instead of just altering a text. \x80 is a lone UTF-8 continuation byte. The space after it
  // must stay or be replaced by something other than a hex digit, which would be read as part of
  // the escape.
  constexpr std::string_view kInserted = "{}[]\",:0-e.\\\x80 ";
  // A fixed seed makes a failure repeatable, since the standard defines the exact sequence of
  // mt19937. All the messages share one generator, so adding a case in the middle of kKinds
  // changes the damage done to the ones after it.
  std::mt19937 random(51);
  // Counts messages that still parse, so that the test cannot pass when each damaged message is
  // refused and the round trip is never tried.
  std::size_t accepted = 0;
  for (const Case& c : kKinds) {
    for (int round = 0; round < 300; ++round) {
      std::string bytes = c.input;
      const int edits = 1 + static_cast<int>(random() % 3);
      // The emptiness check protects the remainder below from dividing by zero, since cutting the
      // text at offset 0 leaves nothing for a second or third edit.
      for (int e = 0; e < edits && !bytes.empty(); ++e) {
        const std::size_t at = random() % bytes.size();
        switch (random() % 4) {
          case 0: bytes[at] = static_cast<char>(random() & 0xFF); break;
          case 1: bytes.insert(at, 1, kInserted[random() % kInserted.size()]); break;
          case 2: bytes.erase(at, 1); break;
          // Cuts off the byte at this offset and all that follow, as a message broken off in
          // transit would be.
          default: bytes.resize(at); break;
        }
      }
      auto command = parse_command(bytes);
      if (!command) {
        EXPECT_FALSE(command.error().display().empty());
        continue;
      }
      ++accepted;
      // The damaged input itself is no use for comparison, since its members may be out of order,
      // unknown or null. The first payload is already in the fixed form, so reading and writing it
      // again must change nothing.
      const std::string payload = write_json(companion_cmd_payload(*command));
      auto again = parse_command(payload);
      // An ASSERT, because the next line dereferences the result. It ends the whole test, and the
      // printed payload is enough to reproduce the failure.
      ASSERT_TRUE(again.has_value()) << payload << " -> " << again.error().display();
      EXPECT_EQ(write_json(companion_cmd_payload(*again)), payload);
    }
  }
  EXPECT_GT(accepted, 0u);  // some damage (inside a text, say) leaves a valid message
}

}  // namespace
}  // namespace palisor::companion

// The command reader: what each form of line reads as, and the exact text of each refusal.
#include "wire/command.hpp"

#include <gtest/gtest.h>

#include <string>

namespace palisor::ble_helper::wire {
namespace {

// Pins down parse_helper_command as a mapping from one line of text to a HelperCommand or an error
// string. Two tables drive most of it: accepted lines are compared with the whole command, refused
// lines with the exact text, column included where there is one. Pairing payloads are checked as
// value trees and again through write_compact, which shows whether a number kept its kind. The
// last test approaches the nesting limit from both sides.
JsonValue str(std::string s) { return JsonValue{std::move(s)}; }

struct Accepted {
  const char* line;
  HelperCommand command;
};

TEST(CommandReader, ReadsEachFormAsItsCommand) {
  const Accepted cases[] = {
      {R"({"type":"open_session","payload_b64":"AAEC"})", OpenSession{"AAEC"}},
      {R"({"payload_b64":"AAEC","type":"open_session"})", OpenSession{"AAEC"}},
      {R"( { "type" : "update_state" , "payload_b64" : "" } )", UpdateState{""}},
      {R"({"type":"update_state_queued","payload_b64":"x","extra":[1,{"a":null}]})", UpdateStateQueued{"x"}},
      {R"({"type":"close_session","payload_b64":5})", CloseSession{}},
      {R"({"type":"send_checkout","payload_b64":"a\"\\\/\u00e9\ud83d\ude00"})", SendCheckout{"a\"\\/\xc3\xa9\xf0\x9f\x98\x80"}},
      {R"({"type":"revoke_checkout","payload_b64":"r"})", RevokeCheckout{"r"}},
      {R"({"type":"checkout_delete_ack","payload_b64":"d"})", CheckoutDeleteAck{"d"}},
      {R"({"type":"send_bundle","payload_b64":"b"})", SendBundle{"b"}},
      {R"({"type":"l2cap_mode","mode":"bundle"})", L2capMode{"bundle", std::nullopt, std::nullopt}},
      {R"({"type":"l2cap_mode","mode":"audio","token":null,"member_id":"m"})", L2capMode{"audio", std::nullopt, "m"}},
      {R"({"type":"set_pin","device_id":null})", SetPin{}},
      {R"({"type":"set_pin"})", SetPin{}},
      {R"({"type":"set_pin","device_id":"dev","name":"Phone"})", SetPin{"dev", "Phone"}},
      {R"({"type":"start_pairing"})", StartPairing{}},
      {R"({"type":"cancel_pairing"})", CancelPairing{}},
      {R"({"type":"list_paired"})", ListPaired{}},
      {R"({"type":"forget","device_id":"dev"})", Forget{"dev"}},
      {R"({"type":"shutdown","now":true})", Shutdown{}},
      {R"({"typ\u0065":"shutdown"})", Shutdown{}},
      {R"(["forget","dev"])", Forget{"dev"}},
      {R"(["shutdown"])", Shutdown{}},
      {R"(["set_pin",null,"Phone"])", SetPin{std::nullopt, "Phone"}},
      {R"(["l2cap_mode","chunk","t",null])", L2capMode{"chunk", "t", std::nullopt}},
      {"{\"type\":\"list_paired\"}\t\r\n ", ListPaired{}},
  };
  for (const auto& c : cases) {
    auto command = parse_helper_command(c.line);
    ASSERT_TRUE(command) << c.line << ": " << command.error();
    EXPECT_EQ(*command, c.command) << c.line;
  }
}

TEST(CommandReader, APairingPayloadIsAValueTreeInKeyOrderWithTheLastRepeatWinning) {
  auto command = parse_helper_command(
      R"({"type":"pair_msg","payload":{"z":[1,-2,1.5,18446744073709551615,-9223372036854775808,true],"b":"x","b":"y","a":{}}})");
  ASSERT_TRUE(command) << command.error();
  const auto& payload = std::get<PairMsg>(*command).payload;
  const auto& object = std::get<JsonObject>(payload.v);
  // The four members written leave three keys, because the second b replaces the first; a repeat
  // of a command's own field is refused as a duplicate instead.
  ASSERT_EQ(object.size(), 3u);
  EXPECT_EQ(object.at("b"), str("y"));
  const auto& list = std::get<JsonArray>(object.at("z").v);
  // The cast builds the variant with one chosen alternative, so these three lines check the kind
  // as well as the value: 1 is held unsigned, -2 signed and 1.5 as floating point.
  EXPECT_EQ(list[0].v, (decltype(list[0].v))(std::uint64_t{1}));
  EXPECT_EQ(list[1].v, (decltype(list[1].v))(std::int64_t{-2}));
  EXPECT_EQ(list[2].v, (decltype(list[2].v))(1.5));
  // Keys come out sorted, a before b before z, whatever their order in the line. The largest
  // unsigned and the smallest signed 64-bit integer come back digit for digit.
  EXPECT_EQ(write_compact(payload),
            R"({"a":{},"b":"y","z":[1,-2,1.5,18446744073709551615,-9223372036854775808,true]})");

  auto null_payload = parse_helper_command(R"({"type":"pair_msg","payload":null})");
  ASSERT_TRUE(null_payload);
  // A null payload is a value like the others, unlike a null payload_b64, which is refused because
  // that field needs a string.
  EXPECT_EQ(std::get<PairMsg>(*null_payload).payload, JsonValue{nullptr});
  // Integers beyond 64 bits, and floats that read as integers, stay floating point.
  auto big = parse_helper_command(R"(["pair_msg",[18446744073709551616,-9223372036854775809,1e2,1e-400]])");
  ASSERT_TRUE(big) << big.error();
  // The first number is one past the unsigned maximum and the second one below the signed minimum;
  // as a double the second rounds to -9223372036854775808. The .0 marks a float. 1e-400 underflows
  // to zero and is accepted, whereas 1e400 is refused as out of range.
  EXPECT_EQ(write_compact(std::get<PairMsg>(*big).payload), "[18446744073709551616.0,-9223372036854775808.0,100.0,0.0]");
  auto text = parse_helper_command(R"(["pair_msg","q\"\\\n\u0001\u007f"])");
  ASSERT_TRUE(text);
  // Quote, backslash, newline and U+0001 are escaped again on output; U+007F goes out as the raw
  // byte, since JSON demands no escape for it.
  EXPECT_EQ(write_compact(std::get<PairMsg>(*text).payload), "\"q\\\"\\\\\\n\\u0001\x7f\"");
}

// A null text stands for the unknown-variant message, which the loop puts together from kTags.
struct Refused {
  const char* line;
  const char* text;
};

const std::string kTags =
    "`open_session`, `update_state`, `update_state_queued`, `close_session`, `send_checkout`, `revoke_checkout`, "
    "`checkout_delete_ack`, `pair_msg`, `send_bundle`, `l2cap_mode`, `set_pin`, `start_pairing`, `cancel_pairing`, "
    "`list_paired`, `forget`, `shutdown`";

TEST(CommandReader, RefusesWithTheTextOfTheFirstFault) {
  // Columns count bytes from 1. An EOF fault reports the last byte: {"type" is 7 bytes long, hence
  // column 7. A repeated tag is reported at the end of its second key, column 25. A field fault
  // outranks trailing text, so {"type":"forget"} x names the missing device_id and not the x. A
  // repeated field outranks the wrong type of its second value.
  const Refused cases[] = {
      // Syntax, positioned at the byte where the reader stopped.
      {R"({"type")", "EOF while parsing an object at line 1 column 7"},
      {R"({"type":"shutdown")", "EOF while parsing an object at line 1 column 18"},
      {R"(["shutdown")", "EOF while parsing a list at line 1 column 11"},
      {R"({"type":"shut)", "EOF while parsing a string at line 1 column 13"},
      {R"({"type":)", "EOF while parsing a value at line 1 column 8"},
      {R"({"type" "x"})", "expected `:` at line 1 column 9"},
      {R"(["shutdown" 1])", "expected `,` or `]` at line 1 column 13"},
      {R"({"type":"shutdown" "a":1})", "expected `,` or `}` at line 1 column 20"},
      {R"({"a":tru})", "expected ident at line 1 column 9"},
      {R"({"a":nul)", "EOF while parsing a value at line 1 column 8"},
      {R"({"a":?})", "expected value at line 1 column 6"},
      {R"({"a":"\x"})", "invalid escape at line 1 column 8"},
      {R"({"a":"\u12G4"})", "invalid escape at line 1 column 11"},
      {R"({"a":-})", "invalid number at line 1 column 7"},
      {R"({"a":01})", "invalid number at line 1 column 7"},
      {R"({"a":1.})", "invalid number at line 1 column 8"},
      {R"({"a":1e400})", "number out of range at line 1 column 10"},
      {"{\"a\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"a":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 12"},
      {R"({"a":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 18"},
      {R"({"a":"\ud800x"})", "unexpected end of hex escape at line 1 column 13"},
      {R"({"type":"shutdown",})", "trailing comma at line 1 column 20"},
      {R"({"a":[1,]})", "trailing comma at line 1 column 9"},
      // The top level, the tag and its faults.
      {"null", "invalid type: null, expected internally tagged enum HelperCommand at line 1 column 4"},
      {R"("shutdown")", "invalid type: string, expected internally tagged enum HelperCommand at line 1 column 10"},
      {"-5", "invalid type: integer, expected internally tagged enum HelperCommand at line 1 column 2"},
      {"true", "invalid type: boolean, expected internally tagged enum HelperCommand at line 1 column 4"},
      {"{}", "missing field `type` at line 1 column 2"},
      {R"({"payload_b64":"x"})", "missing field `type` at line 1 column 19"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"type":"shutdown","type":"shutdown"})", "duplicate field `type` at line 1 column 25"},
      {R"({"type":5})", "invalid type: integer, expected variant identifier at line 1 column 9"},
      {R"({"type":2.5})", "invalid type: floating point, expected variant identifier at line 1 column 11"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":["shutdown"]})", "invalid type: sequence, expected variant identifier at line 1 column 9"},
      {R"([{"type":"shutdown"}])", "invalid type: map, expected variant identifier at line 1 column 2"},
      // The tag is checked where it stands, before the faults that follow it.
      {R"({"type":"Shutdown",)", nullptr},
      // The fields, in member order, then the missing ones in field order; no position.
      {R"({"type":"open_session"})", "missing field `payload_b64`"},
      {R"({"type":"open_session","payload_b64":null})", "invalid type: null, expected a string"},
      {R"({"type":"pair_msg"})", "missing field `payload`"},
      {R"({"type":"l2cap_mode","mode":5})", "invalid type: integer, expected a string"},
      {R"({"type":"l2cap_mode","token":"t"})", "missing field `mode`"},
      {R"({"type":"l2cap_mode","token":7,"mode":"audio"})", "invalid type: integer, expected a string"},
      {R"({"type":"set_pin","name":{"a":1}})", "invalid type: map, expected a string"},
      {R"({"type":"set_pin","device_id":[]})", "invalid type: sequence, expected a string"},
      {R"({"type":"forget"})", "missing field `device_id`"},
      {R"({"type":"forget","device_id":null})", "invalid type: null, expected a string"},
      {R"({"type":"forget","device_id":"a","device_id":"b"})", "duplicate field `device_id`"},
      {R"({"device_id":"a","device_id":5,"type":"forget"})", "duplicate field `device_id`"},
      {R"({"type":"send_bundle","payload_b64":"a\nb\"c"} x)", "trailing characters at line 1 column 48"},
      {R"({"type":"forget"} x)", "missing field `device_id`"},
      {R"(["forget"])", "invalid length 0, expected struct variant HelperCommand::Forget with 1 element"},
      {R"(["set_pin","d"])", "invalid length 1, expected struct variant HelperCommand::SetPin with 2 elements"},
      {R"(["forget","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["l2cap_mode","a",null,null,1])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["shutdown",5])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["l2cap_mode",5])", "invalid type: integer, expected a string"},
      {R"(["forget",null])", "invalid type: null, expected a string"},
      {R"({"type":"list_paired"}{"type":"list_paired"})", "trailing characters at line 1 column 23"},
  };
  for (const auto& c : cases) {
    auto command = parse_helper_command(c.line);
    ASSERT_FALSE(command) << c.line;
    // Column 18 is the closing quote of "Shutdown" in the one row without a text. Tags are
    // case-sensitive, and the fault is found before the reader meets the missing end of the
    // object. Another such row would need its tag to end at the same column.
    const std::string expected =
        c.text != nullptr ? std::string(c.text) : "unknown variant, expected one of " + kTags + " at line 1 column 18";
    EXPECT_EQ(command.error(), expected) << c.line;
  }
}

TEST(CommandReader, NestsAHundredAndTwentySevenLevelsAndRefusesTheNext) {
  auto nested = [](int payload_levels) {
    // The command object itself is the first level, so 126 brackets in the payload reach level
    // 127.
    return R"({"type":"pair_msg","payload":)" + std::string(payload_levels, '[') + std::string(payload_levels, ']') + "}";
  };
  auto deepest = parse_helper_command(nested(126));
  ASSERT_TRUE(deepest) << deepest.error();
  EXPECT_EQ(write_compact(std::get<PairMsg>(*deepest).payload), std::string(126, '[') + std::string(126, ']'));
  auto too_deep = parse_helper_command(nested(127));
  ASSERT_FALSE(too_deep);
  // The text before the brackets is 29 bytes, so the 127th bracket, which opens level 128, stands
  // at column 29 + 127 = 156: the reader refuses on the opening bracket.
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 156");
  // A deep kept member that no command reads is bounded the same way.
  auto member = parse_helper_command(R"({"type":"shutdown","x":)" + std::string(200, '['));
  ASSERT_FALSE(member);
  // rfind with position 0 tests for a prefix, leaving the column open. The 200 brackets are never
  // closed, so getting this text and not an EOF fault shows that depth is checked on the way in.
  EXPECT_EQ(member.error().rfind("recursion limit exceeded", 0), 0u) << member.error();
}

}  // namespace
}  // namespace palisor::ble_helper::wire

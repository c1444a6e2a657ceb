// The manifest text sent when a live session opens: one golden text per kind (the desktop's five
// capabilities in their order whatever the page sent, the host name in place), and the host name
// taken from the system's bytes.
#include "companion/session/session_manifest.hpp"

#include "session_world.hpp"

#include <gtest/gtest.h>

namespace palisor::companion {
namespace {

constexpr std::string_view kCapabilities =
    R"("capabilities":["pldp_settle","abc_multi_behavior","ordered_state","remote_session_end","request_state"])";

std::string session_text(std::string_view front_end, std::optional<std::string> host = "classroom-pc") {
  auto manifest = read_manifest_text(front_end);
  EXPECT_TRUE(manifest) << manifest.error();
  return manifest ? write_session_manifest(*manifest, std::move(host)) : std::string();
}

TEST(SessionManifestTest, GoldenTextPerKind) {
  const std::string head = R"({"v":2,"desktop_name":"classroom-pc",)" + std::string(kCapabilities);
  const struct {
    std::string_view front_end;
    std::string expected;
  } cases[] = {
      // Interval with nothing optional: only the six members that are always written.
      {R"({"v":2,"kind":"interval","session_token":"t1","method":"MOMENTARY_TIME_SAMPLING","buttons":[{"id":1,"label":"On task"}],"interval_s":15,"allow_flag":false,"capabilities":["phone_said_so"],"desktop_name":"spoofed"})",
       head + R"(,"kind":"interval","session_token":"t1","method":"MOMENTARY_TIME","buttons":[{"id":1,"label":"On task"}],"interval_s":15,"allow_flag":false})"},
      // Interval with every member, in the fixed order whatever the order received.
      {R"({"activity_options":[],"peer_simultaneous":true,"peer_every_n":3,"voice_notes":true,"allow_flag":true,"prompt_each_interval":false,"interval_s":10,"total_duration_s":600,"buttons":[{"definition":"Eyes on work","label":"On task","id":2}],"method":"PARTIAL_INTERVAL","session_token":"t2","kind":"interval","observer_role":"secondary","v":2})",
       R"({"v":2,"desktop_name":"classroom-pc","observer_role":"secondary",)" + std::string(kCapabilities) +
           R"(,"kind":"interval","session_token":"t2","method":"PARTIAL_INTERVAL","buttons":[{"id":2,"label":"On task","definition":"Eyes on work"}],"total_duration_s":600,"interval_s":10,"prompt_each_interval":false,"allow_flag":true,"voice_notes":true,"peer_every_n":3,"peer_simultaneous":true,"activity_options":[]})"},
      // Timed: duration, and a primary role writes nothing.
      {R"({"v":2,"observer_role":"primary","kind":"timed","session_token":"t3","method":"DURATION","buttons":[{"id":4,"label":"Crying"}],"allow_flag":true,"voice_notes":false})",
       head + R"(,"kind":"timed","session_token":"t3","method":"DURATION","buttons":[{"id":4,"label":"Crying"}],"allow_flag":true})"},
      {R"({"v":2,"kind":"timed","session_token":"t4","method":"LATENCY","buttons":[{"id":4,"label":"Start"}],"allow_flag":false,"activity_options":[{"id":"a","label":"Art","abbr":"ART"}]})",
       head + R"(,"kind":"timed","session_token":"t4","method":"LATENCY","buttons":[{"id":4,"label":"Start"}],"allow_flag":false,"activity_options":[{"id":"a","label":"Art","abbr":"ART"}]})"},
      // Narrative voice: allow_flag only when true.
      {R"({"v":2,"kind":"narrative_voice","session_token":"t5","allow_flag":false})",
       head + R"(,"kind":"narrative_voice","session_token":"t5"})"},
      // ABC: voice_notes false left out, the refinement passed through byte for byte.
      {R"({"v":2,"kind":"abc","session_token":"t6","behaviors":[{"id":1,"label":"Hit","color":"#A0b1C2","definition":"Open hand"}],"antecedent_tags":[{"id":1,"label":"Demand","exclusive":true}],"consequence_tags":[{"id":2,"label":"Break","category":"escape"},{"id":3,"label":"Praise"}],"allow_flag":true,"voice_notes":false,"refinement":{"b" : [1,2]}})",
       head + R"(,"kind":"abc","session_token":"t6","behaviors":[{"id":1,"label":"Hit","color":"#A0b1C2","definition":"Open hand"}],"antecedent_tags":[{"id":1,"label":"Demand","exclusive":true}],"consequence_tags":[{"id":2,"label":"Break","category":"escape"},{"id":3,"label":"Praise"}],"allow_flag":true,"refinement":{"b" : [1,2]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(session_text(c.front_end), c.expected) << c.front_end;

  // Without a host name the member is left out, never written as null.
  EXPECT_EQ(session_text(R"({"v":2,"kind":"narrative_voice","session_token":"t5"})", std::nullopt),
            R"({"v":2,)" + std::string(kCapabilities) + R"(,"kind":"narrative_voice","session_token":"t5"})");
}

TEST(SessionManifestTest, HostNameFromTheSystemBytes) {
  testing::FakeHostNames source;
  const struct {
    std::expected<std::string, std::string> raw;
    std::optional<std::string> expected;
  } cases[] = {
      {std::string("classroom-pc\n"), "classroom-pc"},
      {std::string(" \t Room 12 PC \r\n"), "Room 12 PC"},           // inner white space kept
      {std::string("pc\xe2\x80\x83"), "pc"},                          // an em space is white space too
      {std::string_view("caf\xc3\xa9").data(), "caf\xc3\xa9"},        // UTF-8 passes through
      {std::string("bad\xff" "name"), std::nullopt},                  // not UTF-8
      {std::string(" \n"), std::nullopt},                             // nothing left after trimming
      {std::unexpected(std::string("Operation not permitted")), std::nullopt},  // the system call failed
  };
  for (const auto& c : cases) {
    source.answer = c.raw;
    EXPECT_EQ(desktop_host_name(source), c.expected) << (c.raw ? *c.raw : c.raw.error());
  }
}

}  // namespace
}  // namespace palisor::companion

// A live session through the built program with the paired phone connected over the real helper:
// the manifest the phone reads on manifest_in, the states on state_in, a sealed tag from the phone
// reaching the front end and the close. ctest runs it inside run_with_secret_service.sh.
#include "companion/protocol/manifest.hpp"
#include "companion/session/session_manifest.hpp"
#include "companion_e2e_world.hpp"
#include "platform/sysinfo/host_name.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace palisor {
namespace {

constexpr std::string_view kManifest =
    R"({"v":2,"kind":"abc","session_token":"sess-42","behaviors":[{"id":1,"label":"Hit","color":"#112233"}],)"
    R"("antecedent_tags":[{"id":1,"label":"Demand"}],"consequence_tags":[{"id":1,"label":"Break"}],)"
    R"("allow_flag":true,"voice_notes":true})";

constexpr std::string_view kAbcTag =
    R"({"v":2,"seq":1,"ts_ms":5,"session_token":"sess-42","cmd":"abc_tag","entry_id":"e1","frozen_ts_ms":5,)"
    R"("behavior_id":1,"antecedent_tag_ids":[1],"consequence_tag_ids":[1],"draft":false})";

class CompanionSessionE2eTest : public testing::CompanionE2eWorld {};

TEST_F(CompanionSessionE2eTest, OpenUpdateTagAndCloseReachTheConnectedPhone) {
  ASSERT_NO_FATAL_FAILURE(pair());
  ASSERT_NO_FATAL_FAILURE(connect_session());
  // The handshake's replay: no session is open yet.
  EXPECT_EQ(next_sealed_write("state_in"), R"({"session_absent":true,"state":"ended","v":2})");

  // The manifest the phone reassembles from manifest_in is the one the desktop writes for it.
  EXPECT_EQ(ok_of(call_and_wait("companion_open_session", {{"manifest", nlohmann::json::parse(kManifest)}})), "null");
  auto manifest = companion::read_manifest_text(kManifest);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(next_sealed_write("manifest_in"),
            companion::write_session_manifest(*manifest,
                                              companion::desktop_host_name(*sysinfo::system_host_name_source())));

  EXPECT_EQ(ok_of(call_and_wait("companion_update_state", {{"body", {{"state", "countdown"}, {"remaining_s", 3}}}})), "null");
  EXPECT_EQ(next_sealed_write("state_in"),
            R"({"v":2,"state":"countdown","remaining_s":3,"session_token":"sess-42","state_revision":1})");

  // The phone's sealed tag reaches the front end as it was written.
  const auto sealed = session->seal(kAbcTag);
  phone.notify("cmd_out", sealed);
  std::vector<std::string> seen;
  ASSERT_TRUE(read_until([](const nlohmann::json& line) { return line.value("event", "") == "companion:cmd"; }, &seen))
      << palisor->error_text();
  EXPECT_EQ(seen.back(), R"({"event":"companion:cmd","payload":)" + std::string(kAbcTag) + "}");

  // The close: the final ended state on state_in, then the helper is told the session is over.
  EXPECT_EQ(ok_of(call_and_wait("companion_close_session")), "null");
  EXPECT_EQ(next_sealed_write("state_in"),
            R"({"v":2,"state":"ended","session_token":"sess-42","state_revision":2})");
  const auto inputs = wait_for_helper_inputs([](const auto& now) {
    return !now.empty() && !now.back().empty() && now.back().back() == R"({"type":"close_session"})";
  });
  ASSERT_FALSE(inputs.empty());
  ASSERT_FALSE(inputs.back().empty());
  EXPECT_EQ(inputs.back().back(), R"({"type":"close_session"})");
}

}  // namespace
}  // namespace palisor

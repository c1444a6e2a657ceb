// The four checking and analysis commands through the dispatcher and through the headless
// program: each answers its result object, and input it cannot read gets the dispatcher's
// invalid-argument text with the reader's message.
#include "orchestration/commands.hpp"
#include "prompts/commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "program_harness.hpp"
#include "program_process.hpp"
#include "temp_dir.hpp"

namespace palisor {
namespace {

using testing::ProgramHarness;

// Joins the commands of two areas into one list, so that the tests here can call all four by name
// on one harness. The first two tests hand this list to a ProgramHarness and compare each answer
// as one text: `ok` with the result as JSON, or `err` with the quoted message. The last test does
// not use the list: it runs the program itself as a child process, feeds it one JSON call per line
// and picks the replies from its output. Two of the refusals are checked both ways and must read
// the same.
std::vector<command::CommandSpec> analysis_commands() {
  auto list = prompts::prompts_commands();
  for (auto& spec : orchestration::orchestration_commands()) list.push_back(std::move(spec));
  return list;
}

// Two kinds of refusal are told apart. When the whole argument is absent, the message names the
// command and the key; when the argument is there but incomplete, it names only the field the
// reader missed.
TEST(AnalysisCommands, RefuseWhatTheyCannotRead) {
  ProgramHarness program(analysis_commands());
  EXPECT_EQ(program.answer("validate_prose", shell::Json::object()),
            R"(err "invalid args `input` for command `validate_prose`: command validate_prose missing required key input")");
  EXPECT_EQ(program.answer("validate_prose", {{"input", {{"narrativeEntries", shell::Json::array()}}}}),
            R"(err "invalid args `input` for command `validate_prose`: missing field `prose`")");
  EXPECT_EQ(program.answer("analyze_cross_session_evidence", shell::Json::object()),
            R"(err "invalid args `input` for command `analyze_cross_session_evidence`: command analyze_cross_session_evidence missing required key input")");
  EXPECT_EQ(program.answer("analyze_cross_session_evidence",
                           {{"input", {{"sessions", shell::Json::parse(R"([{"date":"d1"}])")}}}}),
            R"(err "invalid args `input` for command `analyze_cross_session_evidence`: missing field `fbaAnalysis`")");
  // None of these counts fits an unsigned 32-bit integer: 2.5 is not whole, -1 is below the range,
  // 4294967296 is one past the largest value, 4294967295, and "3" is text, which is not converted.
  for (const shell::Json& count : {shell::Json(2.5), shell::Json(-1), shell::Json(4294967296), shell::Json("3")}) {
    // Only the start is compared, because the reader's part of the message depends on the value
    // given.
    const std::string answer = program.answer("compute_summary_params_cmd", {{"logEntries", count}});
    EXPECT_TRUE(answer.starts_with(R"(err "invalid args `logEntries` for command `compute_summary_params_cmd`: )"))
        << answer;
  }
  EXPECT_EQ(program.answer("infer_function_cmd", shell::Json::object()),
            R"(err "invalid args `chainAnalysis` for command `infer_function_cmd`: command infer_function_cmd missing required key chainAnalysis")");
  // The missing field sits in an element of a list inside `tagSet`, yet the message gives just the
  // top-level argument and the bare field name, without a path.
  EXPECT_EQ(program.answer("infer_function_cmd", {{"chainAnalysis", shell::Json::object()},
                                                  {"tagSet", shell::Json::parse(R"({"consequences":[{"category":"escape"}]})")}}),
            R"(err "invalid args `tagSet` for command `infer_function_cmd`: missing field `label`")");
  EXPECT_TRUE(program.answer("infer_function_cmd", {{"chainAnalysis", shell::Json::object()}, {"tagSet", "escape"}})
                  .starts_with(R"(err "invalid args `tagSet` for command `infer_function_cmd`: invalid type)"));
}

// Array elements stand for the fields in a fixed order. In the first call the prose comes first
// and the third element supplies "room 12", so the 12 in the prose raises no flag; the nulls are
// accepted for the fields left out.
TEST(AnalysisCommands, AcceptTheirRecordsAsArraysToo) {
  ProgramHarness program(analysis_commands());
  // Records given positionally read like the objects.
  EXPECT_EQ(program.answer("validate_prose", {{"input", shell::Json::array({"Room 12.", nullptr, "room 12", nullptr, nullptr,
                                                                           nullptr, nullptr, nullptr, nullptr})}}),
            R"(ok {"prose":"Room 12.","flags":[],"rewritten":[]})");
  // The outer array holds the antecedents and then the consequences, and each inner pair is a tag
  // with its count. The headless call 4 below passes the same structure as objects.
  EXPECT_EQ(program.answer("infer_function_cmd",
                           {{"chainAnalysis", shell::Json::parse(R"([[["Task",1]],[["Escape",1]]])")},
                            {"tagSet", nullptr}}),
            R"(ok {"primary":"escape","confidence":"strong"})");
  // The single element is an empty session list, which gives two empty lists and not an error.
  EXPECT_EQ(program.answer("analyze_cross_session_evidence", {{"input", shell::Json::array({shell::Json::array()})}}),
            R"(ok {"contradictions":[],"convergentEvidence":[]})");
  // A null count is accepted like one not given, so the four `abcEntries` alone reach the rich
  // tier. Call 3 below also adds up to four entries, two narrative and two activity, but gets
  // moderate: the tier does not follow from the plain total.
  EXPECT_EQ(program.answer("compute_summary_params_cmd", {{"logEntries", nullptr}, {"abcEntries", 4}}),
            R"(ok {"tier":"rich","overrides":{"num_predict":2000,"temperature":0.45,"min_p":0.06}})");
}

TEST(AnalysisCommands, AnswerThroughTheHeadlessProgram) {
  // Without the directory of the built program there is nothing to start, so the test is skipped
  // and does not fail.
  if (testing::ProgramProcess::program_path().empty()) GTEST_SKIP() << "PALISOR_TEST_BIN_DIR is not set (ctest sets it)";
  testing::TempDir temp;
  std::filesystem::create_directories(temp.path() / "data");
  std::filesystem::create_directories(temp.path() / "state");
  // Each element is one input line. Call 2 is three adjacent literals that the compiler joins; a
  // comma between them would split its JSON over several lines.
  const std::vector<std::string> input = {
      R"({"call":1,"window":"recovery","cmd":"validate_prose","args":{"input":{"prose":"It took 30 minutes. At 9:05:40 he sat.","resolvedElapsedSec":1740}}})",
      R"({"call":2,"window":"recovery","cmd":"analyze_cross_session_evidence","args":{"input":{"sessions":[)"
      R"({"date":"d1","fbaAnalysis":{"Hit":{"functionEvidence":{"escape":{"count":2,"confidence":"low"}}}}},)"
      R"({"date":"d2","fbaAnalysis":{"Hit":{"functionEvidence":{"escape":{"count":1,"confidence":"high"}}}}}]}}})",
      R"({"call":3,"window":"recovery","cmd":"compute_summary_params_cmd","args":{"narrativeEntries":2,"activityLog":2}})",
      R"({"call":4,"window":"recovery","cmd":"infer_function_cmd","args":{"chainAnalysis":{"antecedents":[{"tag":"Alone","count":1}],"consequences":[{"tag":"Sensory input","count":1}]}}})",
      R"({"call":5,"window":"recovery","cmd":"compute_summary_params_cmd","args":{"logEntries":2.5}})",
      R"({"call":6,"window":"recovery","cmd":"validate_prose","args":{}})",
      R"({"call":7,"window":"recovery","cmd":"infer_function_cmd","args":{"chainAnalysis":{},"tagSet":{"consequences":[{"category":"escape"}]}}})",
  };
  // The data and state directories lie in the temporary directory, which keeps the run away from
  // the user's own files, and the bus address names a socket path that does not exist.
  const std::vector<std::string> out =
      testing::run_to_end({"--headless"},
                          {{"XDG_DATA_HOME", (temp.path() / "data").string()},
                           {"XDG_STATE_HOME", (temp.path() / "state").string()},
                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}},
                          input, temp.path() / "program.err");
  std::vector<std::string> replies;
  // Lines that are not replies are dropped, so other output of the program does not affect the
  // comparison.
  for (const std::string& line : out) {
    if (line.starts_with(R"({"reply":)")) replies.push_back(line);
  }
  // The order counts too: replies must come in the order of the calls. In reply 1 the elapsed 1740
  // seconds are 29 minutes, so "30" is flagged, and sentences are numbered from 0. In reply 2
  // `supportingSessions` is 2 because both dates show escape for Hit; the evidence counts 2 and 1
  // are not added up.
  EXPECT_EQ(replies, (std::vector<std::string>{
                         R"({"reply":1,"ok":{"prose":"It took 30 minutes. At 9:05:40 he sat.","flags":[)"
                         R"({"sentenceIndex":0,"span":"30","class":"number","severity":"block","reason":"Number 30 not found in the observation record"},)"
                         R"({"sentenceIndex":1,"span":"9:05:40","class":"clock","severity":"block","reason":"Clock time 9:05:40 includes seconds; give clock times to the minute"}],)"
                         R"("rewritten":[]}})",
                         R"({"reply":2,"ok":{"contradictions":[],"convergentEvidence":[{"behavior":"Hit","function":"escape","supportingSessions":2,"totalSessions":2}]}})",
                         R"({"reply":3,"ok":{"tier":"moderate","overrides":{"num_predict":2000,"temperature":0.43,"min_p":0.065}}})",
                         R"({"reply":4,"ok":{"primary":"automatic","confidence":"moderate"}})",
                         R"({"reply":5,"err":"invalid args `logEntries` for command `compute_summary_params_cmd`: invalid type: floating point `2.5`, expected u32"})",
                         R"({"reply":6,"err":"invalid args `input` for command `validate_prose`: command validate_prose missing required key input"})",
                         R"({"reply":7,"err":"invalid args `tagSet` for command `infer_function_cmd`: missing field `label`"})",
                     }));
}

}  // namespace
}  // namespace palisor

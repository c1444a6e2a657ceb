// validate_claims through the dispatcher: the table entry, the input read as a record in both
// forms, the result object written compactly in its member order, and the reader's errors.
#include "app/program_command_table.hpp"
#include "prompts/commands.hpp"

#include <gtest/gtest.h>

#include "program_harness.hpp"

namespace palisor::prompts {
namespace {

using testing::ProgramHarness;

// The other tests here build a harness from the prompt commands alone, so only this one shows that
// the program's full table holds the command.
TEST(ValidateClaimsCommand, IsInTheProgramTableAndRunsAtOnce) {
  const CommandTable table = program_command_table();
  const command::CommandSpec* spec = table.find("validate_claims");
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->mode, command::Mode::AtOnce);
}

// The one source number is 3. The first claim's 3 is found, so it stays, with "proves" softened to
// "suggests" and the change listed under `rewritten`. The second claim's 4 is not found, so it is
// dropped with a reason and without its `noteIndices`.
TEST(ValidateClaimsCommand, AnswersTheResultObject) {
  ProgramHarness program(prompts_commands());
  const shell::Json claims = shell::Json::parse(R"([
    {"claim":"It proves he left 3 times","source":"notes","type":"quantitative","quote":"left"},
    {"claim":"He left 4 times","source":"notes","type":"quantitative","noteIndices":[1]}])");
  const shell::Json stats = shell::Json::parse(R"([{"occurred":3}])");
  EXPECT_EQ(program.answer("validate_claims", {{"input", {{"claims", claims}, {"stats", stats}}}}),
            R"(ok {"validated":[{"claim":"It suggests he left 3 times","source":"notes","type":"quantitative","noteIndices":null,"quote":"left"}],)"
            R"("dropped":[{"claim":"He left 4 times","source":"notes","type":"quantitative","reason":"Number 4 not found in source data"}],)"
            R"("rewritten":[{"original":"It proves he left 3 times","rewritten":"It suggests he left 3 times","reason":"Diagnostic/certainty language replaced with appropriate clinical hedging"}],)"
            R"("annotated":[]})");
  // The positional form: all eleven members in declaration order, null where not given.
  shell::Json positional = shell::Json::array({claims, stats});
  // Two given members and nine nulls make the eleven that the positional form needs.
  for (int i = 0; i < 9; ++i) positional.push_back(nullptr);
  // Compares the two forms with each other, and shows that an unknown key in the named form is
  // ignored.
  EXPECT_EQ(program.answer("validate_claims", {{"input", positional}}),
            program.answer("validate_claims", {{"input", {{"claims", claims}, {"stats", stats}, {"unknownKey", 1}}}}));
  // An empty claims list is valid input, and `claims` is the only member that has to be given.
  EXPECT_EQ(program.answer("validate_claims", {{"input", {{"claims", shell::Json::array()}}}}),
            R"(ok {"validated":[],"dropped":[],"rewritten":[],"annotated":[]})");
}

// Two different gaps: an `input` object without its `claims` member, then no `input` argument at
// all. Both errors name `input`, but only the first names the missing field.
TEST(ValidateClaimsCommand, RefusesInputItCannotRead) {
  ProgramHarness program(prompts_commands());
  EXPECT_EQ(program.answer("validate_claims", {{"input", shell::Json::object()}}),
            R"(err "invalid args `input` for command `validate_claims`: missing field `claims`")");
  EXPECT_EQ(program.answer("validate_claims", shell::Json::object()),
            R"(err "invalid args `input` for command `validate_claims`: command validate_claims missing required key input")");
}

}  // namespace
}  // namespace palisor::prompts

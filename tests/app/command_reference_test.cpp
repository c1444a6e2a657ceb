// The committed command reference is the text the program's command table makes.
#include "app/command_reference.hpp"
#include "app/program_command_table.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace palisor {
namespace {

std::string file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(CommandReferenceTest, TheCommittedReferenceIsWhatTheCommandTableMakes) {
  const std::string committed = file_text(PALISOR_DOCS_DIR "/commands.md");
  ASSERT_FALSE(committed.empty()) << "docs/commands.md is missing";
  EXPECT_TRUE(committed == command_reference_markdown(program_command_table()))
      << "docs/commands.md differs from the command table: copy build/<preset>/docs/commands.md over it";
}

TEST(CommandReferenceTest, ACommandListsItsArgumentsInReadingOrderAndWhatItTakes) {
  const std::string text = command_reference_markdown(program_command_table());
  const std::size_t at = text.find("## `list_sessions_for_student`\n");
  ASSERT_NE(at, std::string::npos);
  const std::string entry = text.substr(at, text.find("\n## ", at + 1) - at);
  // The pieces in this order: arguments, what it takes, the answer's and the failure's forms, the
  // dispatcher's failures.
  std::size_t from = 0;
  for (const char* piece : {
           "## `list_sessions_for_student`\n\nRuns at once, on the thread that received the call.\n\n"
           "| argument | kind | required |\n|---|---|---|\n"
           "| `studentId` | text | yes |\n"
           "| `includeArchived` | boolean (missing or null: false) | no |\n"
           "| `archivedOnly` | boolean (missing or null: false) | no |\n"
           "| `isDemo` | boolean (missing or null: false) | no |\n\n"
           "Takes: state DbState.\n\n",
           "Answers: a list of records `sessions::Session` (`abcEntries`, `abcTags`, ",
           ", `writeUpTitle`, `writeUpUpdatedAt`).\n\n",
           "Fails with: a data error object `{\"code\": …, \"message\": …}`, the code one of \"Locked\", ",
           "\"Other\".\n\n",
           "Fails before it runs:\n\n"
           "- no DbState: \"state `DbState` is not managed for command `list_sessions_for_student`\"\n"
           "- `studentId` left out: \"invalid args `studentId` for command `list_sessions_for_student`: command "
           "list_sessions_for_student missing required key studentId\"\n",
       }) {
    const std::size_t found = entry.find(piece, from);
    ASSERT_NE(found, std::string::npos) << piece << "\nin:\n" << entry;
    from = found + std::string_view(piece).size();
  }
}

// Every command's body answers a typed outcome, so its result and failure forms are known from the
// code. A command added with a body that answers the untyped Answer is listed here.
TEST(CommandReferenceTest, EveryCommandDeclaresTheFormOfItsAnswer) {
  const CommandTable table = program_command_table();
  std::vector<std::string> undeclared;
  for (const command::CommandSpec& spec : table.commands()) {
    if (!spec.answer) undeclared.push_back(spec.name);
  }
  EXPECT_TRUE(undeclared.empty()) << "commands whose body answers the untyped Answer (see "
                                     "core/answer_form.hpp for the typed forms): "
                                  << ::testing::PrintToString(undeclared);
}

// A task command with a path and a secret: every failure the dispatcher answers before its body.
TEST(CommandReferenceTest, ATaskWithAPathListsTheStoppingRuntimeAndThePathRefusal) {
  const std::string text = command_reference_markdown(program_command_table());
  const std::string entry = text.substr(text.find("## `backup_database`"));
  const std::string failures = entry.substr(0, entry.find("\n## "));
  for (const char* line : {
           "- the program is stopping: \"command backup_database was not run: the program is stopping\"\n",
           "- `path` holds U+0000: \"invalid args `path` for command `backup_database`: a path must not contain "
           "the character U+0000 (NUL)\"\n",
           "- no DbState: \"state `DbState` is not managed for command `backup_database`\"\n",
           "- `passphrase` left out: \"invalid args `passphrase` for command `backup_database`: command "
           "backup_database missing required key passphrase\"\n",
       }) {
    EXPECT_NE(failures.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace palisor

// The committed command reference is the text the program's command table makes, and it says
// what the program accepts of the arguments it constrains: the values the schema's CHECKs allow,
// the least length of a new passphrase, the fields of every record and what a read answers for a
// key it does not know.
#include "app/argument_values.hpp"
#include "app/command_reference.hpp"
#include "app/program_command_table.hpp"
#include "backup/passphrase.hpp"
#include "db/state.hpp"
#include "keyed_databases.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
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
  EXPECT_TRUE(committed == folded_reference_page(command_reference_markdown(program_command_table())))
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

// Whether the program's table has a command `command` reading the key `key`.
bool reads_key(const CommandTable& table, std::string_view command, std::string_view key) {
  for (const command::CommandSpec& spec : table.commands()) {
    if (spec.name != command) continue;
    for (const command::ParameterInfo& parameter : spec.parameters) {
      if (parameter.key == key) return true;
    }
  }
  return false;
}

// Each `column IN ('a', 'b', …)` CHECK of the latest schema, by table and column, with its values.
std::map<std::pair<std::string, std::string>, std::vector<std::string>> schema_value_checks() {
  testing::KeyedDatabases databases(testing::KeyedDatabases::Schema::Latest);
  auto connection = db::select_connection(*databases.state(), false);
  EXPECT_TRUE(connection.has_value());
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> checks;
  if (!connection) return checks;
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2((*connection)->handle(), "SELECT name, sql FROM sqlite_master WHERE type = 'table'",
                               -1, &statement, nullptr),
            SQLITE_OK);
  const std::regex check(R"(CHECK\s*\(\s*(\w+)\s+IN\s*\(([^)]*)\)\s*\))", std::regex::icase);
  const std::regex quoted(R"('([^']*)')");
  while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
    const std::string table = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    const unsigned char* sql = sqlite3_column_text(statement, 1);
    const std::string text = sql != nullptr ? reinterpret_cast<const char*>(sql) : "";
    for (std::sregex_iterator at(text.begin(), text.end(), check), end; at != end; ++at) {
      std::vector<std::string> values;
      const std::string list = (*at)[2];
      for (std::sregex_iterator v(list.begin(), list.end(), quoted); v != end; ++v) values.push_back((*v)[1]);
      checks[{table, (*at)[1]}] = values;
    }
  }
  sqlite3_finalize(statement);
  return checks;
}

// Every fixed set of values the schema enforces is listed at the arguments that write it, in the
// schema's order; a CHECK added to the schema fails here until its arguments say what it allows.
TEST(CommandReferenceTest, TheArgumentsThatTheSchemasChecksConstrainListTheirValues) {
  const std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::string, std::string>>> written_by = {
      {{"sessions", "method"}, {{"create_session", "method"}}},
      {{"checked_out_observations", "status"}, {{"update_checked_out_status", "status"}}},
  };
  const auto checks = schema_value_checks();
  std::set<std::pair<std::string, std::string>> found, mapped;
  for (const auto& [column, values] : checks) found.insert(column);
  for (const auto& [column, arguments] : written_by) mapped.insert(column);
  EXPECT_EQ(found, mapped) << "a CHECK of the schema is not mapped to the arguments that write its column";

  const CommandTable table = program_command_table();
  for (const auto& [column, arguments] : written_by) {
    auto check = checks.find(column);
    if (check == checks.end()) continue;
    std::vector<std::string_view> values(check->second.begin(), check->second.end());
    for (const auto& [name, key] : arguments) {
      EXPECT_TRUE(reads_key(table, name, key)) << name << " " << key;
      EXPECT_TRUE(argument_accepts(name, key).starts_with(one_of(values)))
          << name << " `" << key << "` says: " << argument_accepts(name, key);
    }
  }
  // The generated reference carries them.
  const std::string text = command_reference_markdown(table);
  EXPECT_NE(text.find("- `method`: one of \"WHOLE_INTERVAL\", \"PARTIAL_INTERVAL\", \"MOMENTARY_TIME\", \"FREQUENCY\", "
                      "\"ABC\", \"ANECDOTAL\", \"DURATION\", \"LATENCY\", \"MANUAL_SUMMARY\""),
            std::string::npos);
}

// A new backup's passphrase says its least length, the number the check refuses below; the
// passphrase of an unlock does not (any passphrase may have been used before).
TEST(CommandReferenceTest, ANewBackupsPassphraseSaysItsLeastLength) {
  const CommandTable table = program_command_table();
  const std::string least = "at least " + std::to_string(backup::kMinimumPassphraseLength) + " characters";
  for (const char* name : {"backup_database", "export_snapshot"}) {
    EXPECT_TRUE(reads_key(table, name, "passphrase")) << name;
    EXPECT_NE(argument_accepts(name, "passphrase").find(least), std::string::npos) << name;
  }
  for (const char* name : {"unlock_pending_restore", "startup_unlock_restore"}) {
    EXPECT_TRUE(reads_key(table, name, "passphrase")) << name;
    EXPECT_EQ(argument_accepts(name, "passphrase").find(least), std::string::npos) << name;
  }
}

// Every record argument of a data command (one that takes the database) names the keys of its
// object, every read (get_…) that may answer null says for which value of its key, and every
// listed argument is one the table has.
TEST(CommandReferenceTest, RecordsNameTheirFieldsAndReadsSayWhatAnswersNull) {
  const CommandTable table = program_command_table();
  std::vector<std::string> unnamed, unsaid, unknown;
  for (const command::CommandSpec& spec : table.commands()) {
    bool says_null = false, takes_database = false;
    for (const command::ParameterInfo& parameter : spec.parameters) {
      if (parameter.state == "DbState") takes_database = true;
    }
    for (const command::ParameterInfo& parameter : spec.parameters) {
      const std::string_view accepts = argument_accepts(spec.name, parameter.key);
      if (takes_database && parameter.kind.starts_with("record") && !accepts.starts_with("an object with the keys `")) {
        unnamed.push_back(spec.name + " `" + parameter.key + "`");
      }
      if (!parameter.key.empty() && accepts.find("answers null") != std::string_view::npos) says_null = true;
    }
    const bool read = spec.name.starts_with("get_");
    if (read && spec.answer && spec.answer->result.ends_with(", or null") && !says_null) unsaid.push_back(spec.name);
  }
  for (const ArgumentValues& entry : program_argument_values()) {
    if (!reads_key(table, entry.command, entry.key)) unknown.push_back(entry.command + " `" + entry.key + "`");
  }
  EXPECT_TRUE(unknown.empty()) << "listed arguments that no command reads: " << ::testing::PrintToString(unknown);
  EXPECT_TRUE(unnamed.empty()) << ::testing::PrintToString(unnamed);
  EXPECT_TRUE(unsaid.empty()) << "reads that may answer null without saying when: " << ::testing::PrintToString(unsaid);

  const std::string text = command_reference_markdown(table);
  const std::size_t at = text.find("## `get_student`\n");
  ASSERT_NE(at, std::string::npos);
  const std::string entry = text.substr(at, text.find("\n## ", at + 1) - at);
  EXPECT_NE(entry.find("Answers: one record `students::Student` (`id`, `name`, "), std::string::npos) << entry;
  EXPECT_NE(entry.find(", or null.\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("What the arguments accept:\n\n- `id`: a student's id; one that no record has answers null.\n"),
            std::string::npos)
      << entry;
}

}  // namespace
}  // namespace palisor

/*
 * Builds the command specs through which the front end creates, updates, reads, lists and deletes
 * indirect ABC entries. Each handler receives the shared database state, its own argument and the
 * demo flag, picks a connection by that flag and calls one function of the entry store. The two
 * list commands go through list_answer, the others through db::text_outcome_on.
 */
#include "indirect_abc/entry_commands.hpp"

#include "db/state.hpp"
#include "db/text_answer.hpp"
#include "indirect_abc/entry_record.hpp"
#include "indirect_abc/entry_store.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace palisor::indirect_abc {

using command::Answer;
using command::Mode;
using command::OptionalBoolean;
using command::Record;
using command::State;
using command::Text;
using db::Connection;
using db::DbState;

namespace {

using EntryList = std::expected<std::vector<IndirectAbcEntry>, db::SqlError>;

// A list command's answer: the entries of `list` on the chosen connection, or the failure's text.
template <class List>
command::TextOutcome<command::ListOf<IndirectAbcEntry>> list_answer(DbState& state, bool is_demo, List&& list) {
  using Listed = std::expected<std::vector<IndirectAbcEntry>, std::string>;
  // Run on the spot, so that a failed connection and a failed query both leave through an early
  // return. Either error is reduced to its message here, because the answer carries text and not
  // an SqlError.
  Listed listed = [&]() -> Listed {
    auto connection = db::select_connection(state, is_demo);
    if (!connection) return std::unexpected(std::move(connection.error().message));
    EntryList entries = list(**connection);
    if (!entries) return std::unexpected(std::move(entries.error().message));
    return std::move(*entries);
  }();  // the connection's lock is released before the answer is written
  // Entries are turned into JSON only at this point, from a vector the function owns, so a long
  // list doesn't hold up other users of the connection.
  return db::json_array(std::move(listed), indirect_abc_entry_to_json);
}

}  // namespace

std::vector<command::CommandSpec> indirect_abc_entry_commands() {
  std::vector<command::CommandSpec> commands;

  // The descriptors after the handler stand in the order of its parameters: state, entry, demo
  // flag. Their strings are the argument names, so a change to the handler's parameters needs the
  // same change there. The inner lambda borrows entry by reference and must not outlive the
  // handler's call.
  commands.push_back(command::make_command(
      "create_indirect_abc_entry", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, IndirectAbcEntry entry, bool is_demo) {
        return db::text_outcome_on(*db, is_demo,
                                  [&](Connection& connection) { return insert_indirect_abc_entry(connection, entry); });
      },
      State<DbState>{}, Record<IndirectAbcEntry>{"entry"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "update_indirect_abc_entry", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, IndirectAbcEntry entry, bool is_demo) {
        return db::text_outcome_on(*db, is_demo,
                                  [&](Connection& connection) { return update_indirect_abc_entry(connection, entry); });
      },
      State<DbState>{}, Record<IndirectAbcEntry>{"entry"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "get_indirect_abc_entry", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, bool is_demo) {
        return db::text_outcome_on(*db, is_demo, [&](Connection& connection)
                                                     -> std::expected<std::optional<command::One<IndirectAbcEntry>>, db::SqlError> {
          // Three outcomes are kept apart: a failed query returns its SqlError, an id without an
          // entry returns an empty optional as a success, and a found entry returns its JSON form.
          auto entry = query_indirect_abc_entry(connection, id);
          if (!entry) return std::unexpected(std::move(entry.error()));
          if (!*entry) return std::nullopt;
          return indirect_abc_entry_to_json(**entry);
        });
      },
      State<DbState>{}, Text{"id"}, OptionalBoolean{"isDemo"}));

  commands.push_back(command::make_command(
      "list_indirect_abc_entries_for_session", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string session_id, bool is_demo) {
        // The session id is captured by reference, which holds because list_answer calls the
        // lambda before it returns.
        return list_answer(*db, is_demo, [&](Connection& connection) {
          return list_indirect_abc_entries_for_session(connection, session_id);
        });
      },
      State<DbState>{}, Text{"sessionId"}, OptionalBoolean{"isDemo"}));

  // Differs from the session list only in the argument name and the store function; connection
  // choice, errors and JSON writing stay the same through list_answer.
  commands.push_back(command::make_command(
      "list_indirect_abc_entries_for_student", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string student_id, bool is_demo) {
        return list_answer(*db, is_demo, [&](Connection& connection) {
          return list_indirect_abc_entries_for_student(connection, student_id);
        });
      },
      State<DbState>{}, Text{"studentId"}, OptionalBoolean{"isDemo"}));

  // Takes the bare id rather than a whole entry, and passes the store's result on as it is.
  commands.push_back(command::make_command(
      "delete_indirect_abc_entry", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, std::string id, bool is_demo) {
        return db::text_outcome_on(*db, is_demo,
                                  [&](Connection& connection) { return delete_indirect_abc_entry(connection, id); });
      },
      State<DbState>{}, Text{"id"}, OptionalBoolean{"isDemo"}));

  return commands;
}

}  // namespace palisor::indirect_abc

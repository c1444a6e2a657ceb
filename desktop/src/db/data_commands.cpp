/*
 * Builds the command table entries through which the front end reads a database's schema version
 * and the main database's statistics. Each handler obtains a locked connection from the shared
 * DbState through select_connection, queries it, and answers either the value or the text of the
 * first failure. The statistics handler works in two stages: version and row counts under the
 * lock, then the file size through the injected file operations once the lock is gone.
 */
#include "db/data_commands.hpp"

#include "db/rows.hpp"
#include "db/state.hpp"
#include "db/statements.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <memory>
#include <utility>

namespace palisor::db {
namespace {

using command::Answer;
using command::error_text;

// The tables get_db_stats counts, with their keys, in answer order.
constexpr std::array<std::pair<std::string_view, Table>, 8> kCountedTables = {{
    {"students", Table::Students},
    {"sessions", Table::Sessions},
    {"portraits", Table::Portraits},
    {"interventions", Table::Interventions},
    {"plannedObservations", Table::PlannedObservations},
    {"indirectAbcSessions", Table::IndirectAbcSessions},
    {"groups", Table::Groups},
    {"rooms", Table::Rooms},
}};

// The highest recorded schema version, 0 when none is recorded.
std::expected<std::int64_t, SqlError> query_schema_version(Connection& connection) {
  // MAX over an empty table yields one NULL row, which COALESCE turns into 0, so single_int64 has
  // a row to read. A missing schema_version table is different: preparing fails and the caller
  // gets an error, not 0.
  auto statement = connection.prepare_cached("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (!statement) return std::unexpected(std::move(statement.error()));
  return single_int64(*statement);
}

// Only "not found" counts the file as absent; any other failure is reported.
bool is_missing(const fs::FsError& error) { return error.error_number() == ENOENT; }

}  // namespace

std::vector<command::CommandSpec> data_commands(IoPorts io) {
  using command::Mode;
  using command::OptionalBoolean;
  using command::State;
  std::vector<command::CommandSpec> list;

  list.push_back(command::make_command(
      "get_db_schema_version", Mode::AtOnce,
      [](std::shared_ptr<DbState> db, bool is_demo) -> command::TextOutcome<std::int64_t> {
        auto connection = select_connection(*db, is_demo);
        if (!connection) return error_text(std::move(connection.error().message));
        auto version = query_schema_version(**connection);
        if (!version) return error_text(std::move(version.error().message));
        return *version;
      },
      State<DbState>{}, OptionalBoolean{"isDemo"}));

  // The handler keeps its own copy of io because it runs long after data_commands has returned.
  list.push_back(command::make_command(
      "get_db_stats", Mode::AtOnce,
      [io](std::shared_ptr<DbState> db) -> command::TextOutcome<OrderedJson> {
        OrderedJson stats = OrderedJson::object();
        OrderedJson counts = OrderedJson::object();
        {
          // Always the main database; its lock is held for the query and the counts only.
          auto connection = select_connection(*db, false);
          if (!connection) return error_text(std::move(connection.error().message));
          auto version = query_schema_version(**connection);
          if (!version) return error_text(std::move(version.error().message));
          stats["schemaVersion"] = *version;
          for (const auto& [key, table] : kCountedTables) {
            // One failed count abandons the whole answer, so the front end does not receive a
            // partial set of counts.
            auto rows = count_table_rows(**connection, table);
            if (!rows) return error_text(std::move(rows.error().message));
            counts[std::string(key)] = *rows;
          }
        }
        // Reads the size of the main file alone; content still waiting in the write-ahead journal
        // is not included.
        auto meta = io.fs.metadata(db->main_path());
        if (meta) {
          stats["fileSizeBytes"] = meta->size;
        } else if (is_missing(meta.error())) {
          // Null tells an absent file apart from an existing one of 0 bytes.
          stats["fileSizeBytes"] = nullptr;
        } else {
          return error_text(fmt::format("could not stat database file: {}", os_error_text(meta.error())));
        }
        // Added last because the object keeps insertion order: schemaVersion, fileSizeBytes,
        // recordCounts.
        stats["recordCounts"] = std::move(counts);
        return stats;
      },
      State<DbState>{}));

  return list;
}

}  // namespace palisor::db

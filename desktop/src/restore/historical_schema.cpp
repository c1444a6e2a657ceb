#include "restore/historical_schema.hpp"

#include "db/durable_data.hpp"
#include "db/migrations.hpp"
#include "db/statements.hpp"
#include "restore/reference_schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

namespace palisor::restore {
namespace {

// A definition an earlier program wrote at versions first..last, which a later migration rewrites.
struct LegacyVariant {
  // Both ends count. A version past last_version still gets the variant, which legacy_schema then
  // migrates further.
  std::int64_t first_version;
  std::int64_t last_version;
  const char* sql;  // turns the migrations' own schema at such a version into the legacy one
};

// In SQL a doubled quote stands for one, so the text 'ANECDOTAL', in the stored definition becomes
// 'NARRATIVE','ANECDOTAL', with the rest left as it was. RESET turns writable_schema off and makes
// SQLite read the schema again, so the new text also takes effect on the open connection.
constexpr LegacyVariant kLegacyVariants[] = {
    // The sessions table that still lists NARRATIVE among its methods; migration 43 renames it.
    {1, 42,
     "PRAGMA writable_schema = ON;"
     "UPDATE sqlite_master SET sql = replace(sql, '''ANECDOTAL'',', '''NARRATIVE'',''ANECDOTAL'',')"
     " WHERE type = 'table' AND name = 'sessions';"
     "PRAGMA writable_schema = RESET;"},
};

std::string schema_object_refusal(std::string_view type, std::string_view name) {
  return fmt::format(
      "This backup holds a {} '{}' that Palisor does not create, so the restore was stopped. Your current database "
      "has NOT been changed. The backup file may be corrupt or tampered with.",
      type, name);
}

std::string technical(std::string_view error) {
  return fmt::format("could not inspect the restore candidate's schema: {}", error);
}

// The cast matters: std::isalnum is undefined for a negative char. SQLite allows a dollar sign
// inside names, so a name such as my$unique stays one word and is not read as the option UNIQUE.
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$'; }

// Words of a CREATE TABLE text that change what its constraints do, beyond what the pragmas show.
const std::set<std::string, std::less<>> kOptionWords = {
    "ABORT", "ASC",     "AUTOINCREMENT", "CONFLICT", "DEFERRABLE", "DEFERRED", "DESC",   "FAIL",  "IGNORE",
    "IMMEDIATE", "INITIALLY", "NOT", "REPLACE", "ROLLBACK", "ROWID", "STRICT", "UNIQUE", "WITHOUT"};

// What the pragmas do not show of a CREATE TABLE text, read past quoted names, literals and
// comments: the bracketed expressions after CHECK and AS (CHECK constraints, generated columns),
// in order, and the option words with each collation name, in order.
struct ConstraintText {
  std::vector<std::string> expressions;
  std::vector<std::string> options;
};

// Walks the text once, with two flags that say whether the last word asks for a bracketed
// expression or a collation name. For note TEXT COLLATE nocase CHECK (length(note) < 9) UNIQUE the
// options are COLLATE NOCASE and UNIQUE, and the one expression is (length(note) < 9). Spaces and
// comments leave the flags as they are; any other token clears them or sets them anew.
ConstraintText constraint_text(std::string_view sql) {
  ConstraintText found;
  std::size_t i = 0;
  bool expression_pending = false;
  bool collation_pending = false;
  // Starts on the opening quote and stops behind the closing one. A doubled quote stands for one
  // inside the name or literal, so 'it''s' is passed as a whole; square brackets have no such
  // doubling. Without a closing quote it runs to the end of the text.
  auto skip_quoted = [&](char close) {
    ++i;
    while (i < sql.size()) {
      if (sql[i] == close) {
        if (i + 1 < sql.size() && sql[i + 1] == close && close != ']') {
          i += 2;
          continue;
        }
        ++i;
        return;
      }
      ++i;
    }
  };
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const std::size_t start = i;
      skip_quoted(c == '[' ? ']' : c);
      // The quotes are kept, so COLLATE "nocase" is recorded as COLLATE "NOCASE" and differs from
      // the bare spelling.
      if (collation_pending) found.options.push_back("COLLATE " + upper_ascii(sql.substr(start, i - start)));
      expression_pending = collation_pending = false;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (is_word_char(c)) {
      const std::size_t start = i;
      while (i < sql.size() && is_word_char(sql[i])) ++i;
      const std::string word = upper_ascii(sql.substr(start, i - start));
      // A word right after COLLATE is a collation name and is recorded as such, even if it is
      // spelled like an option word.
      if (collation_pending) {
        found.options.push_back("COLLATE " + word);
        collation_pending = false;
      } else if (kOptionWords.contains(word)) {
        found.options.push_back(word);
      }
      collation_pending = word == "COLLATE";
      // Set anew by each word, so a bracket counts only when CHECK or AS is the last word before
      // it; the bracket of a type such as VARCHAR(20) is passed over.
      expression_pending = word == "CHECK" || word == "AS";
    } else if (c == '(' && expression_pending) {
      const std::size_t start = i;
      // Counts brackets to find the matching end: (a IN (1, 2)) goes 1, 2, 1, 0. Quoted parts are
      // skipped whole, so a bracket inside a literal does not change the depth.
      int depth = 0;
      while (i < sql.size()) {
        const char d = sql[i];
        if (d == '\'' || d == '"' || d == '`' || d == '[') {
          skip_quoted(d == '[' ? ']' : d);
          continue;
        }
        if (d == '(') ++depth;
        if (d == ')' && --depth == 0) {
          ++i;
          break;
        }
        ++i;
      }
      // Kept letter for letter with its brackets, so a change in spacing or case also counts as a
      // difference.
      found.expressions.emplace_back(sql.substr(start, i - start));
      expression_pending = false;
    } else {
      if (std::isspace(static_cast<unsigned char>(c)) == 0) expression_pending = collation_pending = false;
      ++i;
    }
  }
  return found;
}

// One schema entry of the main database.
struct SchemaEntry {
  std::string type;
  std::string name;
  std::string table;
  // Null for the indexes SQLite makes itself for UNIQUE and PRIMARY KEY, which have no text of
  // their own.
  std::optional<std::string> sql;
  // Compares all four fields, so looking an entry up in a set of references finds only one with
  // the same type, name, table and text.
  auto operator<=>(const SchemaEntry&) const = default;
};

std::expected<std::vector<SchemaEntry>, std::string> schema_entries(sqlite3* db) {
  auto statement = db::Statement::prepare(db, "SELECT type, name, tbl_name, sql FROM main.sqlite_schema");
  if (!statement) return std::unexpected(statement.error().message);
  std::vector<SchemaEntry> entries;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error().message);
    if (!*row) break;
    auto type = statement->stored_text(0);
    auto name = statement->stored_text(1);
    auto table = statement->stored_text(2);
    auto sql = statement->optional_text(3);
    if (!type || !name || !table || !sql) return std::unexpected("unreadable schema entry");
    entries.push_back(SchemaEntry{std::move(*type), std::move(*name), std::move(*table), std::move(*sql)});
  }
  return entries;
}

// Runs a pragma over one named object and hands each row to `read`; answers the first failure.
template <class Read>
std::expected<void, std::string> each_row(sqlite3* db, std::string_view pragma, std::string_view object, Read&& read) {
  auto statement =
      db::Statement::prepare(db, fmt::format("PRAGMA main.{}({})", pragma, db::durable_data::quote_identifier(object)));
  if (!statement) return std::unexpected(statement.error().message);
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error().message);
    if (!*row) return {};
    if (auto done = read(*statement); !done) return done;
  }
}

// The text of a column that may be NULL, NULL as empty.
std::expected<std::string, std::string> text_or_empty(db::Statement& statement, int column) {
  auto value = statement.optional_text(column);
  if (!value) return std::unexpected(value.error().message);
  return value->value_or("");
}

std::expected<std::int64_t, std::string> number(db::Statement& statement, int column) {
  auto value = statement.int64(column);
  if (!value) return std::unexpected(value.error().message);
  return *value;
}

struct Column {
  std::string name;
  std::string type;
  std::int64_t not_null = 0;
  // Holds the default's SQL text. No default is an empty optional, which differs from an explicit
  // DEFAULT NULL, whose text is NULL.
  std::optional<std::string> default_value;
  // 0 outside the primary key, otherwise the place in it counted from 1, so a composite key with
  // its columns swapped is a difference.
  std::int64_t pk = 0;
  std::int64_t hidden = 0;  // 0 plain, 2 and 3 generated
};

struct ForeignKey {
  std::string table;
  std::vector<std::pair<std::string, std::string>> columns;  // (from, to) in key order
  std::string on_update;
  std::string on_delete;
  std::string match;
  auto operator<=>(const ForeignKey&) const = default;
};

struct Index {
  std::int64_t unique = 0;
  std::string origin;
  std::int64_t partial = 0;
  std::vector<std::tuple<std::int64_t, std::string, std::int64_t, std::string, std::int64_t>> columns;  // cid, name, desc, coll, key
  bool operator==(const Index&) const = default;
};

struct Table {
  std::vector<Column> columns;
  std::vector<ForeignKey> foreign_keys;  // sorted
  std::map<std::string, Index> indexes;
  ConstraintText text;
};

std::expected<Table, std::string> read_table(sqlite3* db, const SchemaEntry& entry) {
  Table table;
  table.text = constraint_text(entry.sql.value_or(""));
  // table_xinfo also lists generated columns, which table_info leaves out. Rows come in
  // declaration order, and column_difference relies on the vector keeping it.
  auto columns = each_row(db, "table_xinfo", entry.name, [&](db::Statement& row) -> std::expected<void, std::string> {
    auto name = row.stored_text(1);
    auto type = text_or_empty(row, 2);
    auto not_null = number(row, 3);
    auto default_value = row.optional_text(4);
    auto pk = number(row, 5);
    auto hidden = number(row, 6);
    if (!name || !default_value) return std::unexpected("unreadable column");
    if (!type || !not_null || !pk || !hidden) return std::unexpected("unreadable column");
    table.columns.push_back(Column{std::move(*name), std::move(*type), *not_null, std::move(*default_value), *pk, *hidden});
    return {};
  });
  if (!columns) return std::unexpected(std::move(columns.error()));

  // Gathered by id, since a key over several columns comes as several rows. FOREIGN KEY (a, b)
  // REFERENCES p (x, y) gives two rows with one id, which become one key with the pairs (a, x) and
  // (b, y).
  std::map<std::int64_t, ForeignKey> keys;
  auto foreign = each_row(db, "foreign_key_list", entry.name, [&](db::Statement& row) -> std::expected<void, std::string> {
    auto id = number(row, 0);
    auto parent = text_or_empty(row, 2);
    auto from = text_or_empty(row, 3);
    // NULL, read as empty, when the declaration names no parent columns, so REFERENCES p and
    // REFERENCES p (id) are told apart.
    auto to = text_or_empty(row, 4);
    auto on_update = text_or_empty(row, 5);
    auto on_delete = text_or_empty(row, 6);
    auto match = text_or_empty(row, 7);
    if (!id || !parent || !from || !to || !on_update || !on_delete || !match) return std::unexpected("unreadable foreign key");
    ForeignKey& key = keys[*id];
    key.table = std::move(*parent);
    key.columns.emplace_back(std::move(*from), std::move(*to));
    key.on_update = std::move(*on_update);
    key.on_delete = std::move(*on_delete);
    key.match = std::move(*match);
    return {};
  });
  if (!foreign) return std::unexpected(std::move(foreign.error()));
  for (auto& [id, key] : keys) table.foreign_keys.push_back(std::move(key));
  // The ids follow the order of declaration and are dropped; sorting makes that order irrelevant
  // and is what the binary searches in foreign_key_difference depend on.
  std::sort(table.foreign_keys.begin(), table.foreign_keys.end());

  std::vector<std::string> index_names;
  auto indexes = each_row(db, "index_list", entry.name, [&](db::Statement& row) -> std::expected<void, std::string> {
    auto name = row.stored_text(1);
    auto unique = number(row, 2);
    auto origin = text_or_empty(row, 3);
    auto partial = number(row, 4);
    if (!name || !unique || !origin || !partial) return std::unexpected("unreadable index");
    table.indexes[*name] = Index{*unique, std::move(*origin), *partial, {}};
    index_names.push_back(std::move(*name));
    return {};
  });
  if (!indexes) return std::unexpected(std::move(indexes.error()));
  for (const std::string& name : index_names) {
    Index& index = table.indexes[name];
    // index_xinfo adds direction, collation and the key flag to what index_info gives. An
    // expression or the rowid has no column name, which is read as empty; the cid tells the two
    // apart.
    auto parts = each_row(db, "index_xinfo", name, [&](db::Statement& row) -> std::expected<void, std::string> {
      auto cid = number(row, 1);
      auto column = text_or_empty(row, 2);
      auto descending = number(row, 3);
      auto collation = text_or_empty(row, 4);
      auto key = number(row, 5);
      if (!cid || !column || !descending || !collation || !key) return std::unexpected("unreadable index column");
      index.columns.emplace_back(*cid, std::move(*column), *descending, std::move(*collation), *key);
      return {};
    });
    if (!parts) return std::unexpected(std::move(parts.error()));
  }
  return table;
}

std::string key_columns(const ForeignKey& key) {
  std::string from;
  std::string to;
  for (const auto& [local, referenced] : key.columns) {
    from += (from.empty() ? "" : ", ") + local;
    to += (to.empty() ? "" : ", ") + referenced;
  }
  return fmt::format("{} -> {}", from, to);
}

// Looks columns up by name before it looks at their order, so a missing or changed column is
// reported as such and not as a shift of the ones behind it.
std::optional<std::string> column_difference(const std::vector<Column>& theirs, const std::vector<Column>& ours) {
  std::map<std::string, const Column*> by_name;
  for (const Column& column : theirs) by_name.emplace(column.name, &column);
  for (const Column& expected : ours) {
    const auto found = by_name.find(expected.name);
    if (found == by_name.end()) return fmt::format("is missing the '{}' column", expected.name);
    const Column& actual = *found->second;
    if (upper_ascii(actual.type) != upper_ascii(expected.type)) {
      // Both cases refuse the table; the affinity only picks the message. TEXT against INTEGER
      // differs in affinity, while VARCHAR against TEXT has the same one under SQLite's rules and
      // is just another declared type.
      if (column_affinity(actual.type) != column_affinity(expected.type)) {
        return fmt::format("declares the '{}' column with a different storage type than expected", expected.name);
      }
      return fmt::format("declares the '{}' column with a different type than expected", expected.name);
    }
    if (actual.not_null != expected.not_null) {
      return fmt::format("declares the '{}' column with a different NOT NULL constraint than expected", expected.name);
    }
    if (actual.default_value != expected.default_value) {
      return fmt::format("declares the '{}' column with a different default than expected", expected.name);
    }
    if (actual.pk != expected.pk) return std::string("does not have the primary key required at the current schema version");
    if (actual.hidden != expected.hidden) {
      return std::string("has a CHECK constraint or generated column that differs from the expected one");
    }
  }
  std::set<std::string, std::less<>> known;
  for (const Column& column : ours) known.insert(column.name);
  for (const Column& column : theirs) {
    if (!known.contains(column.name)) return fmt::format("has a '{}' column that Palisor does not create", column.name);
  }
  // Here both lists hold the same names, because a missing or an extra column has already
  // returned, so theirs has an element for each index of ours.
  for (std::size_t i = 0; i < ours.size(); ++i) {
    if (theirs[i].name != ours[i].name) return std::string("declares its columns in a different order than expected");
  }
  return std::nullopt;
}

std::optional<std::string> foreign_key_difference(const std::vector<ForeignKey>& theirs,
                                                  const std::vector<ForeignKey>& ours) {
  for (const ForeignKey& expected : ours) {
    if (std::binary_search(theirs.begin(), theirs.end(), expected)) continue;
    // Finds a key with the same parent and columns but another rule, so the message can point to
    // the rule instead of calling the key missing.
    const bool same_columns = std::any_of(theirs.begin(), theirs.end(), [&](const ForeignKey& actual) {
      return actual.table == expected.table && actual.columns == expected.columns;
    });
    if (same_columns) {
      return fmt::format(
          "declares its foreign key to '{}' ({}) with a different ON DELETE, ON UPDATE or MATCH rule than expected",
          expected.table, key_columns(expected));
    }
    return fmt::format("is missing a foreign-key constraint to '{}' ({}) required at the current schema version",
                       expected.table, key_columns(expected));
  }
  for (const ForeignKey& actual : theirs) {
    if (!std::binary_search(ours.begin(), ours.end(), actual)) {
      return fmt::format("has a foreign-key constraint to '{}' ({}) that Palisor does not create", actual.table,
                         key_columns(actual));
    }
  }
  return std::nullopt;
}

std::optional<std::string> index_difference(const std::map<std::string, Index>& theirs,
                                            const std::map<std::string, Index>& ours) {
  for (const auto& [name, expected] : ours) {
    const auto found = theirs.find(name);
    if (found == theirs.end()) return fmt::format("is missing the index '{}'", name);
    if (!(found->second == expected)) return fmt::format("declares the index '{}' differently than expected", name);
  }
  for (const auto& [name, index] : theirs) {
    if (!ours.contains(name)) return fmt::format("has an index '{}' that Palisor does not create", name);
  }
  return std::nullopt;
}

// The first way in which the candidate's table differs from the reference's, if any.
std::optional<std::string> table_difference(const Table& theirs, const Table& ours) {
  if (auto columns = column_difference(theirs.columns, ours.columns)) return columns;
  if (auto keys = foreign_key_difference(theirs.foreign_keys, ours.foreign_keys)) return keys;
  if (auto indexes = index_difference(theirs.indexes, ours.indexes)) return indexes;
  if (theirs.text.expressions != ours.text.expressions) {
    return std::string("has a CHECK constraint or generated column that differs from the expected one");
  }
  if (theirs.text.options != ours.text.options) {
    return std::string("declares a collation or constraint option that differs from the expected one");
  }
  return std::nullopt;
}

// A reference's schema: its entries, and its tables by name with their definitions read.
struct ReferenceSchema {
  std::set<SchemaEntry> entries;
  std::map<std::string, Table> tables;
};

std::expected<ReferenceSchema, std::string> read_reference(sqlite3* db) {
  auto entries = schema_entries(db);
  if (!entries) return std::unexpected(std::move(entries.error()));
  ReferenceSchema schema;
  for (SchemaEntry& entry : *entries) {
    if (entry.type == "table") {
      auto table = read_table(db, entry);
      if (!table) return std::unexpected(std::move(table.error()));
      schema.tables.emplace(entry.name, std::move(*table));
    }
    schema.entries.insert(std::move(entry));
  }
  return schema;
}

// Makes the old text at a version where it was in use and lets the later migrations work on it.
// Version 30 is built at 30 and rewritten. Version 50 is built at 42, rewritten, and then migrated
// through 50, so migration 43 meets the old sessions table as it would in a long-used database.
std::expected<db::Connection, std::string> legacy_schema(const LegacyVariant& variant, std::int64_t version) {
  auto failed = [](std::string_view error) {
    return std::unexpected(fmt::format("could not build the reference schema for verification: {}", error));
  };
  auto schema = build_reference_schema(std::min(version, variant.last_version));
  if (!schema) return schema;
  if (auto applied = schema->execute_batch(variant.sql); !applied) return failed(applied.error().message);
  if (version > variant.last_version) {
    if (auto migrated = db::migrations::run_migrations(schema->handle(), migrations_through(version)); !migrated) {
      return failed(migrated.error().message);
    }
  }
  return schema;
}

}  // namespace

// The schema of the migrations themselves comes first, which decides the wording of refusals
// later. Version 0 yields only that one; from version 1 on the legacy form is added, also beyond
// 42, where legacy_schema migrates it.
std::expected<std::vector<db::Connection>, std::string> historical_schemas(std::int64_t version) {
  std::vector<db::Connection> schemas;
  auto own = build_reference_schema(version);
  if (!own) return std::unexpected(std::move(own.error()));
  schemas.push_back(std::move(*own));
  for (const LegacyVariant& variant : kLegacyVariants) {
    if (version < variant.first_version) continue;
    auto legacy = legacy_schema(variant, version);
    if (!legacy) return std::unexpected(std::move(legacy.error()));
    schemas.push_back(std::move(*legacy));
  }
  return schemas;
}

// Goes through the candidate's entries only, so a table the candidate lacks is not noticed here;
// the candidate build looks for protected tables after the migration. Two tables may agree with
// different references, but a table that references share has to agree with one of them in full.
std::expected<void, std::string> refuse_unknown_definitions(sqlite3* candidate,
                                                            const std::vector<db::Connection>& references) {
  std::vector<ReferenceSchema> known;
  for (const db::Connection& reference : references) {
    auto schema = read_reference(reference.handle());
    if (!schema) return std::unexpected(technical(schema.error()));
    known.push_back(std::move(*schema));
  }
  auto theirs = schema_entries(candidate);
  if (!theirs) return std::unexpected(technical(theirs.error()));
  for (const SchemaEntry& entry : *theirs) {
    if (entry.type != "table") {
      // Triggers, views and indexes must be a reference's own: same name, table and text.
      const bool own = std::any_of(known.begin(), known.end(),
                                   [&](const ReferenceSchema& schema) { return schema.entries.contains(entry); });
      if (!own) return std::unexpected(schema_object_refusal(entry.type, entry.name));
      continue;
    }
    std::optional<std::string> first_difference;
    bool matched = false;
    bool shared = false;
    std::optional<Table> table;
    for (const ReferenceSchema& schema : known) {
      const auto ours = schema.tables.find(entry.name);
      if (ours == schema.tables.end()) continue;
      shared = true;
      // Read at most once, and only if a reference has a table of that name, then compared with
      // the references in turn.
      if (!table) {
        auto read = read_table(candidate, entry);
        if (!read) return std::unexpected(technical(read.error()));
        table = std::move(*read);
      }
      auto difference = table_difference(*table, ours->second);
      if (!difference) {
        matched = true;
        break;
      }
      // The difference from the first reference that has the table is kept, so a refusal speaks of
      // the migrations' own schema where that one has the table.
      if (!first_difference) first_difference = std::move(difference);
    }
    // Sharing a name without a match means at least one comparison left a difference, so
    // first_difference has a value here.
    if (shared && !matched) return std::unexpected(schema_refusal(entry.name, *first_difference));
  }
  return {};
}

std::expected<void, std::string> refuse_definitions_not_written_at(sqlite3* db, std::int64_t version) {
  auto references = historical_schemas(version);
  if (!references) return std::unexpected(std::move(references.error()));
  return refuse_unknown_definitions(db, *references);
}

}  // namespace palisor::restore

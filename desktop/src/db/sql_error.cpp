#include "db/sql_error.hpp"

#include <sqlite3.h>

#include <utility>

namespace palisor::db {

SqlError SqlError::from_sqlite(sqlite3* db, int rc) {
  // The connection's message belongs to this failure only when its error code is this one; calls
  // such as the key API report a code without leaving a message on the connection.
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) {
    return SqlError{Kind::Sqlite, sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
  }
  return SqlError{Kind::Sqlite, rc, sqlite3_errstr(rc)};
}

SqlError SqlError::sqlite(int rc, std::string message) { return SqlError{Kind::Sqlite, rc, std::move(message)}; }

SqlError SqlError::conversion(std::string message) { return SqlError{Kind::Conversion, 0, std::move(message)}; }

SqlError SqlError::interface(std::string message) { return SqlError{Kind::Interface, 0, std::move(message)}; }

}  // namespace palisor::db

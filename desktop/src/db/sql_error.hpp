// SqlError: a failure of the database interface (an SQLite result code, a value that does not
// convert to the type a reader asked for, or a misuse such as a required row that is missing).
// Plain values, safe from any thread.
#pragma once

#include <string>

struct sqlite3;

namespace palisor::db {

struct SqlError {
  enum class Kind {
    Sqlite,      // SQLite reported a result code
    Conversion,  // a stored value does not read as the requested type, or the column is not in the row
    Interface,   // any other failure of the interface (no row where one was required, …)
  };

  Kind kind = Kind::Interface;
  int code = 0;         // the (extended) SQLite result code for Kind::Sqlite, else 0
  std::string message;  // the display text

  // The primary result code (the low byte of the extended code).
  int primary_code() const { return code & 0xff; }

  // The failure of an SQLite call on `db` that answered `rc`: SQLite's own message when the
  // connection carries it, else the generic text of the result code.
  static SqlError from_sqlite(sqlite3* db, int rc);
  // A failure with a result code and a text of our own (the connection carries no message).
  static SqlError sqlite(int rc, std::string message);
  static SqlError conversion(std::string message);
  static SqlError interface(std::string message);
};

}  // namespace palisor::db

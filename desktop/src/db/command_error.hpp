// DbCommandError: the error answer of the data commands (a code and a message), the conversions
// that make most of them, and the writer that turns a data command's outcome into its answer.
// Plain values and pure functions, safe from any thread.
#pragma once

#include "core/command.hpp"
#include "core/json.hpp"
#include "db/sql_error.hpp"

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace palisor::db {

struct DbCommandError {
  // The numeric values are those of this order.
  enum class Code {
    Locked,               // SQLite BUSY or LOCKED
    ConstraintViolation,  // SQLite CONSTRAINT
    NotFound,             // only from commands that look one record up and say so
    Corruption,           // SQLite READONLY, IOERR, CORRUPT, FULL or NOTADB
    SerializationError,   // a column value that does not read, and every JSON failure
    LockPoisoned,         // a connection lock left poisoned by a failed holder
    Unavailable,          // the main database is marked unavailable
    Other,                // everything else
  };

  Code code;
  std::string message;

  // {"code": …, "message": …}, in this order.
  OrderedJson to_json() const;
};

// "Locked", "ConstraintViolation", … as the front end receives them.
std::string_view code_text(DbCommandError::Code code);

// The code and message of a database-interface failure: SQLite failures by their primary result
// code, conversion failures as SerializationError, the rest as Other; the message is its text.
DbCommandError command_error_from_sqlite(const SqlError& error);

// SerializationError with a JSON failure's display text.
DbCommandError command_error_from_json(std::string_view message);

// LockPoisoned with "poisoned lock: another task failed inside".
DbCommandError lock_poisoned_error();

// A data command's typed answer (core/answer_form.hpp): its result T, or its error object.
template <class T>
using DbOutcome = std::expected<T, DbCommandError>;
// The failure form of a typed data command: the error object and every code it may carry.
std::string failure_form(std::type_identity<DbCommandError>);
inline OrderedJson failure_value(DbCommandError&& error) { return error.to_json(); }

}  // namespace palisor::db

/*
 * Turns SQLite, JSON and poisoned-lock failures into one error value of a code and a message, and
 * writes that value as JSON. The spelling of a code comes from code_text, which both the JSON form
 * and the description in failure_form use, so the two agree. SQLite and JSON messages pass through
 * unchanged.
 */
#include "db/command_error.hpp"

#include "core/poisonable.hpp"

#include <sqlite3.h>

namespace palisor::db {

std::string_view code_text(DbCommandError::Code code) {
  switch (code) {
    case DbCommandError::Code::Locked: return "Locked";
    case DbCommandError::Code::ConstraintViolation: return "ConstraintViolation";
    case DbCommandError::Code::NotFound: return "NotFound";
    case DbCommandError::Code::Corruption: return "Corruption";
    case DbCommandError::Code::SerializationError: return "SerializationError";
    case DbCommandError::Code::LockPoisoned: return "LockPoisoned";
    case DbCommandError::Code::Unavailable: return "Unavailable";
    case DbCommandError::Code::Other: return "Other";
  }
  // Reached only by a value outside the enumerators; leaving out a default label lets the compiler
  // warn when a new code has no case.
  return "Other";
}

OrderedJson DbCommandError::to_json() const {
  OrderedJson value = OrderedJson::object();
  value["code"] = code_text(code);
  value["message"] = message;
  return value;
}

DbCommandError command_error_from_sqlite(const SqlError& error) {
  using Code = DbCommandError::Code;
  Code code = Code::Other;
  switch (error.kind) {
    case SqlError::Kind::Sqlite:
      // The cases are primary codes, which SQLite keeps in the low byte of an extended one:
      // SQLITE_CONSTRAINT_UNIQUE is 2067, or 8 * 256 + 19, and 19 is SQLITE_CONSTRAINT.
      switch (error.primary_code()) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED: code = Code::Locked; break;
        case SQLITE_CONSTRAINT: code = Code::ConstraintViolation; break;
        // Corruption also covers a read-only database, a full disk and I/O errors, so the code
        // alone does not prove a damaged file.
        case SQLITE_READONLY:
        case SQLITE_IOERR:
        case SQLITE_CORRUPT:
        case SQLITE_FULL:
        case SQLITE_NOTADB: code = Code::Corruption; break;
        default: code = Code::Other; break;
      }
      break;
    case SqlError::Kind::Conversion: code = Code::SerializationError; break;
    case SqlError::Kind::Interface: code = Code::Other; break;
  }
  return DbCommandError{code, error.message};
}

DbCommandError command_error_from_json(std::string_view message) {
  return DbCommandError{DbCommandError::Code::SerializationError, std::string(message)};
}

std::string failure_form(std::type_identity<DbCommandError>) {
  using Code = DbCommandError::Code;
  std::string codes;
  // This list is kept by hand: a code added to the enum must be added here too, or the description
  // omits it.
  for (Code code : {Code::Locked, Code::ConstraintViolation, Code::NotFound, Code::Corruption, Code::SerializationError,
                    Code::LockPoisoned, Code::Unavailable, Code::Other}) {
    codes += std::string(codes.empty() ? "" : ", ") + "\"" + std::string(code_text(code)) + "\"";
  }
  return "a data error object `{\"code\": …, \"message\": …}`, the code one of " + codes;
}

DbCommandError lock_poisoned_error() {
  return DbCommandError{DbCommandError::Code::LockPoisoned, std::string(PoisonError::kText)};
}

}  // namespace palisor::db

// Former home of the database helpers over a plain SQLite handle, kept only so that files which
// still include it build: every name below is the shared one from db/statements.hpp, which new
// code includes instead. Thread rules are those of db/statements.hpp.
#pragma once

#include "db/statements.hpp"

namespace palisor::db::sql {

using palisor::db::exec_batch;
using palisor::db::execute;
using palisor::db::query_int64;
using palisor::db::query_text;
using palisor::db::SqlError;
using palisor::db::Statement;

}  // namespace palisor::db::sql

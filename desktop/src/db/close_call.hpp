// The seam through which Connection::close closes an SQLite handle, so that tests can make a close
// fail the way SQLite does when a statement of the connection is unfinished. Process-wide; any
// thread.
#pragma once

struct sqlite3;

namespace palisor::db {

// The call that closes an SQLite handle (sqlite3_close by default), answering its result code.
using CloseCall = int (*)(sqlite3* db);

// Puts `call` in place of sqlite3_close for Connection::close while the object lives; the drop or
// replacement of a connection always closes for real.
class ScopedCloseCall {
 public:
  explicit ScopedCloseCall(CloseCall call);
  ~ScopedCloseCall();
  ScopedCloseCall(const ScopedCloseCall&) = delete;
  ScopedCloseCall& operator=(const ScopedCloseCall&) = delete;

 private:
  CloseCall previous_;
};

}  // namespace palisor::db

// A file layer of the database engine (an SQLite VFS over the default one, made the default while
// the object lives) that acts on the writes to a file whose name holds `name_part` and ends with
// `suffix`:
// - HeldEngineWrites holds the first such write until the test lets it go: a re-key stopped in
//   the middle of its one engine call, its journal written;
// - FailingEngineWrites fails every such write that reaches past a size, as a full disk or a
//   failing one does: a re-key whose journal or page writes fail inside its one engine call.
// One object of either kind at a time; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace palisor::testing {

class HeldEngineWrites {
 public:
  HeldEngineWrites(std::string name_part, std::string suffix);
  ~HeldEngineWrites();  // lets a held write go and restores the previous default
  HeldEngineWrites(const HeldEngineWrites&) = delete;
  HeldEngineWrites& operator=(const HeldEngineWrites&) = delete;

  // Whether a write is held now, waiting for it up to `limit` of real time.
  bool wait_until_held(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Lets the held write (and every later one) go.
  void release();
};

class FailingEngineWrites {
 public:
  // Every write to a matching file that ends past `room` bytes answers `result_code` (an SQLite
  // result code such as SQLITE_FULL or SQLITE_IOERR_WRITE) and writes nothing.
  FailingEngineWrites(std::string name_part, std::string suffix, std::int64_t room, int result_code);
  ~FailingEngineWrites();  // restores the previous default
  FailingEngineWrites(const FailingEngineWrites&) = delete;
  FailingEngineWrites& operator=(const FailingEngineWrites&) = delete;

  // How many writes have failed so far.
  int failed_writes() const;
};

}  // namespace palisor::testing

// HeldEngineWrites: a file layer of the database engine (an SQLite VFS over the default one, made
// the default while the object lives) that holds the first write to a file whose name holds
// `name_part` and ends with `suffix` until the test lets it go: a re-key stopped in the middle of
// its one engine call, its journal written. One object at a time; any thread.
#pragma once

#include <chrono>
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

}  // namespace palisor::testing

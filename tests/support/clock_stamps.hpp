// The stamps SQLite's clock gives the snapshots and recovery copies their names by, for tests that
// must take the name of whatever second the code under test reads. Any thread.
#pragma once

#include "db/connection.hpp"
#include "db/snapshot_names.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace palisor::testing {

// The stamp SQLite gives for now plus `offset` seconds.
inline std::string stamp_at(std::int64_t offset) {
  sqlite3* raw = nullptr;
  sqlite3_open(":memory:", &raw);
  db::Connection memory(raw);
  return db::snapshot_stamp(memory.handle(), offset).value();
}

// The stamps of the next `count` seconds, counted from one second of the clock: taken again when a
// second boundary fell between the readings, which would leave a hole in the run.
inline std::vector<std::string> stamps_from_now(int count) {
  for (;;) {
    const std::string first = stamp_at(0);
    std::vector<std::string> stamps;
    for (int offset = 0; offset < count; ++offset) stamps.push_back(stamp_at(offset));
    if (stamp_at(0) == first) return stamps;
  }
}

}  // namespace palisor::testing

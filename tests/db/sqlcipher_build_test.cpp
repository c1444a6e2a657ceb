// The linked SQLite is SQLCipher 4.5.5 and its files are encrypted with a raw key.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>

#include "temp_dir.hpp"

namespace {

// The key is set straight after opening, before any statement, because SQLCipher needs it for the
// first page it reads or writes. The caller closes the returned handle.
sqlite3* open_with_key(const std::string& path, const std::array<unsigned char, 32>& key) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  // A raw key is the blob literal x'<64 hex digits>' handed to the key API.
  std::string literal = "x'";
  static const char* hex = "0123456789abcdef";
  // High nibble first, two digits a byte: 0x0f becomes "0f", so 32 bytes always give 64 digits.
  for (unsigned char b : key) { literal += hex[b >> 4]; literal += hex[b & 15]; }
  literal += "'";
  EXPECT_EQ(sqlite3_key_v2(db, "main", literal.data(), static_cast<int>(literal.size())), SQLITE_OK);
  return db;
}

std::string query_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::string out;
  if (sqlite3_step(stmt) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  // The text is already copied into `out`; SQLite's column pointer dies with the statement.
  sqlite3_finalize(stmt);
  return out;
}

TEST(SqlCipherBuild, RawKeyFileRoundTripsAndIsEncrypted) {
  palisor::testing::TempDir dir;
  const std::string path = (dir / "probe.db").string();
  std::array<unsigned char, 32> key{};
  // The largest value is 31 * 7 + 1 = 218, so no byte wraps and all 32 differ.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);

  sqlite3* db = open_with_key(path, key);
  EXPECT_EQ(query_text(db, "PRAGMA cipher_version"), "4.5.5 community");
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(v TEXT); INSERT INTO t VALUES('kept')", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  // A fresh connection has to decrypt the row from the file, not from the first one's page cache.
  db = open_with_key(path, key);
  EXPECT_EQ(query_text(db, "SELECT v FROM t"), "kept");
  sqlite3_close(db);

  std::ifstream file(path, std::ios::binary);
  char header[16] = {};
  file.read(header, sizeof header);
  // A short read would leave zeros in `header`, and the inequality below would pass without
  // proving anything.
  ASSERT_EQ(file.gcount(), 16);
  EXPECT_NE(std::memcmp(header, "SQLite format 3\0", 16), 0);
}

}  // namespace

// What the bundle transfer tests share: a temporary data folder with the bundle roots, an
// installed database key for the inbox, a FaultyFs over the real file system, and small file
// helpers.
#pragma once

#include "companion/inbox.hpp"
#include "db/key_slot.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace palisor::testing {

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline db::DatabaseKey test_database_key(std::uint8_t first = 0) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return db::DatabaseKey(bytes);
}

// A data folder with an installed database key; the key slot is emptied again afterwards.
class BundleWorld : public ::testing::Test {
 protected:
  BundleWorld() { db::cache_database_key(test_database_key()); }
  ~BundleWorld() override { db::clear_cached_database_key(true); }

  companion::BundleRoots roots() {
    auto opened = companion::open_bundle_roots(dir.path(), files);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return std::move(*opened);
  }
  std::filesystem::path inbox(const std::string& name = "") const { return dir.path() / "BundleInbox" / name; }
  std::filesystem::path staging(const std::string& name = "") const { return dir.path() / "BundleStaging" / name; }

  TempDir dir;
  fs::FaultyFs files;
};

}  // namespace palisor::testing

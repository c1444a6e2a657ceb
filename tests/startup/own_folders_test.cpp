// Every cleanup of a folder of the program's own in the data folder (the dictation temp folder,
// the recovery folder, the records of copies) with something else in that folder's place: a link
// to a folder of the user's files named as the program names its own, a link to a file, a
// dangling link, a user's file. Nothing of the user's is read, removed or written; what stood
// there is set aside as it was, a Warn line says what it was, and a new folder takes its place.
#include "backup/copy_sweep.hpp"
#include "startup/durable_write_leftovers.hpp"
#include "startup/recovery_copy.hpp"
#include "voice/dictation_sweep.hpp"

#include "capture_sink.hpp"
#include "startup_world.hpp"
#include "test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace palisor::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;

// Everything under `root`, a link not followed: relative path -> content, "link to <target>" or
// "folder".
std::map<std::string, std::string> tree_of(const stdfs::path& root) {
  std::map<std::string, std::string> tree;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string relative = stdfs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      tree[relative] = "link to " + stdfs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      tree[relative] = "folder";
    } else {
      tree[relative] = read_file_text(it->path());
    }
  }
  return tree;
}

struct Cleanup {
  const char* what;
  const char* folder;            // its name in the data folder
  std::string_view log_target;
  // The user's files named as the program names its own there (relative paths and content).
  std::map<std::string, std::string> own_named;
  std::function<void(const stdfs::path& data)> run;
};

struct Shape {
  const char* what;
  std::function<void(const stdfs::path& place, const stdfs::path& documents)> make;
  const char* found;  // how the Warn line names what stood there
};

TEST(OwnFoldersTest, NoCleanupActsThroughWhatStandsInItsFolderPlace) {
  const std::vector<Cleanup> cleanups = {
      {"the dictation sweep", "voice-temp", "palisor_lib::dictation",
       {{"palisor_dictation_lecture.wav", "a lecture"}, {"palisor_voice_memo.m4a", "a memo"},
        {"palisor_dictation_8_0.wav", "a recording"}},
       [](const stdfs::path& data) { voice::sweep_dictation_temp_files(data / "voice-temp", fs::real_fs()); }},
      {"the recovery copy", "recovery", "palisor_lib::db::recovery_copy",
       {{".staging-1-2/thesis.odt", "a thesis"}, {".staging-1-2/palisor.db", "a user's database"},
        {".staging-3-4/palisor.db", "another user's database"}, {"damaged-20260101T000000Z/palisor.db", "old"}},
       [](const stdfs::path& data) {
         put_file(data / "palisor.db", "the live records");
         const auto copied = startup::make_recovery_copy(data / "palisor.db", data / "recovery", IoPorts{});
         ASSERT_TRUE(copied) << copied.error();
         EXPECT_EQ(copied->parent_path(), data / "recovery");
         EXPECT_EQ(file_text(*copied / "palisor.db"), "the live records");
       }},
      {"the sweep of records of copies", "unfinished-copies", "palisor_lib::backup",
       {{"0123456789abcdef.json", "{}"}, {"fedcba9876543210.part", ""}},
       [](const stdfs::path& data) { (void)backup::sweep_copy_records(fs::real_fs(), data / "unfinished-copies"); }},
  };
  const std::vector<Shape> shapes = {
      {"a link to a folder of the user's files",
       [](const stdfs::path& place, const stdfs::path& documents) { stdfs::create_symlink(documents, place); },
       "is a symbolic link to "},
      {"a link to a file",
       [](const stdfs::path& place, const stdfs::path& documents) {
         stdfs::create_symlink(documents / "notes.txt", place);
       },
       "is a symbolic link to "},
      {"a dangling link",
       [](const stdfs::path& place, const stdfs::path& documents) { stdfs::create_symlink(documents / "gone", place); },
       "is a symbolic link to "},
      {"a user's file",
       [](const stdfs::path& place, const stdfs::path&) { put_file(place, "the user's file"); }, "is a file of 15 bytes"},
  };
  for (const Cleanup& cleanup : cleanups) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(std::string(cleanup.what) + " with " + shape.what);
      TempDir data;
      TempDir documents;
      put_file(documents / "notes.txt", "the user's notes");
      for (const auto& [name, content] : cleanup.own_named) put_file(documents / name, content);
      const stdfs::path place = data / cleanup.folder;
      shape.make(place, documents.path());
      const auto user_tree = tree_of(documents.path());
      const auto stood = stdfs::symlink_status(place).type() == stdfs::file_type::symlink
                             ? "link to " + stdfs::read_symlink(place).string()
                             : read_file_text(place);
      ScopedCapture capture;

      cleanup.run(data.path());

      EXPECT_EQ(tree_of(documents.path()), user_tree) << "something of the user's was removed or written";
      EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(place))) << "no folder of the program's own took its place";
      std::vector<std::string> aside;
      for (const std::string& name : sorted_file_names(data.path())) {
        if (name.starts_with(std::string(cleanup.folder) + ".set-aside-")) aside.push_back(name);
      }
      if (aside.size() != 1u) {
        ADD_FAILURE() << "what stood there was not set aside: " << ::testing::PrintToString(sorted_file_names(data.path()));
        continue;
      }
      const stdfs::path set_aside = data / aside[0];
      EXPECT_EQ(stdfs::is_symlink(set_aside) ? "link to " + stdfs::read_symlink(set_aside).string()
                                             : read_file_text(set_aside),
                stood);
      EXPECT_THAT(capture.sink().messages(logging::Level::Warn, cleanup.log_target),
                  Contains(AllOf(HasSubstr(place.string() + " " + shape.found),
                                 HasSubstr("nothing in it was read or removed"), HasSubstr("renamed " + aside[0]))));
    }
  }
}

// In the data folder itself, an entry named as a leftover of the program's own is removed only
// when it is a regular file: a link of that name stays, and so does what it leads to.
TEST(OwnFoldersTest, ALeftoverNamedLinkInTheDataFolderIsLeftWithItsTarget) {
  TempDir data;
  TempDir documents;
  put_file(documents / "thesis.odt", "a thesis");
  const std::string hex(32, 'a');
  put_file(data / ("last-opened-by.tmp-" + hex), "a leftover");
  stdfs::create_symlink(documents / "thesis.odt", data / ("relocation-state.tmp-" + hex));
  stdfs::create_symlink(documents.path(), data / ("instance-ending.tmp-" + hex));

  startup::remove_durable_write_leftovers(data.path(), fs::real_fs());

  EXPECT_EQ(sorted_file_names(data.path()),
            (std::vector<std::string>{"instance-ending.tmp-" + hex, "relocation-state.tmp-" + hex}));
  EXPECT_EQ(file_text(documents / "thesis.odt"), "a thesis");
}

}  // namespace
}  // namespace palisor::testing

// Every cleanup of a folder of the program's own in the data folder (the dictation temp folder,
// the recovery folder, the snapshots folder, the records of copies) with something else in that folder's place: a link
// to a folder of the user's files named as the program names its own, a link to a file, a
// dangling link, a user's file. Nothing of the user's is read, removed or written; what stood
// there is set aside as it was, a Warn line says what it was, and a new folder takes its place.
// And every cleanup of entries of the program's names with something else at such an entry: a
// folder holding a user's file besides what the program puts there, a link to the user's files,
// a link in place of one of the program's files inside: it is left whole, with a Warn line; an
// entry holding only what the program makes goes.
#include "backup/copy_sweep.hpp"
#include "companion/inbox.hpp"
#include "models/adapter_archive.hpp"
#include "snapshots/leftovers.hpp"
#include "startup/durable_write_leftovers.hpp"
#include "startup/ending_note.hpp"
#include "startup/pending_launch_log.hpp"
#include "startup/recovery_copy.hpp"
#include "startup/setup_app.hpp"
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
         const auto copied = startup::make_recovery_copy(data / "palisor.db", data / "recovery", true, IoPorts{});
         ASSERT_TRUE(copied) << copied.error();
         EXPECT_EQ(copied->parent_path(), data / "recovery");
         EXPECT_EQ(file_text(*copied / "palisor.db"), "the live records");
       }},
      {"the sweep of snapshot staging", "snapshots", "palisor_lib::snapshots",
       {{"daily-20250301T093000Z.db.4120.3.tmp", "a user's file"}, {"snapshot-state.json.1.2.tmp", "{}"}},
       [](const stdfs::path& data) {
         snapshots::clean_leftover_staging_files(data / "snapshots", snapshots::LeftoverFolder::Snapshots);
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

// A cleanup of entries named as the program names its own, run over a data folder.
struct EntryCleanup {
  const char* what;
  std::string entry;  // its path in the data folder
  // For an entry that is a folder: what the program puts in it (relative path -> content). Empty
  // for an entry that is a file.
  std::map<std::string, std::string> own;
  std::string_view log_target;
  std::function<void(StartupWorld& world)> run;
  // Its files are of any plain name (an archive's members), so a user's file among them cannot be
  // told apart; a link or a folder among them still can.
  bool any_file_name = false;
};

// The start with the instance lock, which runs every start-up sweep.
void full_start(StartupWorld& world) {
  ASSERT_TRUE(startup::setup_app(world.app(), world.ports()));
  ASSERT_EQ(world.shell().window_labels(), std::vector<std::string>{"main"});
}

struct EntryShape {
  const char* what;
  bool folders_only;  // only for an entry that is a folder
  bool removed;       // the program's own: the cleanup removes it
  bool user_file;     // a user's file among the program's files
  // Makes `place` and answers what the Warn line says of it.
  std::function<std::string(const EntryCleanup& cleanup, const stdfs::path& place, const stdfs::path& documents)> make;
};

TEST(OwnFoldersTest, NoCleanupRemovesAnEntryOfItsNameThatHoldsWhatItDoesNotMake) {
  const std::string hex(32, 'a');
  const std::vector<EntryCleanup> cleanups = {
      {"the clean-up of an interrupted landing", "BundleInbox/landing01.sealing",
       {{"manifest.json", "sealed"}, {"envelope.json", "sealed"}, {"clips/0.aac", "sealed"}},
       "palisor_lib::bundle_transfer",
       [](StartupWorld& world) { companion::clean_up_bundle_inbox(world.data_dir(), fs::real_fs()); }},
      {"the clean-up of a landed bundle's staging", "BundleStaging/landed01",
       {{"manifest.json", "{}"}, {"journal.jsonl", "{}"}, {"clips/3.aac", "audio"}}, "palisor_lib::bundle_transfer",
       [](StartupWorld& world) {
         stdfs::create_directories(world.data_dir() / "BundleInbox" / "landed01" / "clips");
         companion::clean_up_bundle_inbox(world.data_dir(), fs::real_fs());
       }},
      {"the sweep of recovery staging", "recovery/.staging-1-2", {{"palisor.db", "a copy"}, {"palisor.db-wal", "w"}},
       "palisor_lib::db::recovery_copy",
       [](StartupWorld& world) {
         put_file(world.data_dir() / "palisor.db", "the live records");
         ASSERT_TRUE(startup::make_recovery_copy(world.data_dir() / "palisor.db", world.data_dir() / "recovery", true,
                                                 IoPorts{}));
       }},
      {"the sweep of snapshot staging", "snapshots/daily-20250301T093000Z.db.4120.3.tmp", {}, "palisor_lib::snapshots",
       [](StartupWorld& world) {
         snapshots::clean_leftover_staging_files(world.data_dir() / "snapshots", snapshots::LeftoverFolder::Snapshots);
       }},
      {"the sweep of the restore candidate", "palisor.db.restoring", {}, "palisor_lib::snapshots", full_start},
      {"the sweep of restore sources", ".palisor-restore-source-0123456789abcdef", {}, "palisor_lib::snapshots",
       full_start},
      {"the dictation sweep", "voice-temp/palisor_dictation_8_0.wav", {}, "palisor_lib::dictation",
       [](StartupWorld& world) { voice::sweep_dictation_temp_files(world.voice_temp(), fs::real_fs()); }},
      {"the sweep of durable writes", "last-opened-by.tmp-" + hex, {}, "palisor_lib::startup",
       [](StartupWorld& world) { startup::remove_durable_write_leftovers(world.data_dir(), fs::real_fs()); }},
      {"the removal of the ending note", "instance-ending.json", {}, "palisor_lib::startup",
       [](StartupWorld& world) { startup::remove_ending_note(fs::real_fs(), world.data_dir()); }},
      {"the replay of the pending launch log", "launch-gate-pending.log", {}, "palisor_lib::startup",
       [](StartupWorld& world) { startup::replay_pending_launch_log(world.data_dir(), fs::real_fs()); }},
      {"the sweep of the adapter work folder", "adapter-work/x.tar-4294967298",
       {{"adapter_config.json", "{}"}, {"adapters.safetensors", "weights"}}, "palisor_lib::model_manager",
       [](StartupWorld& world) { models::clear_adapter_work_dir(IoPorts{.env = world.env()}); }, true},
  };
  const std::vector<EntryShape> shapes = {
      {"only what the program makes there", false, true, false,
       [](const EntryCleanup& cleanup, const stdfs::path& place, const stdfs::path&) {
         if (cleanup.own.empty()) put_file(place, "a leftover");
         for (const auto& [name, content] : cleanup.own) put_file(place / name, content);
         return std::string();
       }},
      {"a folder of its name holding a user's file", false, false, true,
       [](const EntryCleanup& cleanup, const stdfs::path& place, const stdfs::path&) {
         stdfs::create_directories(place);
         for (const auto& [name, content] : cleanup.own) put_file(place / name, content);
         put_file(place / "notes.txt", "the user's notes");
         return cleanup.own.empty() ? place.string() + " is a folder" : "named notes.txt";
       }},
      {"a link of its name to the user's folder", false, false, false,
       [](const EntryCleanup&, const stdfs::path& place, const stdfs::path& documents) {
         stdfs::create_directories(place.parent_path());
         stdfs::create_symlink(documents, place);
         return place.string() + " is a symbolic link";
       }},
      {"a link in place of one of its files", true, false, false,
       [](const EntryCleanup& cleanup, const stdfs::path& place, const stdfs::path& documents) {
         for (const auto& [name, content] : cleanup.own) put_file(place / name, content);
         const std::string linked = cleanup.own.begin()->first;
         stdfs::remove(place / linked);
         stdfs::create_symlink(documents / "notes.txt", place / linked);
         return "a symbolic link named " + stdfs::path(linked).filename().string();
       }},
  };
  for (const EntryCleanup& cleanup : cleanups) {
    for (const EntryShape& shape : shapes) {
      if (shape.folders_only && cleanup.own.empty()) continue;
      if (shape.user_file && cleanup.any_file_name) continue;
      SCOPED_TRACE(std::string(cleanup.what) + " with " + shape.what);
      StartupWorld world;
      TempDir documents;
      put_file(documents / "notes.txt", "the user's notes");
      for (const auto& [name, content] : cleanup.own) put_file(documents / name, content);
      const stdfs::path place = world.data_dir() / cleanup.entry;
      const std::string found = shape.make(cleanup, place, documents.path());
      const auto user_tree = tree_of(documents.path());
      const auto entry_tree = stdfs::is_directory(stdfs::symlink_status(place)) ? tree_of(place)
                                                                                 : std::map<std::string, std::string>{};
      ScopedCapture capture;

      cleanup.run(world);

      EXPECT_EQ(tree_of(documents.path()), user_tree) << "something of the user's was removed or written";
      if (shape.removed) {
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(place))) << "the program's own entry was left";
        continue;
      }
      if (stdfs::is_symlink(place)) {
        EXPECT_EQ(stdfs::read_symlink(place), documents.path());
      } else {
        ASSERT_TRUE(stdfs::is_directory(place)) << "the entry is gone";
        EXPECT_EQ(tree_of(place), entry_tree) << "the entry was not left whole";
      }
      EXPECT_THAT(capture.sink().messages(logging::Level::Warn, cleanup.log_target),
                  Contains(AllOf(HasSubstr(place.string()), HasSubstr(found), HasSubstr("left where")))) << found;
    }
  }
}

}  // namespace
}  // namespace palisor::testing

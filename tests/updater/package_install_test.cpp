// Installing a package into an install tree in a temporary folder: the switch of "current", the
// versions kept and removed, trees outside the layout, hostile archives, and a fault at every
// file step (injected through FaultyFs) leaving "current" on the running version.
#include "updater/package_install.hpp"

#include "capture_sink.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "temp_dir.hpp"
#include "update_fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

namespace palisor::updater {
namespace {

namespace stdfs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
using ::testing::UnorderedElementsAre;
using testing::TarMember;
using Kind = testing::TarMember::Kind;

// <root>/versions/{0.9.0,1.0.0}, <root>/current -> versions/1.0.0.
struct InstallTree {
  InstallTree() {
    for (const char* version : {"0.9.0", "1.0.0"}) {
      stdfs::create_directories(versions() / version);
      std::ofstream(versions() / version / "palisor") << "#!/bin/sh\necho " << version << "\n";
    }
    // The link's target is relative to the root, the form that current() reads back and the tests
    // compare.
    stdfs::create_directory_symlink("versions/1.0.0", root.path() / "current");
  }
  stdfs::path versions() const { return root.path() / "versions"; }
  // Names 1.0.0 as the running version whatever current points at by then, so a second install
  // through it still treats 1.0.0 as the version to keep.
  InstallLayout layout() const { return InstallLayout{root.path(), "1.0.0"}; }
  std::string current() const { return stdfs::read_symlink(root.path() / "current").string(); }
  // The names come in whatever order the folder gives, so callers compare them without order.
  std::vector<std::string> entries(const stdfs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
  }
  testing::TempDir root;
};

TEST(PackageInstallTest, SwitchesCurrentKeepsThePreviousVersionAndDropsOlderOnes) {
  InstallTree tree;
  // Leftovers of an interrupted install: a half-filled staging folder for the same version under
  // another token, and a switch link that was never renamed. The install has to clear both.
  stdfs::create_directories(tree.versions() / ".staging-1.1.0-0123456789abcdef" / "lib");
  std::ofstream(tree.versions() / ".staging-1.1.0-0123456789abcdef" / "lib" / "data.bin") << "half";
  stdfs::create_symlink("versions/0.9.0", tree.root.path() / ".current-fedcba9876543210");
  const std::string package = testing::make_package("1.1.0");
  auto installed = install_package(tree.layout(), package, "1.1.0", fs::real_fs());
  ASSERT_TRUE(installed) << installed.error();
  // The answer is the path through the link, so it stays right after later switches.
  EXPECT_EQ(*installed, tree.root.path() / "current" / "palisor");
  EXPECT_EQ(tree.current(), "versions/1.1.0");
  // 1.0.0 stays because it was the running version; 0.9.0 and the old staging folder are gone.
  EXPECT_THAT(tree.entries(tree.versions()), UnorderedElementsAre("1.0.0", "1.1.0"));
  EXPECT_THAT(tree.entries(tree.root.path()), UnorderedElementsAre("versions", "current"));
  const auto program = stdfs::status(tree.root.path() / "current" / "palisor");
  EXPECT_EQ(program.type(), stdfs::file_type::regular);
  // The program ends as 0700 and the data file as 0600, with nothing for group or others; the mask
  // leaves set-id and sticky bits out of the comparison.
  EXPECT_EQ(program.permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  EXPECT_EQ(stdfs::status(tree.versions() / "1.1.0" / "lib" / "data.bin").permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_EQ(stdfs::file_size(tree.versions() / "1.1.0" / "lib" / "data.bin"), 5000u);

  // The layout is recognised through the new link, and the old version is still there to go back to.
  const auto layout = install_layout_of(tree.versions() / "1.1.0" / "palisor", fs::real_fs());
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->root, tree.root.path());
  EXPECT_EQ(layout->running_version, "1.1.0");
}

// The install root holds what the program installed and perhaps what the user put there: only
// entries of an install's names and shapes go (a folder of a version's or a staging folder's name
// holding regular files and folders, a link ".current-<token>"); anything else is left whole, a
// link's target untouched, with a Warn line.
TEST(PackageInstallTest, OnlyWhatAnInstallMakesIsRemovedFromTheInstallRoot) {
  struct Case {
    const char* what;
    std::string entry;  // relative to the install root
    std::function<void(const stdfs::path& place, const stdfs::path& documents)> make;
    const char* found;  // what the Warn line says of it
  };
  // make prepares one entry. The 0.9.0 folder is already there from InstallTree, while the other
  // entries start out missing and are created whole. Each entry must survive an install that
  // itself succeeds.
  const std::vector<Case> cases = {
      {"an older version holding a link", "versions/0.9.0",
       [](const stdfs::path& place, const stdfs::path& documents) {
         stdfs::create_symlink(documents / "thesis.odt", place / "thesis.odt");
       },
       "a symbolic link named thesis.odt"},
      {"an older version holding a FIFO", "versions/0.9.0",
       [](const stdfs::path& place, const stdfs::path&) {
         stdfs::create_directories(place / "run");
         // An ASSERT in a lambda ends only the lambda, so the test itself would go on without the
         // FIFO.
         ASSERT_EQ(::mkfifo((place / "run" / "pipe").c_str(), 0600), 0);
       },
       "a FIFO, socket or device named pipe"},
      {"a user's folder in the versions folder", "versions/my backups",
       [](const stdfs::path& place, const stdfs::path&) {
         stdfs::create_directories(place);
         std::ofstream(place / "palisor") << "kept";
       },
       "is not named as a version"},
      {"a link in an older version's place", "versions/0.8.0",
       [](const stdfs::path& place, const stdfs::path& documents) {
         stdfs::create_directory_symlink(documents, place);
       },
       "is a symbolic link, not a folder"},
      {"a staging folder's name holding a link", "versions/.staging-1.0.5-0123456789abcdef",
       [](const stdfs::path& place, const stdfs::path& documents) {
         stdfs::create_directories(place / "lib");
         stdfs::create_symlink(documents, place / "lib" / "docs");
       },
       "a symbolic link named docs"},
      {"an older version nested deeper than an install makes", "versions/0.9.0",
       [](const stdfs::path& place, const stdfs::path&) {
         stdfs::path deep = place;
         // This makes 65 folders below the version's own, one more than the limit of 64 that the
         // Warn line names.
         for (int level = 0; level < 65; ++level) deep /= "d";
         stdfs::create_directories(deep);
       },
       "nested deeper than 64"},
      {"a file of a switch link's name", ".current-0123456789abcdef",
       [](const stdfs::path& place, const stdfs::path&) { std::ofstream(place) << "kept"; },
       "is a file of 4 bytes, not a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstallTree tree;
    testing::TempDir documents;
    std::ofstream(documents / "thesis.odt") << "a thesis";
    const stdfs::path place = tree.root.path() / c.entry;
    c.make(place, documents.path());
    // symlink_status looks at the entry itself; following a link would list the documents folder
    // as if it were the entry's own content.
    const bool folder = stdfs::is_directory(stdfs::symlink_status(place));
    // Taken before the install, so a partial removal shows as a missing name; only the first level
    // is compared.
    const auto before = folder ? tree.entries(place) : std::vector<std::string>{};
    palisor::testing::ScopedCapture capture;

    auto installed = install_package(tree.layout(), testing::make_package("1.1.0"), "1.1.0", fs::real_fs());

    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(tree.current(), "versions/1.1.0");
    ASSERT_TRUE(stdfs::exists(stdfs::symlink_status(place))) << "it was removed";
    if (stdfs::is_directory(stdfs::symlink_status(place))) {
      EXPECT_THAT(tree.entries(place), UnorderedElementsAreArray(before));
    }
    // A removal that followed a link would have emptied this folder.
    EXPECT_EQ(tree.entries(documents.path()), std::vector<std::string>{"thesis.odt"});
    // Other Warn lines are allowed, but one must name the place, what was found there and that it
    // was left.
    EXPECT_THAT(capture.sink().messages(logging::Level::Warn, "palisor_lib::app_exit"),
                Contains(AllOf(HasSubstr(place.string()), HasSubstr(c.found), HasSubstr("left where"))));
  }
}

// An older version of many folders goes with one descriptor open per level of its tree, not one
// per folder: with room for few more descriptors than the tree is deep, it is removed whole.
TEST(PackageInstallTest, AnOlderVersionOfManyFoldersIsRemovedWithADescriptorPerLevel) {
  InstallTree tree;
  // There are 300 sibling folders but only three levels: 0.9.0, share and the numbered folder. One
  // descriptor per folder would need over 300, one per level about three.
  for (int i = 0; i < 300; ++i) {
    const auto folder = tree.versions() / "0.9.0" / "share" / std::to_string(i);
    stdfs::create_directories(folder);
    std::ofstream(folder / "icon.png") << i;
  }
  int open_now = 0;
  // The count includes the descriptor the iterator itself holds on this folder, which is closed
  // after the loop.
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit narrow = before;
  // Only the soft limit goes down, so putting it back needs no privilege. 64 spare descriptors are
  // plenty for three levels and far too few for 300 folders.
  narrow.rlim_cur = static_cast<rlim_t>(open_now + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &narrow), 0);
  auto installed = install_package(tree.layout(), testing::make_package("1.1.0"), "1.1.0", fs::real_fs());
  // Restored before the result is checked, so a failed assertion cannot leave the narrow limit to
  // the tests that follow.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_THAT(tree.entries(tree.versions()), UnorderedElementsAre("1.0.0", "1.1.0"));
}

// A folder of the new version left by an earlier attempt is replaced when it holds what an install
// writes; one holding anything else refuses the install in words, "current" and that folder as
// they were.
TEST(PackageInstallTest, AnEarlierAttemptsFolderIsReplacedOnlyWhenItHoldsWhatAnInstallWrites) {
  const std::string package = testing::make_package("1.1.0");
  {
    InstallTree tree;
    stdfs::create_directories(tree.versions() / "1.1.0" / "lib");
    std::ofstream(tree.versions() / "1.1.0" / "lib" / "data.bin") << "half";
    ASSERT_TRUE(install_package(tree.layout(), package, "1.1.0", fs::real_fs()));
    // 5000 bytes instead of the 4 of "half": the file comes from the package and is not kept from
    // the earlier attempt.
    EXPECT_EQ(stdfs::file_size(tree.versions() / "1.1.0" / "lib" / "data.bin"), 5000u);
  }
  InstallTree tree;
  testing::TempDir documents;
  stdfs::create_directories(tree.versions() / "1.1.0");
  // The link sits where the package has its lib folder, so writing through it would put files in
  // the documents folder.
  stdfs::create_directory_symlink(documents.path(), tree.versions() / "1.1.0" / "lib");
  palisor::testing::ScopedCapture capture;
  auto refused = install_package(tree.layout(), package, "1.1.0", fs::real_fs());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (tree.versions() / "1.1.0").string() +
                                 " holds a symbolic link named lib, which the program does not put there: " +
                                 (tree.versions() / "1.1.0").string() + " and what it holds are left where they are");
  EXPECT_EQ(tree.current(), "versions/1.0.0");
  EXPECT_TRUE(stdfs::is_symlink(tree.versions() / "1.1.0" / "lib"));
  // A refused install removes nothing older either: 0.9.0 is still there, and no staging folder is
  // left.
  EXPECT_THAT(tree.entries(tree.versions()), UnorderedElementsAre("0.9.0", "1.0.0", "1.1.0"));
}

TEST(PackageInstallTest, OnlyTheInstallLayoutUpdatesItself) {
  InstallTree tree;
  // Checked first, so the refusals below come from the paths and not from a broken tree.
  EXPECT_TRUE(install_layout_of(tree.versions() / "1.0.0" / "palisor", fs::real_fs()));
  const std::vector<stdfs::path> outside = {
      tree.versions() / "0.9.0" / "palisor",          // not what current points at
      tree.root.path() / "build" / "palisor",           // a build tree
      tree.versions() / "1.0.0" / "palisor-infer",     // another program
      "/usr/bin/palisor",
  };
  for (const auto& path : outside) EXPECT_FALSE(install_layout_of(path, fs::real_fs())) << path;
  // "current" a folder of its own, not a link.
  stdfs::remove(tree.root.path() / "current");
  // The program's path is as before and its folder still exists, but no link says any more that
  // 1.0.0 is the current version.
  stdfs::create_directory(tree.root.path() / "current");
  EXPECT_FALSE(install_layout_of(tree.versions() / "1.0.0" / "palisor", fs::real_fs()));
}

TEST(PackageInstallTest, HostileArchivesAreRefusedBeforeAnythingIsWritten) {
  const std::string top = "palisor-1.1.0/";
  // A valid program member. Cases include it so that a missing program cannot be the reason for
  // the refusal; those about the program itself or another version's folder leave it out.
  const TarMember program{top + "palisor", Kind::File, "#!/bin/sh\n", 0755};
  struct Case {
    std::string name;
    std::vector<TarMember> members;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"absolute name", {program, {"/etc/palisor", Kind::File, "x"}}, "absolute"},
      {"dot dot", {program, {top + "../escape", Kind::File, "x"}}, "not a plain path"},
      {"dot dot at the top", {program, {"../palisor-1.1.0/x", Kind::File, "x"}}, "not a plain path"},
      {"symbolic link", {program, {top + "lib", Kind::Symlink, "/etc"}}, "neither a regular file nor a folder"},
      {"hard link", {program, {top + "copy", Kind::HardLink, top + "palisor"}}, "neither a regular file nor a folder"},
      {"device", {program, {top + "tty", Kind::CharDevice}}, "neither a regular file nor a folder"},
      {"a second top folder", {program, {"other/file", Kind::File, "x"}}, "outside the folder palisor-1.1.0/"},
      {"another version's folder", {{"palisor-1.0.9/palisor", Kind::File, "x"}}, "outside the folder"},
      {"no program", {{top + "lib/x", Kind::File, "x"}}, "there is no program palisor-1.1.0/palisor"},
      {"the program a folder", {{top + "palisor", Kind::Folder}}, "there is no program"},
      {"the top a file", {{"palisor-1.1.0", Kind::File, "x"}, program}, "palisor-1.1.0 is not a folder"},
      {"a name twice", {program, program}, "appears twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallTree tree;
    const std::string archive = testing::make_tar(c.members);
    // The check alone and the whole install must give the same reason.
    EXPECT_THAT(check_package(archive, "1.1.0").error(), HasSubstr(c.expected));
    auto refused = install_package(tree.layout(), archive, "1.1.0", fs::real_fs());
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr(c.expected));
    EXPECT_EQ(tree.current(), "versions/1.0.0");
    // No staging folder and no 1.1.0 may be left, although in many cases a valid program member
    // comes before the bad one.
    EXPECT_THAT(tree.entries(tree.versions()), UnorderedElementsAre("0.9.0", "1.0.0"));
    // This is where the absolute name would have gone had it been taken as it stands.
    EXPECT_FALSE(stdfs::exists("/etc/palisor"));
  }
  EXPECT_THAT(check_package("not a tar at all, just bytes", "1.1.0").error(), HasSubstr("tar"));
  const std::string whole = testing::make_package("1.1.0");
  EXPECT_THAT(check_package(whole.substr(0, whole.size() / 2), "1.1.0").error(), HasSubstr("damaged"));
  // The version is checked too, because it becomes the name of a folder under versions; ../1.1.0
  // would climb out of it.
  EXPECT_THAT(check_package(whole, "../1.1.0").error(), HasSubstr("cannot name a folder"));
}

TEST(PackageInstallTest, AFaultAtAnyStepLeavesCurrentOnTheRunningVersion) {
  const std::string package = testing::make_package("1.1.0");
  // The patterns pick the step: .staging-* is the folder the package is unpacked into, .current-*
  // the new link that is renamed over current. The write fault gives ENOSPC, a full disk.
  const std::vector<fs::Fault> faults = {
      {fs::FsOp::CreateFolders, "*/.staging-*"},
      {fs::FsOp::Open, "*/.staging-*/palisor"},
      {fs::FsOp::Write, "*/lib/data.bin", ENOSPC},
      {fs::FsOp::SyncFile, "*/.staging-*"},
      {fs::FsOp::Close, "*/.staging-*"},
      {fs::FsOp::SyncFolder, "*/.staging-*"},
      {fs::FsOp::Rename, "*/.staging-*"},
      {fs::FsOp::SyncFolder, "*/versions"},
      {fs::FsOp::CreateSymlink, "*/.current-*"},
      {fs::FsOp::Rename, "*/.current-*"},
  };
  // Each fault twice: as a failure the install cleans up after, and as a kill at that step (no
  // removal gets through, so whatever the step left stays).
  for (const auto& fault : faults) {
    for (const bool killed : {false, true}) {
      SCOPED_TRACE(std::string(fs::op_name(fault.op)) + " " + fault.path_pattern + (killed ? ", killed" : ""));
      InstallTree tree;
      // Each round has its own file system, so faults do not add up from one round to the next.
      fs::FaultyFs files;
      files.inject(fault);
      if (killed) {
        // Removals fail on any path, which leaves the disk as a process killed at that step would.
        for (const fs::FsOp removal : {fs::FsOp::Remove, fs::FsOp::RemoveAt, fs::FsOp::RemoveFolderAt}) {
          files.inject({removal, "*"});
        }
      }
      auto failed = install_package(tree.layout(), package, "1.1.0", files);
      // Failing syncs and closes count too: the install reports an error rather than switch to
      // files that may not be on disk.
      ASSERT_FALSE(failed);
      EXPECT_EQ(tree.current(), "versions/1.0.0");
      // exists follows the link, so this also shows that the running version's folder still has
      // its program.
      EXPECT_TRUE(stdfs::exists(tree.root.path() / "current" / "palisor"));
      // After a plain failure the root is free of .current-* links; after a kill one may still be
      // there, so it is not checked.
      if (!killed) {
        EXPECT_THAT(tree.entries(tree.root.path()), UnorderedElementsAre("versions", "current"));
      }
      // A later attempt without the fault goes through, whatever the first one left.
      auto again = install_package(tree.layout(), package, "1.1.0", fs::real_fs());
      // The layout and version are the same as before, so nothing left by the first attempt, be it
      // a staging folder, a link or a 1.1.0 folder, may block this one.
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(tree.current(), "versions/1.1.0");
      EXPECT_THAT(tree.entries(tree.versions()), UnorderedElementsAre("1.0.0", "1.1.0"));
      EXPECT_THAT(tree.entries(tree.root.path()), UnorderedElementsAre("versions", "current"));
    }
  }
}

}  // namespace
}  // namespace palisor::updater

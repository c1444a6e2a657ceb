// Destination path rules on a real temporary tree: parent references, missing folders, links,
// system folders and the program's own data folder.
#include "snapshots/destination_rules.hpp"

#include <gtest/gtest.h>

#include "platform/fs/faulty_fs.hpp"
#include "snapshot_world.hpp"
#include "temp_dir.hpp"

namespace palisor::snapshots {
namespace {

using palisor::testing::TempDir;
using palisor::testing::write_file;
namespace stdfs = std::filesystem;

// Every expected path is built from the canonical root, so a comparison holds only when the answer
// has its links resolved. A path that exists is resolved whole. For a new file only the folder can
// be resolved, and the new name is put back after it.
TEST(ValidateDestinationPath, ResolvesExistingPathsAndNewFilesInExistingFolders) {
  TempDir dir;
  // The temporary folder may itself be reached through a link. Without this step the resolved
  // answers could differ from the expected paths in their leading part.
  const stdfs::path root = stdfs::canonical(dir.path());
  stdfs::create_directories(root / "a" / "b");
  write_file(root / "a" / "target.db", "x");
  stdfs::create_symlink(root / "a" / "target.db", root / "link.db");
  stdfs::create_directory_symlink(root / "a", root / "alias");

  // The last component is followed too: link.db comes back as a/target.db, the file a write would
  // really reach.
  EXPECT_EQ(validate_destination_path((root / "link.db").string()), root / "a" / "target.db");
  EXPECT_EQ(validate_destination_path((root / "a" / "b").string()), root / "a" / "b");
  // new.db does not exist, so its folder is resolved instead: alias becomes a, then new.db is
  // appended.
  EXPECT_EQ(validate_destination_path((root / "alias" / "new.db").string()), root / "a" / "new.db");
  // Joined as text so that the doubled slash and the single dot reach the function as typed; both
  // are gone from the answer.
  EXPECT_EQ(validate_destination_path(root.string() + "//a/./new.db"), root / "a" / "new.db");
  // Two dots inside a name are not a parent reference. Only a whole component equal to ".." is
  // refused, so a plain search for ".." in the text would break this case.
  EXPECT_EQ(validate_destination_path((root / "a" / "x..y.db").string()), root / "a" / "x..y.db");
  EXPECT_EQ(validate_destination_path("/"), stdfs::path("/"));
}

TEST(ValidateDestinationPath, RefusalsWithTheirSentences) {
  TempDir dir;
  const stdfs::path root = stdfs::canonical(dir.path());
  stdfs::create_directories(root / "a" / "b");
  struct Case {
    std::string text;
    std::string error;
  };
  // The folder a/b exists, so the first row can be refused only for its "..", not for a missing
  // folder. A bare file name has no folder part and counts as a missing directory, while empty
  // text gets its own sentence. The system rows mix files that normally exist with new names.
  const std::vector<Case> cases = {
      {(root / "a" / ".." / "a" / "b" / "f.db").string(), "Path must not contain '..' components"},
      {"backup.db", "Destination directory does not exist"},
      {(root / "missing" / "f.db").string(), "Destination directory does not exist"},
      {"", "Invalid path: no parent directory"},
      {"/usr/lib/palisor-backup.db", "Cannot use path inside /usr"},
      {"/etc/hostname", "Cannot use path inside /etc"},
      {"/proc/version", "Cannot use path inside /proc"},
      {"/sys/kernel/new.db", "Cannot use path inside /sys"},
      {"/dev/null", "Cannot use path inside /dev"},
      {"/boot/new.db", "Cannot use path inside /boot"},
  };
  for (const Case& c : cases) {
    auto result = validate_destination_path(c.text);
    // The assertion stops the test here because the next line reads the error, which exists only
    // when the call failed.
    ASSERT_FALSE(result.has_value()) << c.text;
    // Only the start is compared, so a sentence may go on with further detail.
    EXPECT_TRUE(result.error().starts_with(c.error)) << c.text << ": " << result.error();
  }

  // The ".." test runs before the file system is asked anything.
  fs::FaultyFs counting;
  (void)validate_destination_path((root / "a" / ".." / "b").string(), counting);
  EXPECT_EQ(counting.calls(fs::FsOp::Metadata), 0);
}

// The steps depend on their order: the first two checks need the data folder to be missing, and
// the later ones need it on disk with a link leading to it. Both the destination and the data
// folder are compared in resolved form.
TEST(RejectAppDataDestination, RefusesTheDataFolderAndBelowButNotItsParent) {
  TempDir dir;
  const stdfs::path local = stdfs::canonical(dir.path());
  // Answers one variable from a captured copy of the path, so the data folder lies inside the
  // temporary tree whatever the real environment holds.
  const fs::EnvLookup env = [local](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return local.string();
    return std::nullopt;
  };
  const std::string refusal =
      "That folder is where Palisor keeps its own records and backups. Choose a different folder.";

  // The data folder does not exist yet: compared as its deepest existing ancestor plus the names.
  EXPECT_EQ(reject_app_data_destination(local / "com.palisor.app" / "snapshots" / "x.db", env).error(), refusal);
  // A file beside the data folder is accepted; the refusal starts at com.palisor.app, not at the
  // folder that holds it.
  EXPECT_TRUE(reject_app_data_destination(local / "x.db", env).has_value());

  stdfs::create_directories(local / "com.palisor.app" / "snapshots");
  stdfs::create_directories(local / "elsewhere");
  // Gives the data folder a second name, so a comparison of the bare text would miss it.
  stdfs::create_directory_symlink(local / "com.palisor.app", local / "elsewhere" / "shortcut");
  EXPECT_EQ(reject_app_data_destination(local / "com.palisor.app" / "x.db", env).error(), refusal);
  EXPECT_EQ(reject_app_data_destination(local / "com.palisor.app" / "snapshots" / "x.db", env).error(), refusal);
  EXPECT_EQ(reject_app_data_destination(local / "elsewhere" / "shortcut" / "x.db", env).error(), refusal);
  // The folder that contains the shortcut is not itself inside the data folder, so a file next to
  // the link is accepted.
  EXPECT_TRUE(reject_app_data_destination(local / "elsewhere" / "x.db", env).has_value());
  // com.palisor.app.old begins with the same characters as the data folder, so this passes only if
  // whole components are compared rather than a text prefix.
  EXPECT_TRUE(reject_app_data_destination(local / "com.palisor.app.old" / "x.db", env).has_value());

  // A link the user picked that points into the data folder is refused once resolved.
  write_file(local / "com.palisor.app" / "palisor.db", "x");
  stdfs::create_symlink(local / "com.palisor.app" / "palisor.db", local / "elsewhere" / "looks-safe.db");
  auto resolved = validate_destination_path((local / "elsewhere" / "looks-safe.db").string());
  // Validation alone accepts the link and answers com.palisor.app/palisor.db. The refusal comes
  // from the second call, so a caller needs both, in this order.
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(reject_app_data_destination(*resolved, env).error(), refusal);
  // So is the link's own text, and the data folder itself, named directly or through a link.
  EXPECT_EQ(reject_app_data_destination(local / "elsewhere" / "looks-safe.db", env).error(), refusal);
  EXPECT_EQ(reject_app_data_destination(local / "com.palisor.app", env).error(), refusal);
  EXPECT_EQ(reject_app_data_destination(local / "elsewhere" / "shortcut", env).error(), refusal);

  // With no variable set there is no data folder to compare with, and the call fails instead of
  // accepting the destination.
  const fs::EnvLookup nothing = [](std::string_view) { return std::optional<std::string>(); };
  EXPECT_EQ(reject_app_data_destination(local / "x.db", nothing).error(), "Could not resolve system data directory");
}

// One table covers the keyring folders and the log folder, each with its own sentence, and the
// neighbours that must stay allowed. Only HOME is answered, so both base folders come from their
// defaults below it.
TEST(RejectAppDataDestination, RefusesTheKeyringsAndTheLogFolderResolvedThroughLinks) {
  TempDir dir;
  const stdfs::path home = stdfs::canonical(dir.path());
  const stdfs::path local = home / ".local" / "share";  // from HOME: no XDG variable is set
  const stdfs::path state = home / ".local" / "state";
  const fs::EnvLookup env = [home](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home.string();
    return std::nullopt;
  };
  stdfs::create_directories(local / "keyrings");
  stdfs::create_directories(local / "palisor-keyring" / "keyrings");
  stdfs::create_directories(home / "out");
  // Three kinds of link are prepared: to a keyring folder, to the parent of one, and to a single
  // file.
  stdfs::create_directory_symlink(local / "keyrings", home / "out" / "keys");
  stdfs::create_directory_symlink(local / "palisor-keyring", home / "out" / "private");
  write_file(local / "keyrings" / "login.keyring", "k");
  stdfs::create_symlink(local / "keyrings" / "login.keyring", home / "out" / "login.keyring");
  const std::string keys =
      "That folder holds this computer's saved keys, among them the key of Palisor's database. Choose a different "
      "folder.";
  const std::string log = "That folder is where Palisor keeps its log. Choose a different folder.";

  struct Case {
    stdfs::path destination;
    std::string refusal;  // empty: accepted
  };
  // The accepted rows sit just outside the protected folders. keyrings-old and palisor-keyring.db
  // share a text prefix with them, and x.json lies beside the log folder, not in it.
  const std::vector<Case> cases = {
      {local / "keyrings" / "login.keyring", keys},
      {local / "keyrings", keys},
      {home / "out" / "keys" / "login.keyring", keys},
      {home / "out" / "login.keyring", keys},
      {local / "palisor-keyring" / "password", keys},
      {local / "palisor-keyring" / "keyrings" / "new.keyring", keys},
      {home / "out" / "private" / "password", keys},
      {state / "com.palisor.app" / "Palisor.log", log},  // the log folder need not exist yet
      {state / "com.palisor.app" / "old" / "x.json", log},
      {local / "keyrings-old" / "x.db", ""},
      {local / "palisor-keyring.db", ""},
      {state / "x.json", ""},
      {home / "out" / "x.db", ""},
  };
  for (const Case& c : cases) {
    const auto outcome = reject_app_data_destination(c.destination, env);
    if (c.refusal.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from a successful outcome.
      EXPECT_TRUE(outcome.has_value()) << c.destination << ": " << outcome.error();
    } else {
      ASSERT_FALSE(outcome.has_value()) << c.destination;
      EXPECT_EQ(outcome.error(), c.refusal) << c.destination;
    }
  }

  // Once the log folder exists, a link to it is refused as well.
  stdfs::create_directories(state / "com.palisor.app");
  // Made after the table has run, because the log rows there rely on the folder being absent.
  stdfs::create_directory_symlink(state / "com.palisor.app", home / "out" / "logs");
  EXPECT_EQ(reject_app_data_destination(home / "out" / "logs" / "Palisor.log", env).error(), log);
}

// Of via/x/y/z.db only via exists. It resolves to real, and x, y and z.db follow in their original
// order.
TEST(CanonicalizeExistingAncestor, AppendsTheMissingNamesInOrder) {
  TempDir dir;
  const stdfs::path root = stdfs::canonical(dir.path());
  stdfs::create_directories(root / "real");
  stdfs::create_directory_symlink(root / "real", root / "via");
  EXPECT_EQ(canonicalize_existing_ancestor(root / "via" / "x" / "y" / "z.db"), root / "real" / "x" / "y" / "z.db");
  EXPECT_EQ(canonicalize_existing_ancestor(root / "via"), root / "real");
  // When no leading part exists, the relative path comes back as it was, not made absolute.
  EXPECT_EQ(canonicalize_existing_ancestor("no/such/relative"), stdfs::path("no/such/relative"));
}

}  // namespace
}  // namespace palisor::snapshots

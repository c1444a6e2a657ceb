// The raw data export, the passphrase backup and the snapshot export aimed at the credential
// store's keyrings or at the program's log folder, named directly or through a link: each is
// refused with its sentence, and the files there stay as they were with nothing new beside them.
#include "backup/commands.hpp"
#include "export/raw_data_commands.hpp"
#include "snapshots/snapshot_commands.hpp"

#include <gtest/gtest.h>

#include "keyed_databases.hpp"
#include "snapshot_world.hpp"
#include "temp_dir.hpp"

namespace palisor::testing {
namespace {

namespace stdfs = std::filesystem;

// Longer than the 12 characters that the snapshot export demands, so a refusal cannot be about the
// passphrase.
constexpr const char* kPassphrase = "a long enough passphrase";
const std::string kKeysRefusal =
    "That folder holds this computer's saved keys, among them the key of Palisor's database. Choose a different "
    "folder.";
const std::string kLogRefusal = "That folder is where Palisor keeps its log. Choose a different folder.";

// Puts the commands of three areas behind one harness, all built on the same ports, so that one
// destination can be tried through each of them by name.
class ProtectedDestinationsTest : public ::testing::Test {
 protected:
  IoPorts io() {
    // Taken as strings and captured by value, because the lookup is used long after this function
    // has returned.
    const std::string data = world_.local_app_data().string();
    const std::string state = state_home_.path().string();
    // Data and state homes lie in separate temporary folders, and any other variable reads as
    // unset. The keyrings and the log folder are therefore found only inside the test's own trees.
    return IoPorts{world_.faults(), world_.clock(), [data, state](std::string_view name) -> std::optional<std::string> {
                     if (name == "XDG_DATA_HOME") return data;
                     if (name == "XDG_STATE_HOME") return state;
                     return std::nullopt;
                   }};
  }
  std::vector<command::CommandSpec> commands() {
    std::vector<command::CommandSpec> all = exports::raw_data_commands(io());
    for (auto& spec : backup::backup_commands(io())) all.push_back(std::move(spec));
    for (auto& spec : snapshots::snapshot_commands(io())) all.push_back(std::move(spec));
    return all;
  }

  // Members are initialised in the order they are declared. harness_ calls commands(), which reads
  // world_ and state_home_ through io(), so it must stay below both.
  SnapshotWorld world_;
  TempDir state_home_;
  TempDir out_;
  CommandHarness harness_{commands(), world_.state()};
};

// Seven destinations through three commands make 21 calls, each expected to fail with the sentence
// for its folder. The contents and folder listings are checked once, after all of them.
TEST_F(ProtectedDestinationsTest, ExportsAndBackupsIntoKeyringsOrTheLogFolderAreRefusedAndChangeNothing) {
  const stdfs::path local = world_.local_app_data();
  const stdfs::path keyrings = local / "keyrings";
  const stdfs::path private_keyring = local / "palisor-keyring";
  const stdfs::path logs = state_home_ / "com.palisor.app";
  stdfs::create_directories(keyrings);
  stdfs::create_directories(private_keyring / "keyrings");
  stdfs::create_directories(logs);
  write_file(keyrings / "login.keyring", "the session's keyring");
  write_file(private_keyring / "keyrings" / "login.keyring", "the private keyring");
  write_file(private_keyring / "password", "the private keyring's password");
  write_file(logs / "Palisor.log", "the log");
  stdfs::create_directory_symlink(keyrings, out_ / "keys");
  stdfs::create_directory_symlink(private_keyring, out_ / "private");
  stdfs::create_directory_symlink(logs, out_ / "logs");

  // The export needs the name of a real managed snapshot; with an invented one it could fail for
  // that reason instead of for its destination.
  const shell::CallAnswer made = harness_.call("create_snapshot_now", shell::Json::object());
  ASSERT_TRUE(made.ok) << made.value.dump();
  // The command answers a full path, but export_snapshot takes only the file name.
  const std::string snapshot = stdfs::path(made.value.get<std::string>()).filename().string();

  // Some rows name files that exist and others new names such as new.keyring and export.json, so
  // both overwriting and adding must be refused.
  const std::vector<std::pair<stdfs::path, std::string>> destinations = {
      {keyrings / "login.keyring", kKeysRefusal},
      {out_ / "keys" / "login.keyring", kKeysRefusal},
      {out_ / "keys" / "new.keyring", kKeysRefusal},
      {private_keyring / "keyrings" / "login.keyring", kKeysRefusal},
      {out_ / "private" / "password", kKeysRefusal},
      {logs / "Palisor.log", kLogRefusal},
      {out_ / "logs" / "export.json", kLogRefusal},
  };
  for (const auto& [destination, refusal] : destinations) {
    const std::string path = destination.string();
    // The argument names differ: export_snapshot takes its target as destPath, the other two as
    // path.
    const std::vector<std::pair<std::string, shell::Json>> calls = {
        {"write_raw_data_export", {{"path", path}, {"payload", "{}"}}},
        {"backup_database", {{"path", path}, {"passphrase", kPassphrase}}},
        {"export_snapshot", {{"fileName", snapshot}, {"destPath", path}, {"passphrase", kPassphrase}}},
    };
    for (const auto& [command, args] : calls) {
      SCOPED_TRACE(command + " " + path);
      const shell::CallAnswer answer = harness_.call(command, args);
      EXPECT_FALSE(answer.ok);
      // The whole answer is compared, so no command may put a prefix of its own before the shared
      // sentence.
      EXPECT_EQ(answer.value, refusal);
    }
  }
  EXPECT_EQ(read_file(keyrings / "login.keyring"), "the session's keyring");
  EXPECT_EQ(read_file(private_keyring / "keyrings" / "login.keyring"), "the private keyring");
  EXPECT_EQ(read_file(private_keyring / "password"), "the private keyring's password");
  EXPECT_EQ(read_file(logs / "Palisor.log"), "the log");
  // Unchanged contents would not reveal a temporary or partial file left beside them; the exact
  // listings do.
  EXPECT_EQ(folder_names(keyrings), std::vector<std::string>{"login.keyring"});
  EXPECT_EQ(folder_names(private_keyring), (std::vector<std::string>{"keyrings", "password"}));
  EXPECT_EQ(folder_names(private_keyring / "keyrings"), std::vector<std::string>{"login.keyring"});
  EXPECT_EQ(folder_names(logs), std::vector<std::string>{"Palisor.log"});
}

}  // namespace
}  // namespace palisor::testing

// The relocation state file and the launch gate's commands through the dispatcher: the reader's
// strictness, the written layout, version checks, carried-over fields, and failed durable writes
// reached by injected faults.
#include "launch_gate/commands.hpp"
#include "launch_gate/relocation_state.hpp"

#include "platform/fs/faulty_fs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "program_harness.hpp"
#include "temp_dir.hpp"

namespace palisor::launch_gate {
namespace {

using testing::fixed_environment;
using testing::ProgramHarness;
using testing::TempDir;

// Compared as text, so the member order and the lack of spaces count. The failed-write test also
// uses it as the file's earlier content.
constexpr const char* kDefaults =
    R"({"firstLaunchAsked":false,"askOnLaunch":false,"pendingUpdate":null,"launchSkippedFor":null,)"
    R"("openBlockedFor":null,"oldCopyNoteShown":false})";

// One bad member rejects the whole object: the reader gives an error, not a state that mixes read
// values with defaults. Members missing from a well-formed object keep their defaults, as the read
// below shows with only `pendingUpdate` set.
TEST(RelocationStateReading, AnyDamageMakesTheFileUnreadable) {
  for (const char* bytes : {
           R"({"askOnLaunch":true)",                             // cut off
           R"({"askOnLaunch":true,"askOnLaunch":false})",         // a key twice
           R"({"askOnLaunch":"yes"})",                           // wrong type
           R"({"askOnLaunch":null})",                            // null is no boolean
           R"({"pendingUpdate":5})",
           R"({"askOnLaunch":true} x)",                          // something after the object
           R"([true])",
           "",
       }) {
    EXPECT_FALSE(parse_relocation_state(bytes).has_value()) << bytes;
  }
  // A repeated member that the reader skips, at the top or inside a skipped value, is no damage.
  const auto read = parse_relocation_state(
      R"( {"pendingUpdate":"1.0.5","unknown":{"a":[1],"a":2},"openBlockedFor":null,"unknown":3} )");
  ASSERT_TRUE(read.has_value()) << read.error();
  RelocationState expected;
  expected.pending_update = "1.0.5";
  EXPECT_EQ(*read, expected);
  EXPECT_EQ(serialize_relocation_state(RelocationState{}), kDefaults);
}

// The members are built in declaration order, and the harness must stay last: its commands take
// the fault-injecting file system and the temporary folder's path declared above it.
class RelocationCommandsTest : public ::testing::Test {
 protected:
  // The commands do not create the data folder themselves, so without this step every write in
  // these tests would fail.
  RelocationCommandsTest() { std::filesystem::create_directories(data_dir()); }

  std::filesystem::path data_dir() const { return data_home_.path() / "com.palisor.app"; }
  std::filesystem::path state_file() const { return data_dir() / "relocation-state.json"; }
  // The temporary stream closes at the end of the statement, so the content is on file before the
  // next command reads it.
  void write_state(const std::string& content) { std::ofstream(state_file(), std::ios::binary) << content; }
  std::string state_text() const {
    std::ifstream in(state_file(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Sorted because a directory iterator gives its entries in no fixed order. Tests use the list to
  // show that no temporary file stays beside the state file.
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir data_home_;
  fs::FaultyFs faults_;
  // XDG_DATA_HOME is the only variable the commands can see, which keeps them inside the temporary
  // folder whatever the machine's own environment holds.
  ProgramHarness harness_{launch_gate_commands({faults_, fixed_environment({{"XDG_DATA_HOME", data_home_.path()}})})};
};

// The state is filled with a pending, skipped and blocked version, yet the answers stay the same
// and the file stays equal byte for byte: neither command writes here.
TEST_F(RelocationCommandsTest, NoCopyIsEverNeededAndThereIsNoNote) {
  write_state(R"({"firstLaunchAsked":true,"askOnLaunch":true,"pendingUpdate":"2.0.0","launchSkippedFor":"2.0.0",)"
              R"("openBlockedFor":"2.0.0","oldCopyNoteShown":false})");
  const std::string before = state_text();
  EXPECT_EQ(harness_.answer("check_app_relocatable"), R"(ok {"needsCopy":false})");
  EXPECT_EQ(harness_.answer("take_relocation_note"), "ok null");
  EXPECT_EQ(harness_.answer("take_relocation_note"), "ok null");
  EXPECT_EQ(state_text(), before);
}

TEST_F(RelocationCommandsTest, RecordPendingUpdateCreatesTheFileWithDefaults) {
  EXPECT_EQ(harness_.answer("record_pending_update", {{"version", "1.0.5"}}), "ok null");
  EXPECT_EQ(state_text(), R"({"firstLaunchAsked":false,"askOnLaunch":false,"pendingUpdate":"1.0.5",)"
                          R"("launchSkippedFor":null,"openBlockedFor":null,"oldCopyNoteShown":false})");
  // The second call replaces the recorded version, and a pre-release with build metadata is kept
  // whole.
  EXPECT_EQ(harness_.answer("record_pending_update", {{"version", "2.0.0-rc.1+build.5"}}), "ok null");
  EXPECT_EQ(load_relocation_state(data_dir()).pending_update, "2.0.0-rc.1+build.5");
  EXPECT_EQ(folder_names(), std::vector<std::string>{"relocation-state.json"});
}

TEST_F(RelocationCommandsTest, VersionsThatAreNotSemanticAreRefusedBeforeAnyFileWork) {
  // In turn: a prefix letter, a missing third number, a space before, a space after, a leading
  // zero, an empty pre-release and an empty text. Both commands must refuse each one with the text
  // quoted as JSON.
  for (const char* version : {"v1.0.5", "1.0", " 1.0.5", "1.0.5 ", "01.0.5", "1.0.5-", ""}) {
    for (const char* command : {"record_pending_update", "request_copy_on_restart"}) {
      EXPECT_EQ(harness_.answer(command, {{"version", version}}),
                "err " + shell::Json(std::string("not a version: ") + version).dump())
          << command;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(state_file()));
  // A missing key is refused while the arguments are read, so its text differs from the one an
  // empty version gets.
  EXPECT_EQ(harness_.answer("record_pending_update", shell::Json::object()),
            R"(err "invalid args `version` for command `record_pending_update`: command record_pending_update missing required key version")");
}

TEST_F(RelocationCommandsTest, CopyOnRestartKeepsTheCarriedOverFields) {
  write_state(R"({"firstLaunchAsked":true,"askOnLaunch":false,"pendingUpdate":"1.0.0","launchSkippedFor":"1.0.1",)"
              R"("openBlockedFor":"1.0.1","oldCopyNoteShown":true,"extra":1})");
  // The request sets `askOnLaunch`, replaces 1.0.0 with 1.2.0 and clears `openBlockedFor`. The
  // other three known members are carried over, while the unknown `extra` is not written back.
  EXPECT_EQ(harness_.answer("request_copy_on_restart", {{"version", "1.2.0"}}), "ok null");
  EXPECT_EQ(state_text(), R"({"firstLaunchAsked":true,"askOnLaunch":true,"pendingUpdate":"1.2.0",)"
                          R"("launchSkippedFor":"1.0.1","openBlockedFor":null,"oldCopyNoteShown":true})");
}

TEST_F(RelocationCommandsTest, ADamagedFileIsReplacedByDefaultsWithTheChange) {
  // Cut off in the middle of `true`, so the `firstLaunchAsked` value before the cut is lost too
  // and comes back as false.
  write_state(R"({"firstLaunchAsked":true,"askOnLaunch":tr)");
  EXPECT_EQ(harness_.answer("request_copy_on_restart", {{"version", "1.0.5"}}), "ok null");
  EXPECT_EQ(state_text(), R"({"firstLaunchAsked":false,"askOnLaunch":true,"pendingUpdate":"1.0.5",)"
                          R"("launchSkippedFor":null,"openBlockedFor":null,"oldCopyNoteShown":false})");
}

TEST_F(RelocationCommandsTest, AFailedWriteKeepsThePreviousFileAndLeavesNoTemporaryFile) {
  write_state(kDefaults);
  // The three operations are the steps of a durable save: fill a temporary file, sync it, rename
  // it over the state file. A failure at any of them must leave the old content and remove the
  // temporary file.
  for (const fs::FsOp op : {fs::FsOp::Write, fs::FsOp::SyncFile, fs::FsOp::Rename}) {
    // Clearing first leaves just this round's fault in place, so the operation named in the trace
    // is the one that failed.
    faults_.clear();
    faults_.inject({.op = op, .path_pattern = "*relocation-state.tmp-*", .error_number = EIO});
    EXPECT_EQ(harness_.answer("record_pending_update", {{"version", "1.0.5"}}),
              R"(err "could not save relocation state: Input/output error")")
        << fs::op_name(op);
    EXPECT_EQ(state_text(), kDefaults);
    EXPECT_EQ(folder_names(), std::vector<std::string>{"relocation-state.json"});
  }
}

TEST_F(RelocationCommandsTest, TheDataFolderIsNeitherCreatedNorGuessed) {
  // Undoes the fixture's constructor, so the save meets a missing folder and must report it
  // without creating one.
  std::filesystem::remove_all(data_dir());
  EXPECT_EQ(harness_.answer("record_pending_update", {{"version", "1.0.5"}}),
            R"(err "could not save relocation state: No such file or directory")");
  EXPECT_FALSE(std::filesystem::exists(data_dir()));

  // With an empty environment there is no folder to derive, and the error differs from that of a
  // folder that is known but absent.
  ProgramHarness unresolved(launch_gate_commands({faults_, fixed_environment({})}));
  EXPECT_EQ(unresolved.answer("request_copy_on_restart", {{"version", "1.0.5"}}),
            R"(err "Could not resolve system data directory")");
}

}  // namespace
}  // namespace palisor::launch_gate

// The built program through the headless protocol, against a real Secret Service (ctest runs these
// inside run_with_secret_service.sh; elsewhere they are skipped): a first start on empty folders
// makes the encrypted databases, the marker, the lock file and the log and answers the settings
// commands; a second start finds the same key and data; a second copy, a newer or unreadable
// marker and a damaged database end in the recovery window and change no data file.
#include "db/custody.hpp"
#include "startup/open_database.hpp"
#include "platform/credentials/secret_service_store.hpp"
#include "program_process.hpp"
#include "startup_world.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;
using testing::ProgramProcess;

constexpr const char* kMainWindowLine =
    R"({"window_created":"main","page":"index.html","title":"Palisor","width":1200.0,"height":800.0,)"
    R"("min_width":680.0,"min_height":540.0,"resizable":true,"centered":true})";
constexpr const char* kRecoveryWindowLine =
    R"({"window_created":"recovery","page":"recovery.html","title":"Palisor","width":560.0,"height":440.0,)"
    R"("min_width":null,"min_height":null,"resizable":false,"centered":true})";

std::string call_line(int id, const std::string& window, const std::string& command, const std::string& args = "{}") {
  return R"({"call":)" + std::to_string(id) + R"(,"window":")" + window + R"(","cmd":")" + command +
         R"(","args":)" + args + "}";
}

class StartupE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* with_service = std::getenv("PALISOR_SECRET_SERVICE_TEST");
    if (with_service == nullptr || std::string(with_service) != "1" || ProgramProcess::program_path().empty()) {
      GTEST_SKIP() << "needs the built program and a private Secret Service (ctest: startup.secret_service)";
    }
    stdfs::create_directories(temp / "data");
    stdfs::create_directories(temp / "state");
    stdfs::create_directories(temp / "tmp");
  }

  stdfs::path data_dir() const { return temp / "data" / "com.palisor.app"; }
  std::map<std::string, std::string> env() const {
    return {{"XDG_DATA_HOME", (temp / "data").string()},
            {"XDG_STATE_HOME", (temp / "state").string()},
            {"TMPDIR", (temp / "tmp").string()}};
  }
  std::vector<std::string> run(const std::vector<std::string>& input, int* exit_code = nullptr) {
    return testing::run_to_end({"--headless"}, env(), input, temp / "stderr.txt", exit_code);
  }
  // A normal start that leaves both databases, the marker and the key behind.
  void first_start() {
    const auto lines = run({call_line(1, "main", "set_setting", R"({"key":"theme","value":{"dark":true}})")});
    ASSERT_EQ(lines, (std::vector<std::string>{kMainWindowLine, R"({"reply":1,"ok":null})", R"({"exit":0})"}));
  }

  testing::TempDir temp;
};

// The schema version of a database file opened with the key the Secret Service holds.
std::int64_t schema_version_of(const stdfs::path& path) {
  credentials::SecretServiceStore store;
  auto hex = store.get("com.palisor.app", "database-key");
  if (!hex || !*hex || (*hex)->size() != 64) return -1;
  std::array<std::uint8_t, db::DatabaseKey::kSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(std::stoi((*hex)->substr(2 * i, 2), nullptr, 16));
  }
  auto connection = db::open_keyed_connection(path, db::OpenMode::ReadOnly, db::KeySource::raw(db::DatabaseKey(bytes)));
  if (!connection) return -1;
  return startup::read_schema_version(connection->handle()).value_or(-1);
}

TEST_F(StartupE2eTest, AFirstStartMakesEncryptedDatabasesAndASecondStartFindsTheSameKeyAndData) {
  testing::put_file(temp / "tmp" / "palisor_dictation_1.wav", "RIFF");
  first_start();

  for (const char* name : {"palisor.db", "palisor_demo.db"}) {
    SCOPED_TRACE(name);
    const std::string bytes = testing::file_text(data_dir() / name);
    ASSERT_GE(bytes.size(), 16u);
    EXPECT_NE(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));  // encrypted from the first page
    EXPECT_EQ(schema_version_of(data_dir() / name), 57);
  }
  EXPECT_EQ(testing::file_text(data_dir() / "last-opened-by.json"), R"({"version":"1.0.4"})");
  EXPECT_TRUE(stdfs::exists(data_dir() / "instance.lock"));
  EXPECT_TRUE(stdfs::exists(temp / "state" / "com.palisor.app" / "Palisor.log"));
  EXPECT_FALSE(stdfs::exists(temp / "tmp" / "palisor_dictation_1.wav"));

  credentials::SecretServiceStore store;
  const auto key = store.get("com.palisor.app", "database-key");
  ASSERT_TRUE(key && *key);
  int code = -1;
  const auto lines = run({call_line(2, "main", "get_setting", R"({"key":"theme"})")}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{kMainWindowLine, R"({"reply":2,"ok":{"dark":true}})", R"({"exit":0})"}));
  EXPECT_EQ(store.get("com.palisor.app", "database-key"), key);
}

TEST_F(StartupE2eTest, ASecondCopyShowsTheRecoveryWindowAndTheFirstGoesOn) {
  first_start();
  ProgramProcess first({"--headless"}, env(), temp / "stderr.txt");
  ASSERT_EQ(first.next_line(), kMainWindowLine);
  const auto before = testing::files_below(data_dir());

  const auto second = run({call_line(1, "recovery", "startup_failure"), call_line(2, "main", "startup_failure"),
                           call_line(3, "recovery", "get_setting", R"({"key":"theme"})")});
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second[0], kRecoveryWindowLine);
  const auto record = nlohmann::json::parse(second[1]);
  EXPECT_EQ(record["ok"]["kind"], "anotherInstance");
  EXPECT_EQ(record["ok"]["restoreMayHelp"], false);
  EXPECT_EQ(second[2], R"({"error":"call: no open window has that label","call":2})");  // no "main" window
  EXPECT_EQ(second[3], R"({"reply":3,"err":"state `DbState` is not managed for command `get_setting`"})");
  EXPECT_EQ(second[4], R"({"exit":0})");
  EXPECT_EQ(testing::files_below(data_dir()), before);

  // The data folder itself stays locked: a copy started after the lock file was deleted is refused too.
  stdfs::remove(data_dir() / "instance.lock");
  const auto third = run({call_line(1, "recovery", "startup_failure")});
  ASSERT_EQ(third.size(), 3u);
  EXPECT_EQ(third[0], kRecoveryWindowLine);
  EXPECT_EQ(nlohmann::json::parse(third[1])["ok"]["kind"], "anotherInstance");

  first.send(call_line(4, "main", "get_setting", R"({"key":"theme"})"));
  EXPECT_EQ(first.next_line(), R"({"reply":4,"ok":{"dark":true}})");
  EXPECT_EQ(first.finish(), (std::vector<std::string>{R"({"exit":0})"}));
  EXPECT_EQ(first.exit_code(), 0);
}

TEST_F(StartupE2eTest, RefusedDataOpensTheRecoveryWindowAndChangesNoDataFile) {
  struct Case {
    std::string name;
    std::string file;
    std::function<std::string(const std::string&)> spoil;  // the file's new bytes from its old ones
    std::string kind;
    bool restore_may_help;
  };
  const std::vector<Case> cases = {
      {"newer marker", "last-opened-by.json", [](const std::string&) { return R"({"version":"1.0.5"})"; }, "newerData",
       false},
      {"unreadable marker", "last-opened-by.json", [](const std::string&) { return "[]"; }, "versionMarker", false},
      {"damaged database", "palisor.db", [](const std::string& old) { return std::string(old.size(), '\x5a'); },
       "openLive", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(data_dir());
    first_start();
    testing::put_file(data_dir() / c.file, c.spoil(testing::file_text(data_dir() / c.file)));
    const auto before = testing::files_below(data_dir());

    const auto lines = run({call_line(1, "recovery", "startup_failure"),
                            call_line(2, "recovery", "set_setting", R"({"key":"theme","value":1})")});
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], kRecoveryWindowLine);
    const auto record = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(record["ok"]["kind"], c.kind);
    EXPECT_EQ(record["ok"]["restoreMayHelp"], c.restore_may_help);
    EXPECT_EQ(record["ok"]["snapshotsDir"], (data_dir() / "snapshots").string());
    EXPECT_EQ(lines[2], R"({"reply":2,"err":"state `DbState` is not managed for command `set_setting`"})");
    // Started without a window, the reason is on standard error too, title and message in one line.
    const std::string reason = "[palisor] " + record["ok"]["title"].get<std::string>() + ": " +
                               record["ok"]["message"].get<std::string>() + "\n";
    EXPECT_THAT(testing::file_text(temp / "stderr.txt"), ::testing::HasSubstr(reason));
    EXPECT_EQ(testing::files_below(data_dir()), before);
  }
}

// The same program after the keyring that holds its key was locked: the key is not lost, so the
// start fails as an unreachable keyring ("keyStore"), never as a missing key ("locked", which offers
// a restore that would set the snapshots aside).
using StartupLockedKeyringE2eTest = StartupE2eTest;

TEST_F(StartupLockedKeyringE2eTest, ALockedKeyringIsAKeyStoreFailureAndChangesNoDataFile) {
  first_start();
  ASSERT_EQ(std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                        "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/aliases/default "
                        ">/dev/null"),
            0);
  const auto before = testing::files_below(data_dir());

  const auto lines = run({call_line(1, "recovery", "startup_failure")});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], kRecoveryWindowLine);
  const auto record = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(record["ok"]["kind"], "keyStore");
  EXPECT_EQ(record["ok"]["restoreMayHelp"], false);
  EXPECT_THAT(record["ok"]["message"].get<std::string>(), ::testing::HasSubstr("locked"));
  EXPECT_EQ(testing::files_below(data_dir()), before);
}

// One running program, driven call by call: each call waits for its own answer.
class Session {
 public:
  Session(const std::map<std::string, std::string>& env, const stdfs::path& stderr_file, const std::string& first_line)
      : program_({"--headless"}, env, stderr_file) {
    EXPECT_EQ(program_.next_line(), first_line);
  }
  // The answer object ({"reply", "ok"} or {"reply", "err"}) of one call.
  nlohmann::json call(const std::string& window, const std::string& command, const nlohmann::json& args = {}) {
    const int id = ++last_id_;
    program_.send(call_line(id, window, command, args.is_null() ? "{}" : args.dump()));
    const std::string reply = R"({"reply":)" + std::to_string(id) + ",";
    while (auto line = program_.next_line()) {
      if (line->starts_with(reply)) return nlohmann::json::parse(*line);
      if (line->starts_with(R"({"error")")) return nlohmann::json{{"err", *line}};
      if (line->starts_with(R"({"event":)")) events_.push_back(nlohmann::json::parse(*line)["event"]);
    }
    return nlohmann::json{{"err", "the program ended"}};
  }
  nlohmann::json ok(const std::string& command, const nlohmann::json& args = {}, const std::string& window = "main") {
    auto answer = call(window, command, args);
    EXPECT_TRUE(answer.contains("ok")) << command << ": " << answer.dump();
    return answer.value("ok", nlohmann::json());
  }
  std::vector<std::string> students() {
    std::vector<std::string> names;
    for (const auto& student : ok("list_students")) names.push_back(student["name"].get<std::string>());
    return names;
  }
  // The names of the events seen so far.
  const std::vector<std::string>& events() const { return events_; }
  int finish() {
    program_.finish();
    return program_.exit_code();
  }

 private:
  ProgramProcess program_;
  int last_id_ = 0;
  std::vector<std::string> events_;
};

std::vector<std::string> snapshot_names(const stdfs::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  if (!stdfs::exists(folder)) return names;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(StartupE2eTest, ASnapshotAPassphraseBackupAndAPlainCopyEachReplaceLiveDataAndSurviveARestart) {
  first_start();
  const stdfs::path snapshots = data_dir() / "snapshots";
  const std::string passphrase = "correct horse battery staple";
  std::string first_snapshot;
  {
    Session live(env(), temp / "stderr.txt", kMainWindowLine);
    live.ok("create_student", {{"id", "a1"}, {"name", "Ada"}});
    live.ok("create_snapshot_now");
    ASSERT_EQ(snapshot_names(snapshots, "manual-").size(), 1u) << testing::file_text(temp / "stderr.txt");
    first_snapshot = snapshot_names(snapshots, "manual-")[0];
    live.ok("create_student", {{"id", "b1"}, {"name", "Ben"}});
    live.ok("backup_database", {{"path", (temp / "backup.palisor").string()}, {"passphrase", passphrase}});
    live.ok("create_student", {{"id", "c1"}, {"name", "Cy"}});
    // A plain copy of the database under this computer's key, picked by path later.
    live.ok("create_snapshot_now");
    for (const auto& name : snapshot_names(snapshots, "manual-")) {
      if (name != first_snapshot) stdfs::copy_file(snapshots / name, temp / "copy.db");
    }
    ASSERT_TRUE(stdfs::exists(temp / "copy.db"));
    live.ok("create_student", {{"id", "d1"}, {"name", "Dan"}});
    ASSERT_EQ(live.students(), (std::vector<std::string>{"Ada", "Ben", "Cy", "Dan"}));

    EXPECT_EQ(live.ok("restore_managed_snapshot", {{"fileName", first_snapshot}}), nullptr);
    EXPECT_THAT(live.events(), ::testing::Contains("db-restored"));
    EXPECT_EQ(live.students(), std::vector<std::string>{"Ada"});
    EXPECT_EQ(snapshot_names(snapshots, "prerestore-").size(), 1u);
    EXPECT_EQ(live.finish(), 0);
  }
  {
    Session live(env(), temp / "stderr.txt", kMainWindowLine);
    EXPECT_EQ(live.students(), std::vector<std::string>{"Ada"});
    const auto preview = live.call("main", "restore_database", {{"path", (temp / "backup.palisor").string()}});
    ASSERT_EQ(preview["err"]["kind"], "passphraseRequired") << preview.dump();
    const auto token = preview["err"]["token"];
    const auto unlocked = live.ok("unlock_pending_restore", {{"token", token}, {"passphrase", passphrase}});
    EXPECT_EQ(unlocked["studentCount"], 2);
    EXPECT_EQ(live.ok("confirm_restore", {{"token", token}}), nullptr);
    EXPECT_EQ(live.students(), (std::vector<std::string>{"Ada", "Ben"}));
    EXPECT_EQ(snapshot_names(snapshots, "prerestore-").size(), 2u);
    EXPECT_EQ(live.finish(), 0);
  }
  {
    Session live(env(), temp / "stderr.txt", kMainWindowLine);
    EXPECT_EQ(live.students(), (std::vector<std::string>{"Ada", "Ben"}));
    const auto preview = live.ok("restore_database", {{"path", (temp / "copy.db").string()}});
    EXPECT_EQ(preview["studentCount"], 3);
    EXPECT_EQ(live.ok("confirm_restore", {{"token", preview["token"]}}), nullptr);
    EXPECT_EQ(live.students(), (std::vector<std::string>{"Ada", "Ben", "Cy"}));
    EXPECT_EQ(snapshot_names(snapshots, "prerestore-").size(), 3u);
    EXPECT_EQ(live.finish(), 0);
  }
  Session restarted(env(), temp / "stderr.txt", kMainWindowLine);
  EXPECT_EQ(restarted.students(), (std::vector<std::string>{"Ada", "Ben", "Cy"}));
  EXPECT_EQ(restarted.finish(), 0);
}

TEST_F(StartupE2eTest, TheRecoveryWindowRestoresASnapshotOverADamagedDatabaseAndOpensTheMainWindow) {
  first_start();
  const stdfs::path snapshots = data_dir() / "snapshots";
  {
    Session live(env(), temp / "stderr.txt", kMainWindowLine);
    live.ok("create_student", {{"id", "a1"}, {"name", "Ada"}});
    live.ok("create_snapshot_now");
    EXPECT_EQ(live.finish(), 0);
  }
  const auto made = snapshot_names(snapshots, "manual-");
  ASSERT_EQ(made.size(), 1u);
  const std::string damaged(testing::file_text(data_dir() / "palisor.db").size(), '\x5a');
  testing::put_file(data_dir() / "palisor.db", damaged);

  Session recovery(env(), temp / "stderr.txt", kRecoveryWindowLine);
  const auto preview = recovery.ok("startup_preview_restore", {{"path", (snapshots / made[0]).string()}}, "recovery");
  ASSERT_TRUE(preview.contains("token")) << preview.dump();
  EXPECT_EQ(recovery.ok("startup_confirm_restore", {{"token", preview["token"]}}, "recovery"), nullptr);
  EXPECT_EQ(recovery.students(), std::vector<std::string>{"Ada"});
  EXPECT_EQ(recovery.finish(), 0);
  bool copied_aside = false;
  for (const auto& entry : stdfs::directory_iterator(data_dir() / "recovery")) {
    copied_aside = copied_aside || testing::file_text(entry.path() / "palisor.db") == damaged;
  }
  EXPECT_TRUE(copied_aside);

  Session restarted(env(), temp / "stderr.txt", kMainWindowLine);
  EXPECT_EQ(restarted.students(), std::vector<std::string>{"Ada"});
  EXPECT_EQ(restarted.finish(), 0);
}

}  // namespace
}  // namespace palisor

// The built program through the headless protocol, against a real Secret Service (ctest runs these
// inside run_with_secret_service.sh; elsewhere they are skipped): a first start on empty folders
// makes the encrypted databases, the marker, the lock file and the log and answers the settings
// commands; a second start finds the same key and data; a second copy, a newer or unreadable
// marker and a damaged database end in the recovery window and change no data file; restores of
// every kind, of a schema-42 database and of one over 100 MB.
#include "build_settings.hpp"
#include "db/custody.hpp"
#include "db/migrations.hpp"
#include "keyring_daemon.hpp"
#include "startup/open_database.hpp"
#include "platform/credentials/secret_service_store.hpp"
#include "program_process.hpp"
#include "startup_world.hpp"
#include "test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <signal.h>
#include <sstream>
#include <unistd.h>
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
    if (auto missing = ProgramProcess::missing_for_e2e("startup.secret_service")) GTEST_SKIP() << *missing;
    (void)ProgramProcess::folders_below(temp.path());
  }

  stdfs::path data_dir() const { return temp / "data" / "com.palisor.app"; }
  std::map<std::string, std::string> env() const { return ProgramProcess::folders_below(temp.path()); }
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

// The database key the Secret Service holds (an empty key when it holds none).
db::DatabaseKey stored_key() {
  credentials::SecretServiceStore store;
  auto hex = store.get("com.palisor.app", "database-key");
  std::array<std::uint8_t, db::DatabaseKey::kSize> bytes{};
  if (!hex || !*hex || (*hex)->size() != 64) return db::DatabaseKey(bytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(std::stoi((*hex)->substr(2 * i, 2), nullptr, 16));
  }
  return db::DatabaseKey(bytes);
}

// The schema version of a database file opened with the key the Secret Service holds.
std::int64_t schema_version_of(const stdfs::path& path) {
  auto connection = db::open_keyed_connection(path, db::OpenMode::ReadOnly, db::KeySource::raw(stored_key()));
  if (!connection) return -1;
  return startup::read_schema_version(connection->handle()).value_or(-1);
}

TEST_F(StartupE2eTest, AFirstStartMakesEncryptedDatabasesAndASecondStartFindsTheSameKeyAndData) {
  testing::put_file(data_dir() / "voice-temp" / "palisor_dictation_1.wav", "RIFF");
  testing::put_file(temp / "tmp" / "palisor_dictation_2.wav", "RIFF");  // the shared folder is not ours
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
  EXPECT_FALSE(stdfs::exists(data_dir() / "voice-temp" / "palisor_dictation_1.wav"));
  EXPECT_TRUE(stdfs::exists(temp / "tmp" / "palisor_dictation_2.wav"));

  credentials::SecretServiceStore store;
  const auto key = store.get("com.palisor.app", "database-key");
  ASSERT_TRUE(key && *key);
  int code = -1;
  const auto lines = run({call_line(2, "main", "get_setting", R"({"key":"theme"})")}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{kMainWindowLine, R"({"reply":2,"ok":{"dark":true}})", R"({"exit":0})"}));
  EXPECT_EQ(store.get("com.palisor.app", "database-key"), key);
}

// The process id of a child of `parent` whose command name is `name`, or -1.
pid_t child_named(pid_t parent, const std::string& name) {
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    const std::string stat = testing::file_text(entry.path() / "stat");
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != "Z" && stat.substr(open + 1, close - open - 1) == name) {
      return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
  }
  return -1;
}

// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool has_ended(pid_t pid) {
  const std::string stat = testing::file_text(stdfs::path("/proc") / std::to_string(pid) / "stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
}

TEST_F(StartupE2eTest, AConversionKilledWithTheProgramLeavesNoConverterAndARestartRemovesItsStagingFile) {
  first_start();
  // A WAVE header that claims 4 GiB of 8 kHz samples, over a sparse file: the converter is busy
  // reading zeros for a long while.
  const stdfs::path source = temp / "long.wav";
  {
    std::string header = "RIFF\xff\xff\xff\xffWAVEfmt ";
    const unsigned char format[] = {16, 0, 0, 0, 1, 0, 1, 0, 0x40, 0x1f, 0, 0, 0x80, 0x3e, 0, 0, 2, 0, 16, 0};
    header.append(reinterpret_cast<const char*>(format), sizeof format);
    header += "data\xf0\xff\xff\xff";
    testing::put_file(source, header);
    stdfs::resize_file(source, 3ull << 30);
  }
  const stdfs::path interviews = data_dir() / "palisor-data" / "interviews";
  {
    ProgramProcess program({"--headless"}, env(), temp / "stderr.txt");
    ASSERT_EQ(program.next_line(), kMainWindowLine);
    const nlohmann::json args = {{"srcPath", source.string()},
                                 {"interviewId", "k1"},
                                 {"appDataDir", (data_dir() / "palisor-data").string()}};
    program.send(call_line(1, "main", "convert_interview_audio", args.dump()));
    pid_t converter = -1;
    for (int look = 0; look < 6000 && converter < 0; ++look) {
      converter = child_named(program.pid(), "ffmpeg");
      if (converter < 0) ::usleep(10'000);
    }
    ASSERT_GT(converter, 0) << "the converter never started";
    std::vector<std::string> staging;
    for (const auto& entry : stdfs::directory_iterator(interviews)) staging.push_back(entry.path().filename());
    ASSERT_EQ(staging.size(), 1u);
    EXPECT_TRUE(staging[0].starts_with(".interview_k1.wav.")) << staging[0];

    ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
    program.finish();
    EXPECT_EQ(program.exit_code(), 128 + SIGKILL);
    // It ends with the program: a minute is far past a working end.
    for (int look = 0; look < 6000 && !has_ended(converter); ++look) ::usleep(10'000);
    ASSERT_TRUE(has_ended(converter)) << "the converter outlived the killed program";
  }
  EXPECT_EQ(run({}), (std::vector<std::string>{kMainWindowLine, R"({"exit":0})"}));
  EXPECT_TRUE(stdfs::is_empty(interviews));
}

TEST_F(StartupE2eTest, ASecondCopyShowsTheRecoveryWindowAndTheFirstGoesOn) {
  first_start();
  ProgramProcess first({"--headless"}, env(), temp / "stderr.txt");
  ASSERT_EQ(first.next_line(), kMainWindowLine);
  const auto before = testing::files_below(data_dir());

  // With a runtime folder of its own the second copy finds no running copy to hand over to, so
  // the instance lock refuses it.
  stdfs::create_directories(temp / "other-run");
  auto own_runtime = env();
  own_runtime["XDG_RUNTIME_DIR"] = (temp / "other-run").string();
  auto run_apart = [&](const std::vector<std::string>& input) {
    return testing::run_to_end({"--headless"}, own_runtime, input, temp / "stderr.txt");
  };
  const auto second = run_apart({call_line(1, "recovery", "startup_failure"), call_line(2, "main", "startup_failure"),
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
  const auto third = run_apart({call_line(1, "recovery", "startup_failure")});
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

// The same program on a session with no keyring service (here: no session bus at all): the start
// fails as "keyStore", whose message says so in words, and the bus's own text is in the log only.
using StartupNoKeyringE2eTest = StartupE2eTest;

TEST_F(StartupNoKeyringE2eTest, NoKeyringServiceIsAKeyStoreFailureThatSaysSoInWords) {
  std::map<std::string, std::string> without_bus = env();
  without_bus["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (temp / "no-bus").string();
  const auto lines = testing::run_to_end({"--headless"}, without_bus, {call_line(1, "recovery", "startup_failure")},
                                         temp / "stderr.txt");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], kRecoveryWindowLine);
  const auto record = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(record["ok"]["kind"], "keyStore");
  const std::string message = record["ok"]["message"].get<std::string>();
  EXPECT_THAT(message, ::testing::HasSubstr(std::string(credentials::kNoKeyringServiceText)));
  EXPECT_THAT(message, ::testing::Not(::testing::HasSubstr("Could not connect")));
  EXPECT_THAT(testing::file_text(temp / "state" / "com.palisor.app" / "Palisor.log"),
              ::testing::HasSubstr("[keyring] database key store: keyring read failed (g-io-error-quark"));
}

// The same program while the keyring that holds its key has stopped answering but keeps its name
// on the bus (its daemon stopped with SIGSTOP): the key read gives up within its bound and the
// start shows the recovery window as an unreachable keyring, in the keyring's words; once the
// daemon goes on, the next start opens the data again.
using StartupStoppedKeyringE2eTest = StartupE2eTest;

TEST_F(StartupStoppedKeyringE2eTest, AStoppedKeyringShowsTheRecoveryWindowWithinItsBound) {
  first_start();
  const auto before = testing::files_below(data_dir());
  testing::StoppedKeyring stopped;
  ASSERT_TRUE(stopped);

  const auto started = std::chrono::steady_clock::now();
  ProgramProcess program({"--headless"}, env(), temp / "stderr.txt");
  const auto window = program.next_line();
  ::testing::Test::RecordProperty(
      "start_to_recovery_window_us",
      std::to_string(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count()));
  ASSERT_EQ(window, std::optional<std::string>(kRecoveryWindowLine)) << program.error_text();
  program.send(call_line(1, "recovery", "startup_failure"));
  const auto record = nlohmann::json::parse(program.next_line().value_or("{}"));
  EXPECT_EQ(record["ok"]["kind"], "keyStore");
  EXPECT_EQ(record["ok"]["restoreMayHelp"], false);
  EXPECT_THAT(record["ok"]["message"].get<std::string>(),
              ::testing::HasSubstr(std::string(credentials::kKeyringSilentText)));
  program.finish();
  EXPECT_EQ(testing::files_below(data_dir()), before);
  EXPECT_THAT(testing::file_text(temp / "state" / "com.palisor.app" / "Palisor.log"),
              ::testing::HasSubstr("[keyring] database key store: keyring read failed: no answer within 5000 ms"));

  stopped.resume();
  const auto lines = run({call_line(1, "main", "get_setting", R"({"key":"theme"})")});
  EXPECT_EQ(lines, (std::vector<std::string>{kMainWindowLine, R"({"reply":1,"ok":{"dark":true}})", R"({"exit":0})"}));
}

// A first start whose key write the keyring answers with its password prompt (fixtures/
// prompting_keyring in place of the wrapper's keyring, its collection locked): the start waits for
// the person past the keyring's 5 s bound, says on standard error what it waits for, and opens the
// main window once the prompt is answered; a quit (a signal, as no window is open yet) while no one
// answers the prompt ends the program at once, with the stop's words in the log and no recovery
// window.
using StartupKeyringPromptE2eTest = StartupE2eTest;

TEST_F(StartupKeyringPromptE2eTest, TheStartWaitsForThePromptsPersonAndAQuitEndsTheWait) {
  const std::string waiting = "[palisor] " + std::string(credentials::kKeyringPromptWaitText);
  {
    testing::StandInKeyring keyring("after:6");
    ASSERT_TRUE(keyring);
    const auto started = std::chrono::steady_clock::now();
    const auto lines = run({call_line(1, "main", "get_setting", R"({"key":"theme"})")});
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
    EXPECT_EQ(lines, (std::vector<std::string>{kMainWindowLine, R"({"reply":1,"ok":null})", R"({"exit":0})"}));
    EXPECT_THAT(testing::file_text(temp / "stderr.txt"), ::testing::HasSubstr(waiting));
  }
  stdfs::remove_all(data_dir());

  testing::StandInKeyring keyring("endless");
  ASSERT_TRUE(keyring);
  const stdfs::path quit_stderr = temp / "stderr-quit.txt";
  ProgramProcess program({"--headless"}, env(), quit_stderr);
  for (int tries = 0; tries < 3000 && testing::file_text(quit_stderr).find(waiting) == std::string::npos; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_THAT(testing::file_text(quit_stderr), ::testing::HasSubstr(waiting)) << "the prompt was never shown";
  // No window is open yet to quit from: a logout's (or Ctrl+C's) signal is the quit.
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  EXPECT_EQ(program.finish(), std::vector<std::string>{R"({"exit":0})"});
  EXPECT_EQ(program.exit_code(), 0);
  EXPECT_THAT(testing::file_text(temp / "state" / "com.palisor.app" / "Palisor.log"),
              ::testing::HasSubstr("[keyring] database key store: keyring write failed: the program is ending"));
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

// The sessions of the main database as "id|method", in id order.
std::vector<std::string> session_methods(Session& session) {
  std::vector<std::string> found;
  for (const auto& s : session.ok("list_sessions")) {
    found.push_back(s["id"].get<std::string>() + "|" + s["method"].get<std::string>());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A schema-42 database whose sessions table still lists NARRATIVE (as older versions wrote it) is
// opened and migrated by the program, then restored from its own pre-migration snapshot through
// each of the three restore paths; every time the rows come back migrated, at schema 57.
TEST_F(StartupE2eTest, AGenuineSchemaFortyTwoDatabaseRestoresFromItsPreMigrationSnapshotThroughEveryPath) {
  first_start();
  for (const char* name : {"palisor.db", "palisor.db-wal", "palisor.db-shm"}) stdfs::remove(data_dir() / name);
  {
    auto made = db::open_keyed_connection(data_dir() / "palisor.db", db::OpenMode::CreateNew, db::KeySource::raw(stored_key()));
    ASSERT_TRUE(made.has_value());
    const auto steps = std::span(db::migrations::MIGRATIONS).first(42);
    ASSERT_TRUE(db::migrations::run_migrations(made->handle(), steps).has_value());
    ASSERT_TRUE(made->execute_batch(testing::read_test_file("fixtures/legacy_schema/v42_narrative_sessions.sql")));
  }
  const stdfs::path snapshots = data_dir() / "snapshots";
  const std::vector<std::string> migrated = {"n1|ANECDOTAL", "n2|ABC"};
  std::string snapshot;
  {
    Session live(env(), temp / "stderr.txt", kMainWindowLine);
    ASSERT_EQ(session_methods(live), migrated);
    const auto made = snapshot_names(snapshots, "premigration-v42-");
    ASSERT_EQ(made.size(), 1u) << testing::file_text(temp / "stderr.txt");
    snapshot = made[0];
    live.ok("create_student", {{"id", "x1"}, {"name", "Xan"}});
    EXPECT_EQ(live.ok("restore_managed_snapshot", {{"fileName", snapshot}}), nullptr);
    EXPECT_EQ(live.students(), std::vector<std::string>{"Ada"});
    EXPECT_EQ(session_methods(live), migrated);

    live.ok("create_student", {{"id", "x2"}, {"name", "Yul"}});
    const auto preview = live.ok("restore_database", {{"path", (snapshots / snapshot).string()}});
    EXPECT_EQ(preview["schemaVersion"], 42);
    EXPECT_EQ(live.ok("confirm_restore", {{"token", preview["token"]}}), nullptr);
    EXPECT_EQ(live.students(), std::vector<std::string>{"Ada"});
    EXPECT_EQ(session_methods(live), migrated);
    EXPECT_EQ(live.finish(), 0);
  }
  EXPECT_EQ(schema_version_of(data_dir() / "palisor.db"), 57);

  testing::put_file(data_dir() / "palisor.db", std::string(testing::file_text(data_dir() / "palisor.db").size(), '\x5a'));
  {
    Session recovery(env(), temp / "stderr.txt", kRecoveryWindowLine);
    const auto preview =
        recovery.ok("startup_preview_restore", {{"path", (snapshots / snapshot).string()}}, "recovery");
    ASSERT_TRUE(preview.contains("token")) << preview.dump();
    EXPECT_EQ(recovery.ok("startup_confirm_restore", {{"token", preview["token"]}}, "recovery"), nullptr);
    EXPECT_EQ(recovery.students(), std::vector<std::string>{"Ada"});
    EXPECT_EQ(recovery.finish(), 0);
  }
  Session restarted(env(), temp / "stderr.txt", kMainWindowLine);
  EXPECT_EQ(restarted.students(), std::vector<std::string>{"Ada"});
  EXPECT_EQ(session_methods(restarted), migrated);
  EXPECT_EQ(restarted.finish(), 0);
  EXPECT_EQ(schema_version_of(data_dir() / "palisor.db"), 57);
}

// The restore of a database of more than 100 MB through the program: the calls sent after the
// restore (right after it, and again once the main database is marked unavailable for the swap)
// are all answered before the restore's own answer; a data command on the main database during
// the swap is refused with the mark's text instead of waiting; the events come in order.
TEST_F(StartupE2eTest, DuringTheRestoreOfALargeDatabaseOtherCallsAreAnsweredFirst) {
  first_start();
  {
    auto live = db::open_keyed_connection(data_dir() / "palisor.db", db::OpenMode::Live, db::KeySource::raw(stored_key()));
    ASSERT_TRUE(live.has_value());
    ASSERT_TRUE(live->execute_batch(
        "INSERT INTO students (id, name) VALUES ('a1', 'Ada');"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 28000) "
        "INSERT INTO settings (key, value) SELECT 'filler-' || x, hex(randomblob(1950)) FROM c;"
        "PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  ASSERT_GT(stdfs::file_size(data_dir() / "palisor.db"), 100u * 1024 * 1024);
  ProgramProcess program({"--headless"}, env(), temp / "stderr.txt");
  ASSERT_EQ(program.next_line(), kMainWindowLine);
  program.send(call_line(1, "main", "create_snapshot_now"));
  ASSERT_TRUE(program.line_starting(R"({"reply":1,"ok")").has_value()) << testing::file_text(temp / "stderr.txt");
  const auto made = snapshot_names(data_dir() / "snapshots", "manual-");
  ASSERT_EQ(made.size(), 1u);

  auto send_others = [&program](int first) {
    program.send(call_line(first, "main", "list_students", R"({"isDemo":true})"));
    program.send(call_line(first + 1, "main", "get_setting", R"({"key":"theme"})"));
    program.send(call_line(first + 2, "main", "list_sessions"));
  };
  program.send(call_line(2, "main", "restore_managed_snapshot", nlohmann::json{{"fileName", made[0]}}.dump()));
  send_others(3);
  std::vector<std::string> order;  // "reply N" and event names, as they came
  std::map<int, nlohmann::json> replies;
  while (auto line = program.next_line()) {
    const auto message = nlohmann::json::parse(*line);
    if (message.contains("event")) {
      const std::string name = message["event"].get<std::string>();
      if (name == "db-unavailable" && std::find(order.begin(), order.end(), name) == order.end()) send_others(6);
      order.push_back(name);
    } else if (message.contains("reply")) {
      const int id = message["reply"].get<int>();
      replies[id] = message;
      order.push_back("reply " + std::to_string(id));
      if (id == 2) break;
    }
  }
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), "reply 2");
  EXPECT_TRUE(replies[2].contains("ok")) << replies[2].dump();
  for (int id = 3; id <= 8; ++id) EXPECT_TRUE(replies.contains(id)) << "call " << id << " was not answered first";
  const std::vector<std::string> events = [&] {
    std::vector<std::string> names;
    for (const auto& entry : order) {
      if (!entry.starts_with("reply")) names.push_back(entry);
    }
    return names;
  }();
  EXPECT_EQ(events, (std::vector<std::string>{"db-unavailable", "db-restored"}));
  EXPECT_TRUE(replies[6].contains("ok")) << replies[6].dump();  // the demonstration database answers throughout
  EXPECT_EQ(replies[8]["err"]["code"], "Unavailable") << replies[8].dump();
  EXPECT_THAT(replies[8]["err"]["message"].get<std::string>(), ::testing::HasSubstr("Palisor is replacing your database"));

  program.send(call_line(9, "main", "list_students"));
  const auto students = program.line_starting(R"({"reply":9,)");
  ASSERT_TRUE(students.has_value());
  EXPECT_EQ(nlohmann::json::parse(*students)["ok"][0]["name"], "Ada");
  program.finish();
  EXPECT_EQ(program.exit_code(), 0);
}

// Whether a process has ended: gone, or a zombie that its new parent has not reaped yet.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// The build's converter is replaced for one program only: the program runs in a mount namespace of
// its own in which a stand-in that hangs is bound over the converter's path.
TEST_F(StartupE2eTest, AnExitDuringAHangingConversionEndsTheProgramAndItsChildrenAndFreesTheLock) {
  if (::geteuid() != 0 || !stdfs::exists("/usr/bin/unshare") || !stdfs::exists(build::kFfmpegPath)) {
    GTEST_SKIP() << "needs root, unshare and a file at the converter's path to bind the stand-in over";
  }
  first_start();
  const stdfs::path stand_in = stdfs::path(PALISOR_CONVERTER_FIXTURES) / "hangs_noting_group.sh";
  const stdfs::path ids_file = temp / "converter.ids";
  auto environment = env();
  environment["PALISOR_TEST_CONVERTER_PID"] = ids_file.string();
  const std::vector<std::string> launcher = {
      "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
      R"(mount --bind "$0" "$1" && shift && exec "$@")", stand_in.string(), build::kFfmpegPath};
  testing::put_file(temp / "talk.m4a", "recorded speech");

  ProgramProcess program({"--headless"}, environment, temp / "stderr.txt", launcher);
  ASSERT_EQ(program.next_line(), kMainWindowLine) << program.error_text();
  const nlohmann::json args = {{"srcPath", (temp / "talk.m4a").string()},
                               {"interviewId", "iv1"},
                               {"appDataDir", (data_dir() / "palisor-data").string()}};
  program.send(call_line(1, "main", "convert_interview_audio", args.dump()));
  for (int tries = 0; tries < 3000 && !stdfs::exists(ids_file); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_t converter = 0, helper = 0;
  ASSERT_TRUE(std::ifstream(ids_file) >> converter >> helper) << "the stand-in converter did not start";

  program.send(R"({"exit_request": true})");
  EXPECT_EQ(program.next_line(), R"({"reply":1,"err":"command convert_interview_audio ended without an answer"})");
  EXPECT_EQ(program.finish(), std::vector<std::string>{R"({"exit":0})"});
  EXPECT_EQ(program.exit_code(), 0);
  for (pid_t pid : {converter, helper}) {
    for (int tries = 0; tries < 6000 && !process_gone(pid); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(process_gone(pid)) << pid << " outlived the program by a minute";
  }
  EXPECT_TRUE(testing::files_below(data_dir() / "palisor-data" / "interviews").empty());

  // The instance lock went with the program: the next start opens the main window.
  const auto lines = run({call_line(2, "main", "get_setting", R"({"key":"theme"})")});
  EXPECT_EQ(lines, (std::vector<std::string>{kMainWindowLine, R"({"reply":2,"ok":{"dark":true}})", R"({"exit":0})"}));
}

}  // namespace
}  // namespace palisor

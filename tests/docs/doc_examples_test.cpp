// Every example session in README.md and docs/*.md, read from the files when the test runs and
// played against the built `palisor --headless`, so that an example cannot drift from the program.
// A fenced block holding lines that begin "> " or "< " is a session (the convention is stated at
// the top of docs/headless-protocol.md): each line after "> " is sent, and the lines after "< " must
// be the program's next output lines, where "…" stands for any text. Each session runs in a fresh
// folder that stands for the root of the paths it names, with its home at /home/ada inside it;
// the files a session reads (backups, a note, a recording) are made there first.
#include "core/base64.hpp"
#include "program_process.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kEndOfInput = "(end of input)";
constexpr std::string_view kBridgeStatus = R"({"event":"companion:driver_status",)";
constexpr std::string_view kWindowCreated = R"({"window_created":)";

struct Step {
  enum Kind { Send, Expect, EndInput } kind;
  std::string text;
  int line = 0;  // in its file, for the failure message
};

struct Session {
  std::string file;
  int line = 0;  // of the opening fence
  std::string text;  // the block, for choosing its set-up
  std::vector<Step> steps;
};

std::string file_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void put_file(const stdfs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The session blocks of one Markdown file, in order.
std::vector<Session> sessions_of(const stdfs::path& path, const std::string& name) {
  std::vector<Session> sessions;
  std::istringstream in(file_text(path));
  std::optional<Session> block;
  bool previous_was_session = false;  // the block before this one
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.starts_with("```")) {
      if (!block) {
        block = Session{name, number, "", {}};
        continue;
      }
      const bool session = !block->steps.empty();
      if (session) {
        // A block of lines sent alone and the block of answers right after it are one session.
        const auto only = [&](const Session& session, Step::Kind kind) {
          return std::ranges::all_of(session.steps, [&](const Step& step) { return step.kind == kind; });
        };
        if (previous_was_session && only(sessions.back(), Step::Send) && only(*block, Step::Expect)) {
          Session& sent = sessions.back();
          sent.text += block->text;
          sent.steps.insert(sent.steps.end(), block->steps.begin(), block->steps.end());
        } else {
          sessions.push_back(std::move(*block));
        }
      }
      previous_was_session = session;
      block.reset();
      continue;
    }
    if (!block) continue;
    block->text += line + "\n";
    if (line.starts_with("> ")) block->steps.push_back({Step::Send, line.substr(2), number});
    if (line.starts_with("< ")) block->steps.push_back({Step::Expect, line.substr(2), number});
    if (line == kEndOfInput) block->steps.push_back({Step::EndInput, "", number});
  }
  return sessions;
}

// Whether `line` is `pattern` with each "…" standing for any text (possibly none).
bool matches(std::string_view pattern, std::string_view line) {
  std::vector<std::string_view> pieces;
  for (std::size_t from = 0;;) {
    const std::size_t at = pattern.find(kEllipsis, from);
    pieces.push_back(pattern.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    from = at + kEllipsis.size();
  }
  if (pieces.size() == 1) return pattern == line;
  if (!line.starts_with(pieces.front())) return false;
  std::size_t at = pieces.front().size();
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    const std::size_t found = line.find(pieces[i], at);
    if (found == std::string_view::npos) return false;
    at = found + pieces[i].size();
  }
  return line.size() >= at + pieces.back().size() && line.ends_with(pieces.back());
}

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string replaced_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// One session against one program, in the folder `root` that stands for "/" of its paths.
class SessionPlayer {
 public:
  explicit SessionPlayer(const stdfs::path& root) : root_(root.string()) {}

  // The environment of every run in this root: its home folder is /home/ada.
  std::map<std::string, std::string> env() const {
    const std::string home = root_ + "/home/ada";
    return {{"HOME", home}, {"XDG_DATA_HOME", home + "/.local/share"}, {"XDG_STATE_HOME", home + "/.local/state"}};
  }
  stdfs::path path(const std::string& absolute) const { return stdfs::path(root_ + absolute); }
  stdfs::path data_dir() const { return path("/home/ada/.local/share/com.palisor.app"); }

  // An expected line with its paths inside the root.
  std::string expected(const std::string& line) const { return replaced_all(line, "\"/", "\"" + root_ + "/"); }

  // A line to send: its paths inside the root (also inside a URL and in the Base64 of an export
  // path), and each value "…" replaced by the value last answered under the same member.
  std::string sent(const std::string& line) const {
    Json value = Json::parse(line);
    fill(value, "");
    return value.dump();
  }

  // Remembers the string members of an output line (tokens the next lines send back).
  void note_answer(const std::string& line) {
    const Json value = Json::parse(line, nullptr, false);
    if (!value.is_discarded()) remember(value);
  }

 private:
  void fill(Json& value, const std::string& key) const {
    if (value.is_object()) {
      for (auto& [member, inner] : value.items()) fill(inner, member);
      return;
    }
    if (value.is_array()) {
      for (auto& inner : value) fill(inner, key);
      return;
    }
    if (!value.is_string()) return;
    std::string text = value.get<std::string>();
    if (text == kEllipsis) {
      const auto answered = answers_.find(key);
      if (answered != answers_.end()) value = answered->second;
      return;
    }
    if (key == "x-export-path") {
      const auto decoded = base64::decode(text);
      if (decoded && !decoded->empty() && decoded->front() == '/') {
        value = base64::encode(root_ + std::string(decoded->begin(), decoded->end()));
      }
      return;
    }
    if (text.starts_with("/")) value = root_ + text;
    constexpr std::string_view kAsset = "asset://localhost/%2F";
    if (text.starts_with(kAsset)) value = "asset://localhost/" + percent_encoded(root_) + text.substr(kAsset.size() - 3);
  }

  void remember(const Json& value) {
    if (value.is_object()) {
      for (const auto& [member, inner] : value.items()) {
        if (inner.is_string()) answers_[member] = inner.get<std::string>();
        remember(inner);
      }
    } else if (value.is_array()) {
      for (const auto& inner : value) remember(inner);
    }
  }

  std::string root_;
  std::map<std::string, std::string> answers_;
};

class DocExamplesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::ProgramProcess::program_path().empty()) GTEST_SKIP() << "PALISOR_TEST_BIN_DIR is not set (ctest sets it)";
    if (std::getenv("PALISOR_SECRET_SERVICE_TEST") == nullptr) GTEST_SKIP() << "needs run_with_secret_service.sh";
  }

  static std::vector<Session> all_sessions() {
    const stdfs::path source = PALISOR_SOURCE_DIR;
    std::vector<Session> sessions = sessions_of(source / "README.md", "README.md");
    std::vector<stdfs::path> docs;
    for (const auto& entry : stdfs::directory_iterator(source / "docs")) {
      if (entry.path().extension() == ".md") docs.push_back(entry.path());
    }
    std::sort(docs.begin(), docs.end());
    for (const auto& doc : docs) {
      for (auto& session : sessions_of(doc, "docs/" + doc.filename().string())) sessions.push_back(std::move(session));
    }
    return sessions;
  }

  // Runs the calls to their answers in a program of `player`'s root, before the session itself.
  static void prepare(const SessionPlayer& player, const std::vector<Json>& calls) {
    testing::ProgramProcess program({"--headless"}, player.env(), player.path("/prepare.err"));
    int id = 0;
    for (const Json& call : calls) {
      Json line = {{"call", ++id}, {"window", "main"}};
      line.update(call);
      program.send(line.dump());
      const auto reply = program.line_starting(R"({"reply":)" + std::to_string(id) + ",");
      ASSERT_TRUE(reply.has_value()) << line.dump() << "\n" << program.error_text();
      ASSERT_NE(reply->find(R"("ok":)"), std::string::npos) << line.dump() << " -> " << *reply;
    }
    program.finish();
    ASSERT_EQ(program.exit_code(), 0) << program.error_text();
  }

  // Students and observation sessions to fill a backup with.
  static std::vector<Json> records(int students, int sessions) {
    std::vector<Json> calls;
    for (int i = 0; i < students; ++i) {
      calls.push_back({{"cmd", "create_student"},
                       {"args", {{"id", "s" + std::to_string(i)}, {"name", "Student " + std::to_string(i)}}}});
    }
    for (int i = 0; i < sessions; ++i) {
      calls.push_back({{"cmd", "create_session"},
                       {"args",
                        {{"id", "o" + std::to_string(i)}, {"studentId", "s0"}, {"studentName", "Student 0"},
                         {"date", "2026-03-02"}, {"method", "ABC"}}}});
    }
    return calls;
  }

  // The files the session's text names, made in its root; and a damaged database for a session
  // that begins in the recovery window.
  static void set_up_files(const Session& session, const SessionPlayer& player) {
    const auto names = [&](std::string_view what) { return session.text.find(what) != std::string::npos; };
    if (names("/home/ada/palisor-backup.db")) {
      // A backup under this computer's key: a manual snapshot of a database with 2 students and 3
      // sessions.
      std::vector<Json> calls = records(2, 3);
      calls.push_back({{"cmd", "create_snapshot_now"}});
      prepare(player, calls);
      for (const auto& entry : stdfs::directory_iterator(player.data_dir() / "snapshots")) {
        if (entry.path().filename().string().starts_with("manual-")) {
          stdfs::copy_file(entry.path(), player.path("/home/ada/palisor-backup.db"));
        }
      }
    }
    if (names("/media/usb/palisor-backup.db")) {
      stdfs::create_directories(player.path("/media/usb"));
      std::vector<Json> calls = records(12, 140);
      calls.push_back({{"cmd", "backup_database"},
                       {"args", {{"path", player.path("/media/usb/palisor-backup.db").string()},
                                 {"passphrase", "correct horse battery staple"}}}});
      prepare(player, calls);
    }
    if (names(R"("window_created":"recovery")")) {
      if (!stdfs::exists(player.data_dir() / "palisor.db")) prepare(player, {});
      const std::string damaged(file_text(player.data_dir() / "palisor.db").size(), '\x5a');
      put_file(player.data_dir() / "palisor.db", damaged);
    }
    const stdfs::path data = player.data_dir() / "palisor-data";
    if (names("palisor-data/notes.txt")) {
      stdfs::create_directories(data);
      put_file(data / "notes.txt", "Ada: more breaks before maths.");
    }
    if (names("palisor-data%2Finterviews%2Fi1.webm")) {
      // A recording of 300000000 bytes, sparse: only the answered range is read.
      stdfs::create_directories(data / "interviews");
      std::ofstream(data / "interviews" / "i1.webm").close();
      stdfs::resize_file(data / "interviews" / "i1.webm", 300000000);
    }
    if (names("/home/ada/Desktop/")) stdfs::create_directories(player.path("/home/ada/Desktop"));
    if (names("\"/tmp/")) stdfs::create_directories(player.path("/tmp"));
  }

  static void play(const Session& session) {
    testing::TempDir temp;
    SessionPlayer player(temp.path());
    set_up_files(session, player);
    if (::testing::Test::HasFatalFailure()) return;

    testing::ProgramProcess program({"--headless"}, player.env(), temp / "session.err");
    program.keep_app_menu_lines();
    // A program that stops writing before the session's lines came is ended after a generous
    // wait, which ends its output and fails the session.
    std::mutex ended_mutex;
    std::condition_variable ended_changed;
    bool ended = false;
    std::thread watchdog([&] {
      std::unique_lock lock(ended_mutex);
      if (!ended_changed.wait_for(lock, std::chrono::seconds(120), [&] { return ended; })) ::kill(program.pid(), SIGKILL);
    });
    const auto next = [&]() -> std::optional<std::string> {
      for (;;) {
        auto line = program.next_line();
        // The bridge's status events may come between any two lines.
        if (line && line->starts_with(kBridgeStatus)) continue;
        if (line) player.note_answer(*line);
        return line;
      }
    };
    // A session that opens with a line sent starts once the program announced its window.
    if (!session.steps.empty() && session.steps.front().kind == Step::Send) {
      for (;;) {
        const auto line = next();
        if (!line) {
          ADD_FAILURE() << "the program ended before its window line\n" << program.error_text();
          break;
        }
        if (line->starts_with(kWindowCreated)) break;
      }
    }
    bool input_open = true;
    bool exited = false;
    for (const Step& step : session.steps) {
      SCOPED_TRACE(session.file + ":" + std::to_string(step.line));
      if (step.kind == Step::Send) {
        program.send(player.sent(step.text));
      } else if (step.kind == Step::EndInput) {
        program.close_input();
        input_open = false;
      } else {
        const auto line = next();
        if (!line) {
          ADD_FAILURE() << "expected " << step.text << "\nbut the output ended\n" << program.error_text();
          break;
        }
        if (!matches(player.expected(step.text), *line)) {
          ADD_FAILURE() << "expected " << step.text << "\nbut the program wrote " << line->substr(0, 2000);
          break;
        }
        exited = *line == R"({"exit":0})";
      }
    }
    if (exited) {
      EXPECT_FALSE(next().has_value()) << "a line after the exit line";
    } else if (input_open) {
      // Nothing the session does not show may follow it, up to the exit line.
      program.close_input();
      const auto line = next();
      EXPECT_EQ(line.value_or("(no line)"), R"({"exit":0})") << session.file << ":" << session.line;
    }
    while (next()) {
    }
    program.finish();
    {
      std::lock_guard lock(ended_mutex);
      ended = true;
    }
    ended_changed.notify_all();
    watchdog.join();
    EXPECT_EQ(program.exit_code(), 0) << session.file << ":" << session.line << "\n" << program.error_text();
  }
};

TEST(DocExamplesMatchTest, AnEllipsisStandsForAnyTextAndEverythingElseIsExact) {
  EXPECT_TRUE(matches(R"({"reply":1,"ok":null})", R"({"reply":1,"ok":null})"));
  EXPECT_FALSE(matches(R"({"reply":1,"ok":null})", R"({"reply":1,"ok":null} )"));
  EXPECT_TRUE(matches("{\"token\":\"\u2026\"}", R"({"token":"abc"})"));
  EXPECT_TRUE(matches("{\"a\":1,\u2026}", R"({"a":1,"b":2})"));
  EXPECT_FALSE(matches("{\"a\":1,\u2026}", R"({"a":2,"b":1})"));
  EXPECT_TRUE(matches("\u2026x\u2026y\u2026", "axbyc"));
  EXPECT_FALSE(matches("\u2026y\u2026x\u2026", "axbyc"));
  EXPECT_FALSE(matches("ab\u2026ba", "aba"));  // the two ends may not overlap
}

TEST_F(DocExamplesTest, EverySessionInTheDocsRunsAsWritten) {
  const std::vector<Session> sessions = all_sessions();
  // The docs hold sessions; none of them found means the convention was lost, not that all pass.
  ASSERT_GE(sessions.size(), 10u);
  for (const Session& session : sessions) {
    SCOPED_TRACE(session.file + ":" + std::to_string(session.line));
    play(session);
  }
}

}  // namespace
}  // namespace palisor

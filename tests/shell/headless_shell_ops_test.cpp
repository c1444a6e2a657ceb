// Page requests and shell operations through the headless shell's lines, with the program's own
// services: the embedded pages, the manifest, the scopes below a data folder and the URL opener.
#include "app/embedded_assets.hpp"
#include "app/shell_services.hpp"
#include "build_settings.hpp"
#include "core/base64.hpp"
#include "core/config.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "platform/shell/headless_shell.hpp"
#include "headless_pipes.hpp"
#include "temp_dir.hpp"

#include "shell_test_files.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace palisor::shell {
namespace {

using palisor::testing::file_bytes;
using palisor::testing::sha256_source;

namespace stdfs = std::filesystem;

// The asset address of a file: its absolute path, percent-encoded.
std::string asset_address(const stdfs::path& p) {
  std::string out = "asset://localhost/";
  // The byte must be unsigned: std::isalnum is undefined for a negative char, which a byte of a
  // UTF-8 path can be.
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      // Four bytes hold the percent sign, two hex digits and the closing null.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Invalid Base64 fails the test and yields an empty string, so the caller's own comparison still
// runs; a body that is not a JSON string throws instead.
std::string decoded(const Json& body) {
  auto bytes = base64::decode(body.get<std::string>());
  EXPECT_TRUE(bytes);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Each test gets a fresh folder tree and a shell whose loop runs on its own thread, so the test
// thread can send a line and then wait for the answer. The tree has one place per scope question:
// the interviews, the rest of palisor-data, the database above palisor-data, and a desktop folder
// outside the base.
class HeadlessShellOpsTest : public ::testing::Test {
 protected:
  HeadlessShellOpsTest() {
    stdfs::create_directories(base() / "palisor-data/interviews/s1/take");
    stdfs::create_directories(base() / "palisor-data/audio");
    std::ofstream(base() / "palisor.db") << "database";
    std::ofstream(base() / "palisor-data/interviews/s1/take/a.webm") << "webm bytes";
    std::ofstream(base() / "palisor-data/audio/clip.wav") << "clip";
    // The link's name lies inside palisor-data but its target does not, so a check on the name
    // alone would let the database through.
    stdfs::create_symlink(base() / "palisor.db", base() / "palisor-data/db-link");
    stdfs::create_directories(dir_ / "desktop");

    // The pointer shares ownership with an empty shared_ptr: it refers to the embedded table
    // without owning it, and nothing is deleted when the context goes.
    context_ = config::generated_context(
        std::shared_ptr<const config::AssetTable>(std::shared_ptr<void>(), &app::embedded_assets()));
    ShellServices services = app::shell_services(context_, base());
    // The shell works on the fixture's own file layer, so a test can inject a failure while the
    // loop runs. This has to be set before the services are moved into the shell.
    services.files = &files_;
    shell_ = std::make_unique<HeadlessShell>(pipes_.shell_in(), pipes_.shell_out(), std::move(services));
    // Creating a window writes a line. Each is read here, before the loop starts, so that the
    // first next() of a test sees the answer to its own line.
    for (const char* label : {"main", "recovery"}) {
      WindowSpec w;
      w.label = label;
      w.page = "index.html";
      EXPECT_TRUE(shell_->create_window(w));
      next();
    }
    loop_ = std::thread([this] { shell_->run_event_loop(); });
  }

  // The order matters: the exit ends the loop, the join waits until its thread no longer uses the
  // shell, and only then is the shell freed. Destroying a thread that is still joinable would end
  // the whole program.
  ~HeadlessShellOpsTest() override {
    shell_->exit(0);
    loop_.join();
    shell_.reset();
  }

  stdfs::path base() const { return dir_ / "com.palisor.app"; }

  void send(const Json& line) { pipes_.send(line); }
  Json next() { return pipes_.next(); }

  // Sends one request and takes the very next output line as its answer, so no earlier line may be
  // left unread. A null `headers` leaves the key out; any other value goes out as it is, even one
  // of the wrong type.
  Json request(const std::string& url, const std::string& window = "main", const Json* headers = nullptr) {
    Json line = {{"request", ++id_}, {"window", window}, {"url", url}};
    if (headers != nullptr) line["headers"] = *headers;
    send(line);
    return next();
  }

  // The reply of one operation (lines it writes first are left for next()).
  Json op(const std::string& name, const Json& args = Json::object(), const std::string& window = "main",
          const Json* answer = nullptr) {
    // Operations and requests share one counter, so after either call id_ is the id that the reply
    // must carry. A null `answer` pointer leaves the key out, while a pointer to a JSON null sends
    // null, which is how a test cancels a dialog.
    Json line = {{"shell_op", ++id_}, {"window", window}, {"op", name}, {"args", args}};
    if (answer != nullptr) line["answer"] = *answer;
    send(line);
    for (;;) {
      Json out = next();
      // A null from next() ends the wait as well, so the caller's expectations fail instead of the
      // loop going on.
      if (out.is_null() || out.contains("shell_reply")) return out;
      // These lines stay in order until the test clears them, so a test that counts them clears
      // them between operations.
      side_lines_.push_back(std::move(out));
    }
  }

  // Joins without normalising: a `..` in `below` stays in the text that the shell receives.
  std::string path(const std::string& below) const { return (base() / below).string(); }

  // Declared first so that it is destroyed last, after the members that work on files in it.
  palisor::testing::TempDir dir_;
  config::AppContext context_;
  palisor::testing::HeadlessPipes pipes_;
  fs::FaultyFs files_;  // the shell's file operations
  std::unique_ptr<HeadlessShell> shell_;
  std::thread loop_;
  int id_ = 0;
  std::vector<Json> side_lines_;
};

TEST_F(HeadlessShellOpsTest, PagesComeWithTheirTypeAndTheExactPolicyScriptsWithoutOne) {
  // The expected bytes and hashes come from the source folder, so the test also fails when the
  // embedded pages differ from the files there.
  const stdfs::path web = stdfs::path(PALISOR_SOURCE_WEB);
  const Json page = request("palisor://localhost/index.html");
  EXPECT_EQ(page["response"], id_);
  EXPECT_EQ(page["status"], 200);
  EXPECT_EQ(page["headers"]["Content-Type"], "text/html; charset=utf-8");
  // The page's policy is the configured one with the hashes of the three scripts put right after
  // the fixed script-src sources. The whole text is compared, so the order main, palisor, recovery
  // counts too.
  std::string expected_policy = config::csp_text(context_.security.csp);
  const std::string script_src = "script-src 'self' 'wasm-unsafe-eval'";
  const std::string hashes = " " + sha256_source(file_bytes(web / "main.js")) + " " +
                             sha256_source(file_bytes(web / "palisor.js")) + " " +
                             sha256_source(file_bytes(web / "recovery.js"));
  expected_policy.insert(expected_policy.find(script_src) + script_src.size(), hashes);
  EXPECT_EQ(page["headers"]["Content-Security-Policy"], expected_policy);
  EXPECT_EQ(decoded(page["body_b64"]), file_bytes(web / "index.html"));
  // The bare root is answered with the same headers as index.html, policy included.
  EXPECT_EQ(request("palisor://localhost/")["headers"], page["headers"]);

  // The query is no part of the file lookup. Comparing the complete header object below also shows
  // that a script carries no policy.
  const Json script = request("palisor://localhost/main.js?v=1");
  EXPECT_EQ(script["status"], 200);
  EXPECT_EQ(script["headers"], Json({{"Content-Type", "text/javascript; charset=utf-8"}}));
  EXPECT_EQ(decoded(script["body_b64"]), file_bytes(web / "main.js"));
  // Names are matched by case.
  EXPECT_EQ(request("palisor://localhost/Index.html")["status"], 404);

  // An address of another scheme gets an error line, which names the id under `request` and not
  // under `response`.
  const Json wrong = request("https://localhost/index.html");
  EXPECT_EQ(wrong["request"], id_);
  EXPECT_TRUE(wrong.contains("error"));
}

TEST_F(HeadlessShellOpsTest, TheAssetProtocolServesOnlyFilesBelowTheInterviews) {
  const Json served = request(asset_address(base() / "palisor-data/interviews/s1/take/a.webm"));
  EXPECT_EQ(served["status"], 200);
  EXPECT_EQ(decoded(served["body_b64"]), "webm bytes");
  // Audio lies inside palisor-data, yet this protocol refuses it; the file exists, so 403 comes
  // from the scope and not from a missing file.
  EXPECT_EQ(request(asset_address(base() / "palisor-data/audio/clip.wav"))["status"], 403);
  // The dots survive the encoding, so the shell sees a path that starts below the interviews and
  // ends at the database two levels up.
  EXPECT_EQ(request(asset_address(base() / "palisor-data/interviews/../../palisor.db"))["status"], 403);
  // Inside the scope a missing file is 404, so 403 and 404 tell the two reasons apart.
  EXPECT_EQ(request(asset_address(base() / "palisor-data/interviews/s1/none.webm"))["status"], 404);
  EXPECT_EQ(request(asset_address(base() / "palisor-data/interviews/s1"))["status"], 404);  // not a regular file
  // A percent sign without two hex digits after it makes the address itself invalid, which is 400.
  EXPECT_EQ(request("asset://localhost/%zz")["status"], 400);
}

TEST_F(HeadlessShellOpsTest, AssetRangesAnswerExactlyTheirBytesWithTheStandardStatuses) {
  const std::string url = asset_address(base() / "palisor-data/interviews/s1/take/digits.bin");
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the first request. Each digit equals its offset, so a wrong range shows directly in the body.
  std::ofstream(base() / "palisor-data/interviews/s1/take/digits.bin") << "0123456789";
  struct Case {
    Json headers;  // null: the line has none
    int status;
    const char* content_range;  // null: none
    std::string body;
  };
  const std::string whole = "0123456789";
  // With ten bytes, `-3` means the last three, from 10 - 3 = 7 to 9. An end past the file is cut
  // to 9, so `4-400` gives six bytes. A start of 10 is already past the last byte, and `-0`
  // selects nothing, so both are 416 with only the size in Content-Range. Header names match in
  // any case, so `Range` beside `range` counts as a repeated header.
  const std::vector<Case> cases = {
      {nullptr, 200, nullptr, whole},
      {{{"Range", "bytes=2-5"}}, 206, "bytes 2-5/10", "2345"},
      {{{"range", "bytes=7-"}}, 206, "bytes 7-9/10", "789"},
      {{{"RANGE", "bytes=-3"}}, 206, "bytes 7-9/10", "789"},
      {{{"Range", "bytes=4-400"}}, 206, "bytes 4-9/10", "456789"},
      {{{"Range", "bytes=10-"}}, 416, "bytes */10", ""},
      {{{"Range", "bytes=-0"}}, 416, "bytes */10", ""},
      // Not a valid single range of bytes: the header is ignored.
      {{{"Range", "bytes=5-2"}}, 200, nullptr, whole},
      {{{"Range", "bytes=0-1,4-5"}}, 200, nullptr, whole},
      {{{"Range", "bytes=0-1"}, {"range", "bytes=4-5"}}, 200, nullptr, whole},
      {{{"Range", "lines=0-1"}}, 200, nullptr, whole},
      {{{"Accept", "*/*"}}, 200, nullptr, whole},
  };
  for (const Case& c : cases) {
    // A null case becomes a null pointer, so the line has no `headers` key at all rather than one
    // that holds null.
    const Json answer = request(url, "main", c.headers.is_null() ? nullptr : &c.headers);
    const std::string label = c.headers.dump();
    EXPECT_EQ(answer["response"], id_) << label;
    EXPECT_EQ(answer["status"], c.status) << label;
    // Accept-Ranges is expected with every status here, 416 included. The whole object is
    // compared, so a 200 with a Content-Range fails.
    Json expected_headers = {{"Content-Type", "application/octet-stream"}, {"Accept-Ranges", "bytes"}};
    if (c.content_range != nullptr) expected_headers["Content-Range"] = c.content_range;
    EXPECT_EQ(answer["headers"], expected_headers) << label;
    EXPECT_EQ(decoded(answer["body_b64"]), c.body) << label;
  }
  // First a value that is no object, then an object whose value is a number: both get an error
  // line instead of a response.
  for (const Json& bad : {Json("bytes=0-1"), Json({{"Range", 1}})}) {
    const Json refused = request(url, "main", &bad);
    EXPECT_EQ(refused, Json({{"error", "request: `headers` must be an object of strings"}, {"request", id_}}));
  }
}

TEST_F(HeadlessShellOpsTest, AnOpenEndedRangeGetsABoundedAnswerAndAReadThatFailsEndsItWithAnError) {
  const stdfs::path recording = base() / "palisor-data/interviews/s1/take/long.webm";
  std::string content(10u << 20, '\0');
  // The pattern repeats every 251 bytes, a prime, so data read from an offset wrong by a power of
  // two does not match.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  std::ofstream(recording, std::ios::binary) << content;
  const std::string url = asset_address(recording);

  const Json seek = {{"Range", "bytes=1000-"}};
  const Json first = request(url, "main", &seek);
  EXPECT_EQ(first["status"], 206);
  EXPECT_EQ(first["headers"]["Content-Type"], "application/octet-stream");
  // The last position in Content-Range is inclusive, hence the - 1. The answer stops after
  // kOpenRangeAnswerBytes although the request runs to the end of the file.
  EXPECT_EQ(first["headers"]["Content-Range"], "bytes 1000-" + std::to_string(1000 + kOpenRangeAnswerBytes - 1) + "/10485760");
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of content.
  EXPECT_TRUE(decoded(first["body_b64"]) == content.substr(1000, kOpenRangeAnswerBytes));
  // The second request starts where the first answer stopped, as a player reading on would. Both
  // answers must fit in the file for these numbers to hold, so kOpenRangeAnswerBytes may be at
  // most (10485760 - 1000) / 2 = 5242380.
  const Json rest = {{"Range", "bytes=" + std::to_string(1000 + kOpenRangeAnswerBytes) + "-"}};
  EXPECT_EQ(request(url, "main", &rest)["headers"]["Content-Range"],
            "bytes " + std::to_string(1000 + kOpenRangeAnswerBytes) + "-" +
                std::to_string(1000 + 2 * kOpenRangeAnswerBytes - 1) + "/10485760");

  // The second read of the file fails: the answer ends with what was read, and an error line follows.
  files_.inject({fs::FsOp::ReadAt, "*", EIO, /*skip=*/1, /*times=*/1});
  // A range with an explicit end is not shortened: 0 to 8388607 is promised in full, 8388608
  // bytes. The headers keep that promise even though the body ends early, so only the body's
  // length and the error line show the failure.
  const Json closed = {{"Range", "bytes=0-8388607"}};
  const Json cut = request(url, "main", &closed);
  EXPECT_EQ(cut["status"], 206);
  EXPECT_EQ(cut["headers"]["Content-Range"], "bytes 0-8388607/10485760");
  const std::string sent = decoded(cut["body_b64"]);
  EXPECT_GT(sent.size(), 0u);
  EXPECT_LT(sent.size(), 8388608u);
  // Where the first read ends is left open; what was sent must be a true beginning of the file.
  EXPECT_TRUE(sent == content.substr(0, sent.size()));
  EXPECT_EQ(next(), Json({{"error", "request: the file could not be read to the end of the answer: Input/output error"},
                          {"request", id_}}));
}

TEST_F(HeadlessShellOpsTest, OperationsAreDecidedThenTestedAgainstTheirScopes) {
  struct Case {
    std::string op;
    Json args;
    std::string window;
    std::string err;  // empty: ok
  };
  // The rows follow the order of the checks: the window's grant, then the scope, then whether this
  // shell offers the operation. The same clip is refused to recovery and read by main, so the
  // window decides there. palisor-infer passes the program scope and only then meets `does not
  // offer`, while palisor-ble-helper stops at the scope. A known operation without a grant and an
  // unknown name get different errors.
  const std::vector<Case> cases = {
      {"dialog.save", {}, "recovery", "shell operation dialog.save is not granted to window recovery"},
      {"fs.read_text_file", {{"path", path("palisor-data/audio/clip.wav")}}, "recovery",
       "shell operation fs.read_text_file is not granted to window recovery"},
      {"fs.read_text_file", {{"path", path("palisor-data/audio/clip.wav")}}, "main", ""},
      {"fs.read_text_file", {{"path", path("palisor.db")}}, "main",
       "shell operation fs.read_text_file refused: the path is outside the file-system scope"},
      {"fs.read_text_file", {{"path", path("palisor-data/../palisor.db")}}, "main",
       "shell operation fs.read_text_file refused: the path is outside the file-system scope"},
      {"fs.read_text_file", {{"path", path("palisor-data/db-link")}}, "main",
       "shell operation fs.read_text_file refused: the path is outside the file-system scope"},
      {"fs.mkdir", {{"path", path("other")}}, "main",
       "shell operation fs.mkdir refused: the path is outside the file-system scope"},
      {"fs.copy_file", {{"from", path("palisor-data/audio/clip.wav")}, {"to", (dir_ / "desktop/clip.wav").string()}},
       "main", "shell operation fs.copy_file refused: the path is outside the file-system scope"},
      {"shell.open", {{"path", "http://example.com"}}, "main",
       "shell operation shell.open refused: the URL does not match the URL-open pattern"},
      {"shell.spawn", {{"program", "binaries/palisor-ble-helper"}, {"sidecar", true}}, "main",
       "shell operation shell.spawn refused: the program is not in the program-start scope"},
      {"shell.spawn", {{"program", "binaries/palisor-infer"}, {"sidecar", true}}, "main",
       "the shell does not offer shell.spawn"},
      {"log.log", {{"message", "x"}}, "main", "the shell does not offer log.log"},
      {"process.exit", {}, "main", "shell operation process.exit is not granted to window main"},
      {"get_student", {}, "main", "unknown shell operation"},
  };
  for (const Case& c : cases) {
    const Json reply = op(c.op, c.args, c.window);
    EXPECT_EQ(reply["shell_reply"], id_);
    if (c.err.empty()) {
      EXPECT_TRUE(reply.contains("ok")) << c.op << reply.dump();
    } else {
      EXPECT_EQ(reply["err"], c.err) << c.op;
    }
  }
  // A refusal must also leave nothing behind: neither the copy nor the folder was made.
  EXPECT_FALSE(stdfs::exists(dir_ / "desktop/clip.wav"));
  EXPECT_FALSE(stdfs::exists(base() / "other"));
}

TEST_F(HeadlessShellOpsTest, FileOperationsInsideTheScope) {
  const std::string folder = path("palisor-data/notes/2024");
  EXPECT_EQ(op("fs.exists", {{"path", folder}})["ok"], false);
  // Neither notes nor 2024 exists yet, so the folder can only be made with `recursive`.
  EXPECT_EQ(op("fs.mkdir", {{"path", folder}, {"recursive", true}})["ok"], nullptr);
  EXPECT_EQ(op("fs.write_text_file", {{"path", folder + "/a.txt"}, {"data", "héllo"}})["ok"], nullptr);
  // AAEC is the three bytes 0, 1, 2. The next call's AAE lacks its padding sign and is refused;
  // c.bin is missing from the listing below, so that call created no file.
  EXPECT_EQ(op("fs.write_file", {{"path", folder + "/b.bin"}, {"data_b64", "AAEC"}})["ok"], nullptr);
  EXPECT_EQ(op("fs.write_file", {{"path", folder + "/c.bin"}, {"data_b64", "AAE"}})["err"],
            "shell operation fs.write_file: `data_b64` must be standard Base64 with padding");
  EXPECT_EQ(op("fs.read_text_file", {{"path", folder + "/a.txt"}})["ok"], "héllo");
  EXPECT_EQ(op("fs.read_file", {{"path", folder + "/b.bin"}})["ok"], "AAEC");
  EXPECT_EQ(op("fs.copy_file", {{"from", folder + "/a.txt"}, {"to", folder + "/copy.txt"}})["ok"], nullptr);
  // The array is compared in order, so the entries must come sorted by name.
  EXPECT_EQ(op("fs.read_dir", {{"path", folder}})["ok"],
            Json::parse(R"([{"name":"a.txt","type":"file"},{"name":"b.bin","type":"file"},)"
                        R"({"name":"copy.txt","type":"file"}])"));
  // A file the shell creates is readable and writable by its owner and by nobody else.
  EXPECT_EQ(stdfs::status(folder + "/a.txt").permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);
  // A file handle: opened, written twice, closed; closed ids and other windows' ids are refused.
  const Json rid = op("fs.open", {{"path", folder + "/log.txt"}, {"write", true}, {"create", true}})["ok"];
  // The calls below need the id, so the test stops here without one.
  ASSERT_TRUE(rid.is_number_unsigned());
  // The answer is the number of bytes written: YWI= is `ab`, Yw== is `c`. The second write goes on
  // after the first, which gives `abc` in the file.
  EXPECT_EQ(op("fs.write", {{"rid", rid}, {"data_b64", "YWI="}})["ok"], 2);
  EXPECT_EQ(op("fs.write", {{"rid", rid}, {"data_b64", "Yw=="}})["ok"], 1);
  // Another window gets the same error as for a closed id, and its attempt leaves the handle open:
  // main can still close it on the next line.
  EXPECT_EQ(op("resources.close", {{"rid", rid}}, "recovery")["err"],
            "shell operation resources.close: no open resource of this window has that id");
  EXPECT_EQ(op("resources.close", {{"rid", rid}})["ok"], nullptr);
  EXPECT_EQ(op("fs.write", {{"rid", rid}, {"data_b64", "Yw=="}})["err"],
            "shell operation fs.write: no open resource of this window has that id");
  EXPECT_EQ(file_bytes(folder + "/log.txt"), "abc");
  EXPECT_EQ(op("fs.open", {{"path", path("palisor.db")}, {"write", true}})["err"],
            "shell operation fs.open refused: the path is outside the file-system scope");
  EXPECT_EQ(op("fs.remove", {{"path", folder + "/log.txt"}})["ok"], nullptr);
  EXPECT_EQ(op("fs.remove", {{"path", folder + "/a.txt"}})["ok"], nullptr);
  EXPECT_FALSE(stdfs::exists(folder + "/a.txt"));
  // b.bin and copy.txt are still in the folder, so removing it without `recursive` fails. Only the
  // start of the message is fixed here, since the reason after it is not this test's concern.
  EXPECT_TRUE(op("fs.remove", {{"path", folder}})["err"].get<std::string>().starts_with("shell operation fs.remove failed: "));
}

TEST_F(HeadlessShellOpsTest, DialogsAdmitTheChosenPathAndALinkSwappedInLaterIsRefused) {
  // The desktop folder lies outside the base, so only a dialog's answer can admit this path.
  const std::string chosen = (dir_ / "desktop/export.csv").string();
  EXPECT_EQ(op("fs.write_text_file", {{"path", chosen}, {"data", "a,b"}})["err"],
            "shell operation fs.write_text_file refused: the path is outside the file-system scope");
  const Json cancel = nullptr;
  // The empty braces make `args` a JSON null, not an empty object. A cancelled dialog is a success
  // whose value is null.
  EXPECT_EQ(op("dialog.save", {}, "main", &cancel)["ok"], nullptr);
  const Json answer = chosen;
  EXPECT_EQ(op("dialog.save", {{"title", "Export"}}, "main", &answer)["ok"], chosen);
  EXPECT_EQ(op("fs.write_text_file", {{"path", chosen}, {"data", "a,b"}})["ok"], nullptr);
  EXPECT_EQ(file_bytes(chosen), "a,b");
  // The chosen file is replaced by a link to the database.
  stdfs::remove(chosen);
  stdfs::create_symlink(base() / "palisor.db", chosen);
  // The earlier admission does not cover what the path leads to now: the scope is tested again at
  // each use, with the link followed. Otherwise the text would land in the database, which the
  // next line checks.
  EXPECT_EQ(op("fs.write_text_file", {{"path", chosen}, {"data", "overwritten"}})["err"],
            "shell operation fs.write_text_file refused: the path is outside the file-system scope");
  EXPECT_EQ(file_bytes(base() / "palisor.db"), "database");

  const Json yes = true;
  EXPECT_EQ(op("dialog.message", {{"message", "Saved"}}, "main", &yes)["ok"], true);
  // With `multiple` the answer is an array and comes back unchanged. The recovery window may open
  // this dialog, though dialog.save is not granted to it.
  const Json files = Json::array({path("palisor-data/audio/clip.wav")});
  EXPECT_EQ(op("dialog.open", {{"multiple", true}}, "recovery", &files)["ok"], files);
}

TEST_F(HeadlessShellOpsTest, TheUrlOpenerWindowsAndPrinting) {
  const Json opened = op("shell.open", {{"path", "mailto:" + std::string(build::kSupportEmail)}});
  EXPECT_EQ(opened["ok"], nullptr);
  // The opener's line comes before the reply, so op() has already put it aside. The count is
  // asserted first because the next line indexes into the list.
  ASSERT_EQ(side_lines_.size(), 1u);
  EXPECT_EQ(side_lines_[0], Json({{"url_opened", "mailto:" + std::string(build::kSupportEmail)}}));
  side_lines_.clear();

  EXPECT_EQ(op("webview.create_webview_window", {{"label", "print-preview-1"}, {"url", "index.html"}})["ok"], nullptr);
  ASSERT_EQ(side_lines_.size(), 1u);
  EXPECT_EQ(side_lines_[0]["window_created"], "print-preview-1");
  side_lines_.clear();
  // The window made a moment ago prints itself, so a label created while the shell runs has grants
  // too; the refused event.listen below shows that they are narrower than main's.
  EXPECT_EQ(op("webview.print", {}, "print-preview-1")["ok"], nullptr);
  ASSERT_EQ(side_lines_.size(), 1u);
  EXPECT_EQ(side_lines_[0], Json({{"printed", "print-preview-1"}}));
  EXPECT_EQ(op("event.listen", {}, "print-preview-1")["err"],
            "shell operation event.listen is not granted to window print-preview-1");
  EXPECT_EQ(op("webview.create_webview_window", {{"label", "print-preview-1"}})["err"],
            "shell operation webview.create_webview_window failed: a window labelled `print-preview-1` already exists");

  // Sent without op(), which waits for a `shell_reply`: an unknown window gets an error line
  // instead, and op() would set it aside and go on waiting.
  send({{"shell_op", 99}, {"window", "nobody"}, {"op", "dialog.open"}});
  EXPECT_EQ(next(), Json({{"error", "shell_op: no open window has that label"}, {"shell_op", 99}}));
}

}  // namespace
}  // namespace palisor::shell

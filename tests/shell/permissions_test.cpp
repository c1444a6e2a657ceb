// The permission manifest's decisions, the path scopes (patterns, "..", links), the program-start
// scope and the URL-open pattern, each as one table of cases.
#include "core/config.hpp"
#include "platform/shell/permissions/manifest.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "platform/shell/permissions/path_scope.hpp"
#include "platform/shell/permissions/scoped_files.hpp"
#include "platform/shell/permissions/url_pattern.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace palisor::shell {
namespace {

// Built on the first call and shared by all the tests as const, so references into its grants and
// scopes stay valid for the whole run.
const PermissionManifest& manifest() {
  static const PermissionManifest m = program_permission_manifest();
  return m;
}

// Folds both results of decide into one string, so a table row can hold either "granted" or the
// exact refusal text and one comparison covers both.
std::string outcome(std::string_view op, std::string_view window, bool local = true) {
  auto d = decide(manifest(), op, window, local);
  return d ? "granted" : d.error();
}

TEST(PermissionManifestTest, DecisionsByWindowLabel) {
  struct Case {
    std::string_view op, window;
    bool local;
    std::string expected;  // "granted", or the refusal
  };
  const std::string not_granted = "is not granted to window";
  // Labels match exactly and by case, so "Main" gets nothing. The print preview is matched by
  // prefix, and what follows may be empty: "print-preview-" is granted, "print-preview" is not. A
  // known operation without a grant names the window in its refusal, while get_student is not
  // known at all and gets the shorter text.
  const std::vector<Case> cases = {
      {"dialog.open", "recovery", true, "granted"},
      {"dialog.save", "recovery", true, "shell operation dialog.save is not granted to window recovery"},
      {"dialog.message", "recovery", true, "shell operation dialog.message is not granted to window recovery"},
      {"fs.read_file", "recovery", true, "shell operation fs.read_file is not granted to window recovery"},
      {"fs.read_file", "main", true, "granted"},
      {"dialog.message", "main", true, "granted"},
      {"webview.print", "print-preview-17", true, "granted"},
      {"webview.print", "print-preview-", true, "granted"},
      {"webview.print", "print-preview", true, "shell operation webview.print is not granted to window print-preview"},
      {"webview.print", "main", true, "shell operation webview.print is not granted to window main"},
      {"event.listen", "print-preview-17", true, "shell operation event.listen is not granted to window print-preview-17"},
      {"event.listen", "recovery", true, "granted"},
      {"event.listen", "Main", true, "shell operation event.listen is not granted to window Main"},
      {"event.listen", "main", false, "shell operation event.listen is not granted to window main"},
      {"window.minimize", "recovery", true, "shell operation window.minimize is not granted to window recovery"},
      {"process.exit", "main", true, "shell operation process.exit is not granted to window main"},
      {"updater.check", "main", true, "shell operation updater.check is not granted to window main"},
      {"fs.rename", "main", true, "shell operation fs.rename is not granted to window main"},
      {"shell.execute", "main", true, "shell operation shell.execute is not granted to window main"},
      {"get_student", "print-preview-1", true, "unknown shell operation"},
      {"fs.read_file", "other", true, "shell operation fs.read_file is not granted to window other"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.op, c.window, c.local), c.expected) << c.op << " " << c.window;
  EXPECT_FALSE(manifest().checks_program_commands);
  // With no denied entries, the refusals in the table come from absent grants and not from a
  // denial that overrides one.
  EXPECT_TRUE(manifest().denied.empty());
}

TEST(PermissionManifestTest, EachWindowHoldsItsNumberOfOperations) {
  std::map<std::string, int> held;
  // Asks decide about each listed operation instead of reading the grants directly, so the counts
  // include the label matching.
  for (const auto& [op, grants] : manifest().grants) {
    for (std::string_view w : {"main", "recovery", "print-preview-3"}) {
      if (decide(manifest(), op, w, true)) ++held[std::string(w)];
    }
  }
  // Exact totals make any added or dropped grant fail here, even one the table above has no row
  // for. Main lacks one of the 119 and the preview holds one; by the table above, webview.print
  // fits both.
  EXPECT_EQ(manifest().grants.size(), 119u);
  EXPECT_EQ(held["main"], 118);
  EXPECT_EQ(held["recovery"], 93);
  EXPECT_EQ(held["print-preview-3"], 1);
}

TEST(PermissionManifestTest, ProgramStartsOnlyListedSidecarsWithoutArguments) {
  auto d = decide(manifest(), "shell.spawn", "main", true);
  ASSERT_TRUE(d);
  // The grant alone does not settle which program may start: the scope that comes with the
  // decision must be passed on to program_permitted.
  ASSERT_EQ(d->operation_scopes.size(), 1u);
  struct Case {
    std::string program;
    bool sidecar;
    std::vector<std::string> args;
    bool permitted;
  };
  // Each refused row differs from a permitted one in a single respect: an argument, an unlisted
  // name, the sidecar flag, or the missing "binaries/" prefix. A refusal therefore has just one
  // possible cause.
  const std::vector<Case> cases = {
      {"binaries/palisor-infer", true, {}, true},
      {"binaries/palisor-audio", true, {}, true},
      {"binaries/palisor-infer", true, {"--port"}, false},
      {"binaries/palisor-ble-helper", true, {}, false},
      {"binaries/palisor-infer", false, {}, false},
      {"palisor-infer", true, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(program_permitted(d->operation_scopes, c.program, c.sidecar, c.args), c.permitted) << c.program;
  }
  // A grant without the scope starts nothing.
  EXPECT_FALSE(program_permitted({}, "binaries/palisor-infer", true, {}));
}

// Builds a data folder with the database beside palisor-data, outside the file scope, and links
// inside palisor-data that lead out to it. GoogleTest constructs a new fixture for each test, so a
// test may swap folders for links without disturbing the others.
class PathScopeTest : public ::testing::Test {
 protected:
  PathScopeTest() {
    namespace fs = std::filesystem;
    // The folders come first because ofstream does not create them. Each stream is a temporary
    // that closes at the end of its statement, so the bytes are in the file before a test reads
    // it.
    fs::create_directories(base() / "palisor-data/interviews/2024/05");
    fs::create_directories(base() / "palisor-data/audio");
    std::ofstream(base() / "palisor.db") << "db";
    std::ofstream(base() / "palisor-data/interviews/2024/05/a.webm") << "audio";
    std::ofstream(base() / "palisor-data/audio/clip.wav") << "clip";
    fs::create_symlink(base() / "palisor.db", base() / "palisor-data/db-link");
    // This link makes a loop: palisor-data/up/palisor-data is palisor-data again, so a path can
    // leave the scope and come back into it.
    fs::create_symlink(base(), base() / "palisor-data/up");
    // The data folder reached through a link of its own: the scope resolves its base too.
    fs::create_symlink(base(), dir_ / "via-link");
  }
  std::filesystem::path base() const { return dir_ / "com.palisor.app"; }

  palisor::testing::TempDir dir_;
};

TEST_F(PathScopeTest, FileSystemAndAssetScopes) {
  // The scope's base is spelled through the link while the paths below are spelled through base(),
  // so they match only if both are resolved to the same folder.
  const PathScope files(dir_ / "via-link", manifest().area_scopes.at("fs"));
  ScopeSet asset_set;
  asset_set.allow.emplace_back(std::string(kAppDataVariable) + "/palisor-data/interviews/**");
  const PathScope assets(base(), asset_set);
  struct Case {
    std::string path;  // below the data folder
    bool file_system, asset;
  };
  // The decision falls on where a path ends up. up/palisor.db resolves to the database and is
  // refused, while up/palisor-data/audio/clip.wav resolves back to audio/clip.wav and is
  // permitted. A target need not exist, as new.webm shows, and a missing folder before ".." does
  // not hide the climb out. palisor-dataX checks that names are compared whole and not as text
  // prefixes.
  const std::vector<Case> cases = {
      {"palisor-data", true, false},
      {"palisor-data/", true, false},
      {"palisor-data/interviews/2024/05/a.webm", true, true},
      {"palisor-data/interviews", true, false},
      {"palisor-data/interviews/new.webm", true, true},
      {"palisor-data/audio/clip.wav", true, false},
      {"palisor-data/audio-models/m/x.bin", true, false},
      {"palisor.db", false, false},
      {"other-folder", false, false},
      {"", false, false},
      {"palisor-data/../palisor.db", false, false},
      {"palisor-data/interviews/../../palisor.db", false, false},
      {"palisor-data/missing/../../palisor.db", false, false},
      {"palisor-data/db-link", false, false},
      {"palisor-data/up/palisor.db", false, false},
      {"palisor-data/up/palisor-data/audio/clip.wav", true, false},
      {"palisor-data//audio", true, false},
      {"palisor-dataX", false, false},
  };
  for (const Case& c : cases) {
    // Joining the empty case gives the data folder itself, which neither scope permits.
    const std::filesystem::path p = base() / c.path;
    EXPECT_EQ(files.permits(p), c.file_system) << c.path;
    EXPECT_EQ(assets.permits(p), c.asset) << c.path;
  }
  EXPECT_FALSE(files.permits("/etc/passwd"));
  // A default scope has no entries and refuses even the folder that the file scope permits.
  EXPECT_FALSE(PathScope().permits(base() / "palisor-data"));
}

TEST_F(PathScopeTest, DialogAdmissionsHoldTheChosenPathNotALinkSwappedInLater) {
  namespace fs = std::filesystem;
  FsScope scope(PathScope(base(), manifest().area_scopes.at("fs")));
  fs::create_directories(dir_ / "exports");
  fs::create_symlink(dir_ / "exports", dir_ / "exports-link");
  const fs::path chosen = dir_ / "exports-link/report.csv";
  EXPECT_FALSE(scope.is_allowed(chosen));
  // The admission covers this one file, which does not exist yet, and not its folder, so other.csv
  // stays refused.
  scope.admit(chosen);
  EXPECT_TRUE(scope.is_allowed(chosen));
  EXPECT_TRUE(scope.is_allowed(dir_ / "exports/report.csv"));  // the folder reached through the link
  EXPECT_FALSE(scope.is_allowed(dir_ / "exports/other.csv"));
  // The file the dialog chose becomes a link to the database: the admission does not cover it.
  fs::create_symlink(base() / "palisor.db", dir_ / "exports/report.csv");
  // Nothing was called on the scope since the last check, so the changed answer shows that the
  // path is resolved anew each time: it now leads to palisor.db.
  EXPECT_FALSE(scope.is_allowed(chosen));
}

TEST_F(PathScopeTest, ALinkPlantedAfterTheTestMakesTheOperationFail) {
  namespace fs = std::filesystem;
  FsScope scope(PathScope(base(), manifest().area_scopes.at("fs")));
  fs::create_directories(base() / "palisor-data/notes");
  // The file is named palisor.db on purpose: once notes points to the data folder, this same path
  // leads to the real database.
  const auto tested = scope.allowed(base() / "palisor-data/notes/palisor.db");
  ASSERT_TRUE(tested);
  // Between the test and the write the folder becomes a link to the data folder itself.
  fs::remove(base() / "palisor-data/notes");
  fs::create_symlink(base(), base() / "palisor-data/notes");
  ScopedFiles files{palisor::fs::real_fs()};
  // The earlier permission is still in hand, so the refusal has to come from the operation itself
  // when it meets the link among the folders.
  EXPECT_FALSE(files.write(*tested, "overwritten"));
  EXPECT_FALSE(files.read(*tested));
  EXPECT_FALSE(files.remove(*tested));
  EXPECT_TRUE(fs::exists(base() / "palisor.db"));
  std::ifstream db(base() / "palisor.db");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(db), {}), "db");
  // A link in the last name's place is not written through: it is replaced, or refused on append.
  fs::create_symlink(base() / "palisor.db", base() / "palisor-data/last");
  // Append and read come before the plain write, because that write turns the link into an
  // ordinary file and would leave them nothing to refuse.
  EXPECT_FALSE(files.write(base() / "palisor-data/last", "appended", /*append=*/true));
  EXPECT_FALSE(files.read(base() / "palisor-data/last"));
  EXPECT_TRUE(files.write(base() / "palisor-data/last", "replaced"));
  EXPECT_FALSE(fs::is_symlink(base() / "palisor-data/last"));
  std::ifstream again(base() / "palisor.db");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "db");
}

TEST_F(PathScopeTest, AFailedWriteKeepsTheOldFileAndLeavesNoSibling) {
  namespace stdfs = std::filesystem;
  const stdfs::path target = base() / "palisor-data/audio/clip.wav";
  // Fails a write at three successive steps: putting down the bytes, closing, and renaming over
  // the target. Here fs is palisor::fs, hence the stdfs alias for the standard library.
  for (fs::FsOp op : {fs::FsOp::Write, fs::FsOp::Close, fs::FsOp::RenameAt}) {
    // A new object in each round keeps the faults apart, so only the step under test fails.
    fs::FaultyFs faulty;
    faulty.inject(fs::Fault{op, "*", ENOSPC});
    auto written = ScopedFiles{faulty}.write(target, "new bytes");
    ASSERT_FALSE(written) << fs::op_name(op);
    // The caller gets the error of the failed step, not one from the tidying up after it.
    EXPECT_EQ(written.error().error_number(), ENOSPC);
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "clip") << fs::op_name(op);
    // The fixture puts only clip.wav in this folder, so a leftover temporary file would make the
    // count 2.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(target.parent_path()), stdfs::directory_iterator()), 1);
  }
}

TEST(UrlPatternTest, OpensOnlyTheAdmittedForms) {
  const UrlPattern pattern(config::url_open_pattern("palisor.example", "docs.palisor.example", "help@palisor.example"));
  // The whole address must match: a query, a fragment or a trailing newline after an admitted page
  // is refused. palisorXexample checks that the dot in the host is literal and not a wildcard. A
  // docs path may hold "-" and "_" but no dot.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://palisor.example", true},
      {"https://palisor.example/", true},
      {"https://palisor.example/terms", true},
      {"https://palisor.example/terms/", true},
      {"https://palisor.example/privacy/companion", true},
      {"https://palisor.example/terms?x=1", false},
      {"https://palisor.example/terms#top", false},
      {"http://palisor.example/terms", false},
      {"https://palisor.example/terms\n", false},
      {"https://palisorXexample/terms", false},
      {"https://docs.palisor.example/getting-started/install_now", true},
      {"https://docs.palisor.example/guide.html", false},
      {"https://www.apple.com/legal/internet-services/itunes/dev/stdeula/", true},
      {"mailto:help@palisor.example", true},
      {"mailto:other@palisor.example", false},
      {"/etc/passwd", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const auto& [url, opened] : cases) EXPECT_EQ(pattern.matches(url), opened) << url;
  // A lone parenthesis is not a valid regular expression; such a pattern matches nothing, not even
  // its own text, and constructing it does not throw.
  EXPECT_FALSE(UrlPattern("(").matches("("));
}

}  // namespace
}  // namespace palisor::shell

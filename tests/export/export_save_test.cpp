// Saving an export's bytes to a path the save dialog admitted, and opening a saved PDF: the
// request's checks in their order, the replacing write with its staging file, the destinations
// refused (links, folders, read-only files, the program's folders, a folder swapped for a link
// after the dialog, in a race with the saves, or moved into the program's folders once opened)
// and the faults that must leave the old file whole and no staging file.
#include "core/base64.hpp"
#include "export/export_save.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "capture_sink.hpp"
#include "fake_shell.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace palisor::exports {
namespace {

namespace sfs = std::filesystem;

std::string read_text(const sfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const sfs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

unsigned mode_of(const sfs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

std::vector<std::string> staging_names(const sfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : sfs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".palisor-export-")) names.push_back(name);
  }
  return names;
}

shell::IpcCall request(const std::string& path_text, std::variant<shell::Json, shell::Bytes> body) {
  shell::IpcCall call;
  call.command = "save_export_file";
  call.payload = std::move(body);
  call.headers["x-export-path"] = base64::encode(path_text);
  return call;
}

shell::Bytes bytes_of(std::string_view text) { return shell::Bytes(text.begin(), text.end()); }

class ExportSaveTest : public ::testing::Test {
 protected:
  ExportSaveTest() {
    sfs::create_directories(out());
    sfs::create_directories(temp / "data" / "com.palisor.app");
    sfs::create_directories(temp / "data" / "keyrings");
    sfs::create_directories(temp / "state" / "com.palisor.app");
  }

  sfs::path out() const { return temp / "out"; }

  ExportSavePorts ports(fs::FsOps& ops) {
    const sfs::path data = temp / "data";
    const sfs::path state = temp / "state";
    return ExportSavePorts{ops,
                           [data, state](std::string_view name) -> std::optional<std::string> {
                             if (name == "XDG_DATA_HOME") return data.string();
                             if (name == "XDG_STATE_HOME") return state.string();
                             if (name == "HOME") return "/nonexistent-home";
                             return std::nullopt;
                           },
                           [this] { return counter++; }};
  }

  // What the save dialog does with the path the user picked.
  void choose(const sfs::path& path) { scope.admit(path); }

  std::expected<void, std::string> save(shell::IpcCall call, fs::FsOps& ops = fs::real_fs()) {
    return save_export_file(call, scope, ports(ops));
  }

  palisor::testing::TempDir temp;
  shell::FsScope scope{shell::PathScope()};
  std::uint64_t counter = 0;
};

TEST_F(ExportSaveTest, RequestChecksFailInTheirOrderWithTheirTexts) {
  const std::string target = (out() / "figure.png").string();
  choose(target);
  sfs::create_directories(out() / "folder.png");
  sfs::create_symlink(out() / "real.png", out() / "link.png");
  write_text(out() / "real.png", "real");
  write_text(out() / "locked.png", "locked");
  sfs::permissions(out() / "locked.png", sfs::perms(0444));
  // A link to a file the scope does not admit, which the dialog admitted by the link's own name:
  // refused as a link too, not as a place outside the scope.
  sfs::create_directories(temp / "far");
  write_text(temp / "far" / "target.png", "far");
  sfs::create_symlink(temp / "far" / "target.png", out() / "far-link.png");
  for (const char* name : {"folder.png", "link.png", "real.png", "locked.png", "far-link.png"}) choose(out() / name);
  choose(temp / "data" / "com.palisor.app" / "palisor.db");
  choose(temp / "missing" / "figure.png");

  struct Case {
    std::optional<std::string> header;  // the raw header value; none: no header
    std::variant<shell::Json, shell::Bytes> body;
    std::string expected;
  };
  const shell::Bytes raw = bytes_of("png");
  const std::string encoded = base64::encode(target);
  const std::vector<Case> cases = {
      {std::nullopt, raw, "Missing export path."},
      {"/tmp/\xc3\xa9.png", raw, "Missing export path."},  // valid UTF-8, but not visible ASCII
      {"L3Rt\x01", raw, "Missing export path."},
      {"L3Rtc", raw, "Invalid export path encoding."},
      {"L3Rtca==", raw, "Invalid export path encoding."},  // non-zero trailing bits
      {base64::encode(std::string("/tmp/\xff.png")), raw, "Export path is not UTF-8."},
      {encoded, shell::Json::parse("[0, 256]"), "Invalid byte in export payload."},
      {encoded, shell::Json::parse("[-1]"), "Invalid byte in export payload."},
      {encoded, shell::Json::parse("[1.5]"), "Invalid byte in export payload."},
      {encoded, shell::Json::parse("[1.0]"), "Invalid byte in export payload."},
      {encoded, shell::Json::parse("[1e2]"), "Invalid byte in export payload."},
      {encoded, shell::Json::parse("[\"1\"]"), "Invalid byte in export payload."},
      {encoded, shell::Json::parse("[null]"), "Invalid byte in export payload."},
      {encoded, shell::Json::parse("[[1]]"), "Invalid byte in export payload."},
      {encoded, shell::Json::parse("{}"), "Export bytes must be a binary payload."},
      {encoded, shell::Json::parse("\"png\""), "Export bytes must be a binary payload."},
      // The body is read before the path is looked at.
      {base64::encode(std::string("figure.png")), shell::Json::object(), "Export bytes must be a binary payload."},
      {base64::encode(std::string("figure.png")), raw, "Export path must be absolute and cannot contain '..'."},
      {base64::encode((out() / ".." / "out" / "figure.png").string()), raw,
       "Export path must be absolute and cannot contain '..'."},
      {base64::encode(target + std::string(1, '\0') + "x"), raw, "Export path must be absolute and cannot contain '..'."},
      {base64::encode(std::string("/")), raw, "Export path has no file name."},
      {base64::encode(out().string() + "/"), raw, "Export path has no file name."},
      {base64::encode((temp / "missing" / "figure.png").string()), raw,
       "Could not access the export folder: No such file or directory (os error 2)"},
      {base64::encode((out() / "other.png").string()), raw,
       "Permission denied: choose the export location in the save dialog."},
      {base64::encode((temp / "data" / "com.palisor.app" / "palisor.db").string()), raw,
       "That folder is where Palisor keeps its own records and backups. Choose a different folder."},
      {base64::encode((out() / "folder.png").string()), raw, "Choose a regular file, not a symbolic link or directory."},
      {base64::encode((out() / "link.png").string()), raw, "Choose a regular file, not a symbolic link or directory."},
      {base64::encode((out() / "far-link.png").string()), raw, "Choose a regular file, not a symbolic link or directory."},
      {base64::encode((out() / "locked.png").string()), raw, "Permission denied: the export destination is read-only."},
  };
  for (const Case& c : cases) {
    shell::IpcCall call = request("", c.body);
    if (c.header) {
      call.headers["x-export-path"] = *c.header;
    } else {
      call.headers.clear();
    }
    const auto saved = save(std::move(call));
    ASSERT_FALSE(saved) << c.expected;
    EXPECT_EQ(saved.error(), c.expected);
  }
  // Nothing was written anywhere, the refused destinations are as they were.
  EXPECT_FALSE(sfs::exists(target));
  EXPECT_FALSE(sfs::exists(temp / "missing"));
  EXPECT_EQ(read_text(out() / "real.png"), "real");
  EXPECT_EQ(read_text(out() / "locked.png"), "locked");
  EXPECT_TRUE(sfs::is_symlink(out() / "link.png"));
  EXPECT_EQ(read_text(temp / "far" / "target.png"), "far");
  EXPECT_TRUE(staging_names(out()).empty());
}

// A path the save dialog did not admit is refused before anything of it is looked at: a folder, a
// link, a file, nothing, or a file in a folder that does not exist all get the one answer, and
// no file operation is made.
TEST_F(ExportSaveTest, AnUnchosenPathIsRefusedAlikeWithoutBeingLookedAt) {
  sfs::create_directories(out() / "folder.png");
  write_text(out() / "real.png", "real");
  sfs::create_symlink(out() / "real.png", out() / "link.png");
  choose(out() / "chosen.png");
  for (const sfs::path& path : {out() / "folder.png", out() / "link.png", out() / "real.png", out() / "absent.png",
                                temp / "missing" / "figure.png"}) {
    fs::FaultyFs counting;
    const auto saved = save(request(path.string(), bytes_of("new")), counting);
    ASSERT_FALSE(saved) << path;
    EXPECT_EQ(saved.error(), "Permission denied: choose the export location in the save dialog.") << path;
    for (int op = 0; op <= static_cast<int>(fs::FsOp::OpenParentFolder); ++op) {
      EXPECT_EQ(counting.calls(static_cast<fs::FsOp>(op)), 0) << path << " " << fs::op_name(static_cast<fs::FsOp>(op));
    }
  }
  EXPECT_EQ(read_text(out() / "real.png"), "real");
  EXPECT_FALSE(sfs::exists(out() / "absent.png"));
}

TEST_F(ExportSaveTest, WritesRawAndArrayBodiesAndReplacesAFileKeepingItsMode) {
  const sfs::path target = out() / "r\xc3\xa9sum\xc3\xa9.pdf";  // any Unicode once encoded
  choose(target);
  ASSERT_TRUE(save(request(target.string(), bytes_of(std::string("%PDF\0raw", 8)))));
  EXPECT_EQ(read_text(target), std::string("%PDF\0raw", 8));
  EXPECT_EQ(mode_of(target), 0600u);

  sfs::permissions(target, sfs::perms(0640));
  ASSERT_TRUE(save(request(target.string(), shell::Json::parse("[0, 255]"))));
  EXPECT_EQ(read_text(target), std::string("\x00\xff", 2));
  EXPECT_EQ(mode_of(target), 0640u);

  ASSERT_TRUE(save(request(target.string(), shell::Json::array())));
  EXPECT_EQ(read_text(target), "");
  ASSERT_TRUE(save(request(target.string(), shell::Bytes{})));
  EXPECT_TRUE(staging_names(out()).empty());
}

TEST_F(ExportSaveTest, AFolderLinkTheDialogAdmittedIsSavedThroughAndOneSwappedInLaterIsRefused) {
  sfs::create_directory_symlink(out(), temp / "out-link");
  choose(temp / "out-link" / "figure.png");
  ASSERT_TRUE(save(request((temp / "out-link" / "figure.png").string(), bytes_of("through link"))));
  EXPECT_EQ(read_text(out() / "figure.png"), "through link");

  // The user picked a place in a real folder; the folder is then replaced by a link elsewhere.
  sfs::create_directories(temp / "picked");
  sfs::create_directories(temp / "elsewhere");
  choose(temp / "picked" / "figure.png");
  sfs::rename(temp / "picked", temp / "picked-away");
  sfs::create_directory_symlink(temp / "elsewhere", temp / "picked");
  const auto refused = save(request((temp / "picked" / "figure.png").string(), bytes_of("escaped")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Permission denied: choose the export location in the save dialog.");
  EXPECT_TRUE(sfs::is_empty(temp / "elsewhere"));
}

// Every entry below `folder`, links not followed.
std::vector<sfs::path> entries_below(const sfs::path& folder) {
  std::vector<sfs::path> found;
  for (const auto& entry : sfs::recursive_directory_iterator(folder)) found.push_back(entry.path());
  return found;
}

TEST_F(ExportSaveTest, SavesRacingAFolderSwappedForALinkNeverWriteOutsideIt) {
  // Two folders are swapped, again and again, for links. The picked folder's parent turns into a
  // link to a copy of the tree in the program's data folder (which the scope admits too, so only
  // the open and the identity check stand in the way) or to one outside the scope; and the parent
  // of a folder outside the scope, which the other saves name, turns into a link to a picked one.
  const sfs::path tree = out() / "tree";
  const sfs::path inside_data = temp / "data" / "com.palisor.app" / "tree";
  const sfs::path outside_scope = temp / "far" / "tree";
  const sfs::path other = out() / "other";
  const sfs::path unpicked = temp / "unpicked" / "tree";
  for (const sfs::path& root : {tree, inside_data, outside_scope, other, unpicked}) {
    sfs::create_directories(root / "picked");
  }
  choose(tree / "picked" / "figure.png");
  choose(inside_data / "picked" / "figure.png");
  choose(other / "picked" / "figure.png");

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    std::error_code ignored;
    const auto swap = [&](const sfs::path& folder, const sfs::path& link_target) {
      sfs::rename(folder, folder.string() + "-real", ignored);
      sfs::create_directory_symlink(link_target, folder, ignored);
      sfs::remove(folder, ignored);
      sfs::rename(folder.string() + "-real", folder, ignored);
    };
    for (int round = 0; !stop.load(); ++round) {
      swap(tree, round % 2 == 0 ? inside_data : outside_scope);
      swap(unpicked, other);
    }
  });
  int saved = 0;
  int refused = 0;
  std::string last;
  for (int attempt = 0; attempt < 20000 && (saved < 100 || refused < 100); ++attempt) {
    const std::string bytes = "export " + std::to_string(attempt);
    const sfs::path named = (attempt % 2 == 0 ? tree : unpicked) / "picked" / "figure.png";
    if (save(request(named.string(), bytes_of(bytes)))) {
      ++saved;
      if (attempt % 2 == 0) last = bytes;
    } else {
      ++refused;
    }
  }
  stop.store(true);
  swapper.join();

  EXPECT_GT(saved, 0);
  EXPECT_GT(refused, 0);
  for (const sfs::path& root : {inside_data, outside_scope, unpicked}) {
    EXPECT_EQ(entries_below(root), std::vector<sfs::path>{root / "picked"}) << root;
  }
  EXPECT_EQ(entries_below(tree / "picked"), std::vector<sfs::path>{tree / "picked" / "figure.png"});
  EXPECT_EQ(read_text(tree / "picked" / "figure.png"), last);
  // Saves that named the link's place while it was there reached the folder it leads to.
  for (const sfs::path& entry : entries_below(other / "picked")) EXPECT_EQ(entry, other / "picked" / "figure.png");
}

// Real file operations, except that `act` runs right after the folder `watched` has been opened
// without links: a change between the open and the checks.
class ActsOnceOpened final : public fs::FsOps {
 public:
  ActsOnceOpened(sfs::path watched, std::function<void()> act) : watched_(std::move(watched)), act_(std::move(act)) {}
  fs::FsResult<fs::File> open_folder_without_links(const sfs::path& p) override {
    auto opened = real().open_folder_without_links(p);
    if (opened && p == watched_) act_();
    return opened;
  }
  fs::FsResult<fs::File> open_parent_folder(fs::File& f) override { return real().open_parent_folder(f); }
  fs::FsResult<fs::File> open(const sfs::path& p, const fs::OpenOptions& o) override { return real().open(p, o); }
  fs::FsResult<void> write_all(fs::File& f, std::string_view b) override { return real().write_all(f, b); }
  fs::FsResult<void> sync_file(fs::File& f) override { return real().sync_file(f); }
  fs::FsResult<void> close(fs::File& f) override { return real().close(f); }
  fs::FsResult<void> sync_folder(const sfs::path& p) override { return real().sync_folder(p); }
  fs::FsResult<void> rename(const sfs::path& a, const sfs::path& b) override { return real().rename(a, b); }
  fs::FsResult<void> remove(const sfs::path& p) override { return real().remove(p); }
  fs::FsResult<void> create_folders(const sfs::path& p, mode_t m) override { return real().create_folders(p, m); }
  fs::FsResult<void> hard_link(const sfs::path& a, const sfs::path& b) override { return real().hard_link(a, b); }
  fs::FsResult<std::string> read_file(const sfs::path& p) override { return real().read_file(p); }
  fs::FsResult<std::vector<std::string>> list_folder(const sfs::path& p) override { return real().list_folder(p); }
  fs::FsResult<fs::Metadata> metadata(const sfs::path& p) override { return real().metadata(p); }
  fs::FsResult<bool> exists(const sfs::path& p) override { return real().exists(p); }
  fs::FsResult<std::uint64_t> free_space(const sfs::path& p) override { return real().free_space(p); }
  fs::FsResult<fs::Metadata> link_metadata(const sfs::path& p) override { return real().link_metadata(p); }
  fs::FsResult<fs::File> open_folder(const sfs::path& p) override { return real().open_folder(p); }
  fs::FsResult<fs::File> open_at(fs::File& d, std::string_view n, const fs::OpenOptions& o) override {
    return real().open_at(d, n, o);
  }
  fs::FsResult<void> rename_at(fs::File& d, std::string_view a, std::string_view b) override {
    return real().rename_at(d, a, b);
  }
  fs::FsResult<void> remove_at(fs::File& d, std::string_view n) override { return real().remove_at(d, n); }
  fs::FsResult<fs::Metadata> metadata_at(fs::File& d, std::string_view n) override { return real().metadata_at(d, n); }
  fs::FsResult<fs::Metadata> file_metadata(fs::File& f) override { return real().file_metadata(f); }
  fs::FsResult<std::size_t> read_at(fs::File& f, std::uint64_t o, std::span<char> b) override {
    return real().read_at(f, o, b);
  }
  fs::FsResult<void> set_folder_mode(const sfs::path& p, mode_t m) override { return real().set_folder_mode(p, m); }
  fs::FsResult<void> set_file_mode(fs::File& f, mode_t m) override { return real().set_file_mode(f, m); }

 private:
  static fs::FsOps& real() { return fs::real_fs(); }
  sfs::path watched_;
  std::function<void()> act_;
};

TEST_F(ExportSaveTest, AFolderChangedOnceOpenedIsJudgedAsOpened) {
  // The path still reads as the folder the user picked; what was opened now lies in a folder of
  // the program's own, and the checks see it there.
  struct Case {
    sfs::path into;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {temp / "data" / "com.palisor.app" / "figures",
       "That folder is where Palisor keeps its own records and backups. Choose a different folder."},
      {temp / "data" / "keyrings" / "figures",
       "That folder holds this computer's saved keys, among them the key of Palisor's database. Choose a different "
       "folder."},
      {temp / "state" / "com.palisor.app" / "figures", "That folder is where Palisor keeps its log. Choose a different folder."},
  };
  const sfs::path picked = out() / "picked";
  for (const Case& c : cases) {
    sfs::create_directories(picked);
    choose(picked / "figure.png");
    ActsOnceOpened moving(picked, [&] { sfs::rename(picked, c.into); });
    const auto saved = save(request((picked / "figure.png").string(), bytes_of("escaped")), moving);
    ASSERT_FALSE(saved) << c.into;
    EXPECT_EQ(saved.error(), c.expected);
    EXPECT_FALSE(sfs::exists(picked));  // the move happened
    EXPECT_TRUE(sfs::is_empty(c.into)) << c.into;
  }

  // A folder the user never picked would be swapped for a link to one they did once opened: it
  // is refused by the scope before it is opened at all, so the swap never comes.
  const sfs::path unpicked = temp / "unpicked";
  sfs::create_directories(unpicked);
  sfs::create_directories(picked);
  choose(picked / "figure.png");
  ActsOnceOpened swapping(unpicked, [&] {
    sfs::rename(unpicked, temp / "unpicked-real");
    sfs::create_directory_symlink(picked, unpicked);
  });
  const auto saved = save(request((unpicked / "figure.png").string(), bytes_of("escaped")), swapping);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Permission denied: choose the export location in the save dialog.");
  EXPECT_FALSE(sfs::is_symlink(unpicked));
  EXPECT_TRUE(sfs::is_empty(unpicked));
  EXPECT_TRUE(sfs::is_empty(picked));
}

TEST_F(ExportSaveTest, FaultsWhileOpeningAndJudgingTheFolderWriteNothing) {
  const sfs::path target = out() / "figure.png";
  choose(target);
  for (const fs::FsOp op : {fs::FsOp::OpenFolderWithoutLinks, fs::FsOp::FileMetadata, fs::FsOp::OpenParentFolder}) {
    fs::FaultyFs faulty;
    faulty.inject({op, "*", EIO});
    const auto saved = save(request(target.string(), bytes_of("new")), faulty);
    ASSERT_FALSE(saved) << fs::op_name(op);
    EXPECT_EQ(saved.error(), "Could not access the export folder: Input/output error (os error 5)") << fs::op_name(op);
    EXPECT_EQ(faulty.injected_failures(), 1) << fs::op_name(op);
  }
  EXPECT_TRUE(sfs::is_empty(out()));
}

TEST_F(ExportSaveTest, FaultsWhileReplacingKeepTheOldFileAndRemoveTheStagingFile) {
  const sfs::path target = out() / "figure.png";
  choose(target);
  struct Case {
    fs::FsOp op;
    std::string pattern;
  };
  const std::vector<Case> cases = {
      {fs::FsOp::OpenAt, "*/.palisor-export-*"}, {fs::FsOp::Write, "*"},
      {fs::FsOp::SyncFile, "*/.palisor-export-*"}, {fs::FsOp::SetFileMode, "*"},
      {fs::FsOp::Close, "*/.palisor-export-*"},   {fs::FsOp::RenameAt, "*"},
  };
  for (const Case& c : cases) {
    write_text(target, "old");
    fs::FaultyFs faulty;
    faulty.inject({c.op, c.pattern, EIO});
    const auto saved = save(request(target.string(), bytes_of("new")), faulty);
    ASSERT_FALSE(saved) << fs::op_name(c.op);
    EXPECT_EQ(saved.error(), "Could not save the export: Input/output error (os error 5)") << fs::op_name(c.op);
    EXPECT_EQ(read_text(target), "old") << fs::op_name(c.op);
    EXPECT_TRUE(staging_names(out()).empty()) << fs::op_name(c.op);
  }

  // A staging file that cannot be removed is left behind and logged.
  palisor::testing::ScopedCapture capture;
  fs::FaultyFs faulty;
  faulty.inject({fs::FsOp::RenameAt, "*", EIO});
  faulty.inject({fs::FsOp::RemoveAt, "*", EACCES});
  EXPECT_FALSE(save(request(target.string(), bytes_of("new")), faulty));
  EXPECT_EQ(staging_names(out()).size(), 1u);
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, "palisor_lib::export_save"),
            std::vector<std::string>{
                "[export] could not remove this operation's staging file: Permission denied (os error 13)"});
}

TEST_F(ExportSaveTest, StagingNamesAlreadyTakenAreSkippedUpToThirtyTwo) {
  const sfs::path target = out() / "figure.png";
  choose(target);
  const std::string pid = std::to_string(::getpid());
  for (int n = 0; n < 31; ++n) write_text(out() / (".palisor-export-" + pid + "-" + std::to_string(n) + ".tmp"), "");
  ASSERT_TRUE(save(request(target.string(), bytes_of("31st"))));
  EXPECT_EQ(read_text(target), "31st");
  EXPECT_EQ(counter, 32u);

  // The next 32 names are all taken: nothing is created and the old file stays.
  for (int n = 32; n < 64; ++n) write_text(out() / (".palisor-export-" + pid + "-" + std::to_string(n) + ".tmp"), "");
  const auto saved = save(request(target.string(), bytes_of("lost")));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Could not save the export: Could not create an export staging file.");
  EXPECT_EQ(read_text(target), "31st");
  EXPECT_EQ(staging_names(out()).size(), 31u + 32u);
  EXPECT_EQ(counter, 64u);
}

TEST_F(ExportSaveTest, OpenSavedPdfChecksThePathBeforeTheShellOpensIt) {
  write_text(out() / "figure.PDF", "%PDF");
  write_text(out() / "other.pdf", "%PDF");
  sfs::create_directories(out() / "x.pdf");
  for (const char* name : {"figure.PDF", "figure.pdfx", "figure", ".pdf", "x.pdf", "gone.pdf"}) choose(out() / name);
  palisor::testing::FakeShell shell;
  struct Case {
    std::string path;
    std::string expected;  // empty: opened
  };
  const std::vector<Case> cases = {
      {"figure.pdf", "Export path is not absolute."},
      {(out() / "figure.pdfx").string(), "Only PDF exports can be opened."},
      {(out() / "figure").string(), "Only PDF exports can be opened."},
      {(out() / ".pdf").string(), "Only PDF exports can be opened."},
      {(out() / "other.pdf").string(), "Permission denied: choose the export location in the save dialog."},
      {(out() / "x.pdf").string(), "The exported file was not found."},
      {(out() / "gone.pdf").string(), "The exported file was not found."},
      {(out() / "figure.PDF").string(), ""},
  };
  for (const Case& c : cases) {
    const auto opened = open_saved_pdf(c.path, scope, shell);
    EXPECT_EQ(opened ? std::string() : opened.error(), c.expected) << c.path;
  }
  EXPECT_EQ(shell.opened_documents(), std::vector<std::string>{(out() / "figure.PDF").string()});

  shell.fail_open_documents("No application handles PDF files");
  const auto failed = open_saved_pdf((out() / "figure.PDF").string(), scope, shell);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not open the file: No application handles PDF files");
}

}  // namespace
}  // namespace palisor::exports

// Every removal call under desktop/src stands in one table with the reason the thing it removes is
// sure to be the program's own (or is no file at all); a cleanup of a folder of the program's own
// goes through core/owned_folder, which names its removals remove_own_* and is the one way. A new
// removal call anywhere else fails here, named by file and line, until it is listed with its
// reason or goes through the owned folder.
#include "removal_calls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "temp_dir.hpp"

namespace palisor::testing {
namespace {

// Every place of desktop/src allowed to remove, with its reason.
constexpr auto kAllowedRemovals = std::to_array<AllowedRemoval>({
    // The one way: what it removes it has looked at through the open folder first.
    {"core/owned_folder.cpp", "fs.remove_at(folder, name)", 3,
     "a regular file, or a link of the program's own name, of the open folder, looked at without following a link "
     "just before"},
    {"core/owned_folder.cpp", "fs.remove_folder_at(handle, sub.name)", 1,
     "a subfolder the shape names, opened again without following a link and emptied of what the survey found in it"},
    {"core/owned_folder.cpp", "fs.remove_folder_at(folder, name)", 1,
     "the folder the survey found holding only what its shape names, emptied"},

    // Files this operation made itself a moment before, removed on its own failure.
    {"db/custody.cpp", "files.remove(path)", 1,
     "the database file this open created (absent before it), whose key could not be proved"},
    {"interviews/audio_conversion.cpp", "fs.remove_at(*handle, staging)", 1,
     "the staging file this conversion created exclusively under a name it claimed"},
    {"models/artifact_download.cpp", "io.fs.remove_at(download.folder, download.temp_name)", 1,
     "the download's temporary file, created by this transfer"},
    {"models/file_integrity.cpp", "files.remove_at(folder, temp_name)", 1,
     "the downloaded temporary file whose digest did not match, just opened through its folder without following a "
     "link, before it gets its final name"},
    {"snapshots/state_file.cpp", "fs.remove(kept)", 1,
     "the copy of a damaged state file this call created exclusively, when its write failed"},
    {"snapshots/state_file.cpp", "fs.remove(temp)", 1, "the state file's temporary sibling this save created"},
    {"voice/dictation.cpp", "files_->remove(path_)", 1,
     "the temporary recording this object created exclusively and owns"},
    {"voice/voice_model_transfer.cpp", "job.io.fs.remove(staged)", 1,
     "the staged file this transfer opened without following a link a moment before, inside the model's staging "
     "folder"},
    {"export/export_save.cpp", "fs_->remove_at(*folder_, name)", 1,
     "the export's staging file, created exclusively by this operation, when it is not kept"},
    {"backup/passphrase_copy.cpp", "folder.remove_quietly(name)", 2,
     "the backup's temporary sibling this copy just created in the destination"},
    {"backup/passphrase_copy.cpp", "folder.remove_quietly(name + std::string(suffix))", 1,
     "the journal files SQLite made beside that temporary sibling"},
    {"backup/copy_records.cpp", "fs_->remove_at(records_, entry_)", 1,
     "this copy's own record, removed by its writer before it lets its lock go"},

    // Files of the program's own names that the start-up sweep of records proves its own.
    {"backup/copy_sweep.cpp", "run.fs.remove_at(run.records, entry)", 3,
     "an entry of the records folder with a record's name whose writer is gone (or no record, never "
     "followed)"},
    {"backup/copy_sweep.cpp", "run.fs.remove_at(run.records, record.entry)", 1,
     "the record of a copy the sweep has just removed"},
    {"backup/copy_sweep.cpp", "remove(copy)", 1,
     "a call of the sweep's own lambda, which removes through remove_own_file_at"},
    {"backup/copy_sweep.cpp", "remove(copy + std::string(suffix))", 1,
     "a call of the sweep's own lambda, which removes through remove_own_file_at"},

    // What the user asked to remove, under the program's own names.
    {"interviews/interview_audio_removal.cpp", "files.remove_at(*folder, name)", 1,
     "the recording interview_<id>.wav of a record the user deleted, in the managed interviews folder"},
    {"companion/checkout/reconcile.cpp", "inbox.remove(data_dir, token)", 1,
     "the landed-bundle port, which removes through remove_own_tree_at"},

    // Lambdas and methods of the program's own named remove, which remove through the owned folder.
    {"serving_request/released_pack.cpp", "remove()", 4,
     "calls of a lambda that removes the installed prompt pack through remove_own_file"},
    {"models/adapter_archive.cpp", "void UnpackedAdapter::remove()", 1,
     "the unpacked adapter's own remove, which removes through remove_own_folder_at: its definition"},
    {"models/adapter_archive.cpp", "remove()", 2, "its calls"},
    {"models/adapter_archive.hpp", "void remove()", 1, "its declaration"},

    // No file at all.
    {"companion/pairing_store.cpp", "(*store)->remove(kService, kAccount, limit)", 1, "a keyring entry"},
    {"companion/pairing_store.hpp", "remove(const credentials::CallLimit& limit = {})", 1, "a keyring entry"},
    {"companion/vault_lane.cpp", "store->remove(limit)", 1, "a keyring entry"},
    {"db/keychain.cpp", "store.remove(service(), std::string(account))", 1, "a keyring entry"},
    {"companion/protocol/manifest.cpp", "void remove_all(std::string& text, std::string_view piece)", 1,
     "a text function that removes pieces of a string"},
    {"companion/protocol/manifest.cpp", "remove_all(text, piece)", 1, "a call of that text function"},
    {"core/temp_siblings.cpp", "void remove(const std::string& name)", 1, "a name in the set of claimed names"},
    {"core/temp_siblings.cpp", "claimed_names().remove(name_)", 1, "a name in the set of claimed names"},
    {"export/figure_embedded_documents.cpp", "std::remove(text.begin(), text.end(), ' ')", 1,
     "the algorithm, over a string"},
    {"http_client/proxy_discovery.cpp", "ProxyCache::remove(const std::string& origin)", 1, "a cached proxy"},
    {"http_client/proxy_discovery.hpp", "void remove(const std::string& origin)", 1, "a cached proxy"},
    {"http_client/proxy_failure.cpp", "cache.remove(origin_key(*error.url))", 1, "a cached proxy"},
    {"menu/menu_state.cpp", "facility.remove(submenu, entry)", 1, "an entry of a menu"},
    {"menu/menu_state.cpp", "f.remove(h.recent_menu, entry)", 1, "an entry of a menu"},
});

void write_source(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(RemovalCalls, EveryRemovalCallOfTheProgramIsListedWithItsReason) {
  const auto calls = find_removal_calls(std::filesystem::path(PALISOR_SOURCE_DIR) / "desktop" / "src");
  ASSERT_FALSE(calls.empty()) << "no removal call found: the scan does not see the sources";
  const auto broken = check_removal_calls(calls, kAllowedRemovals);
  std::string all;
  for (const std::string& line : broken) all += line + "\n";
  EXPECT_TRUE(broken.empty()) << "removal calls that the table does not list as they stand (go through "
                                 "core/owned_folder, or list the call with the reason the thing is the program's own):\n"
                              << all;
}

// Every spelling of a removal is found, under any receiver or qualification; what only a comment or
// a literal says is not; a listed call passes, one more of its kind or one gone fails.
TEST(RemovalCalls, TheCheckNamesEachCallTheTableDoesNotListAndEachCountThatIsOff) {
  TempDir tree;
  write_source(tree / "area" / "sweep.cpp",
             "void sweep(fs::FsOps& files, fs::File& folder) {\n"
             "  (void)files.remove_at(folder, kOwnName);  // listed\n"
             "  // files.remove(path) in a comment, and in text:\n"
             "  log(\"files.remove(path)\", R\"x(unlink(p) \" rmdir(p))x\");\n"
             "  std::filesystem::remove_all(path);\n"
             "  ::unlink(path.c_str());\n"
             "  files_->remove(path);\n"
             "  (void)fs::remove_tree_at(folder, name, files);\n"
             "  std::remove(path.c_str());\n"
             "  owned_folder::remove_own_file_at(files, folder, name);  // the one way\n"
             "}\n");
  write_source(tree / "area" / "other.hpp", "inline void drop(Dest& d) { d.remove_quietly(name); }\n");
  write_source(tree / "area" / "notes.txt", "files.remove(path)\n");

  const auto calls = find_removal_calls(tree.path());
  std::vector<std::string> found;
  for (const RemovalCall& call : calls) found.push_back(call.file + ":" + std::to_string(call.line));
  EXPECT_EQ(found, (std::vector<std::string>{"area/other.hpp:1", "area/sweep.cpp:2", "area/sweep.cpp:5",
                                             "area/sweep.cpp:6", "area/sweep.cpp:7", "area/sweep.cpp:8",
                                             "area/sweep.cpp:9"}));

  const std::array<AllowedRemoval, 3> table{{
      {"area/sweep.cpp", "files.remove_at(folder, kOwnName)", 1, "a file of the program's own name"},
      {"area/sweep.cpp", "fs::remove_tree_at(folder, name, files)", 2, "listed for two, found once"},
      {"area/gone.cpp", "files.remove(path)", 1, "a call that is no longer there"},
  }};
  EXPECT_THAT(check_removal_calls(calls, table),
              ::testing::UnorderedElementsAre(
                  "area/other.hpp:1: inline void drop(Dest& d) { d.remove_quietly(name); }",
                  "area/sweep.cpp:5: std::filesystem::remove_all(path);", "area/sweep.cpp:6: ::unlink(path.c_str());",
                  "area/sweep.cpp:7: files_->remove(path);", "area/sweep.cpp:9: std::remove(path.c_str());",
                  "area/sweep.cpp: fs::remove_tree_at(folder, name, files) is listed for 2 call(s) and found in 1",
                  "area/gone.cpp: files.remove(path) is listed for 1 call(s) and found in 0"));
}

// Each removal of a line is a call of its own, found with its receiver or qualification and its
// arguments; what only looks like a removal is none.
TEST(RemovalCalls, EachRemovalOfALineIsACallWithItsOwnText) {
  struct Case {
    std::string line;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"(void)files.remove_at(folder, kOwnName); ::unlink(path.c_str());",
       {"files.remove_at(folder, kOwnName)", "::unlink(path.c_str())"}},
      {"job.io.fs.remove(staged); std::filesystem::remove_all(dir, ec);",
       {"job.io.fs.remove(staged)", "std::filesystem::remove_all(dir, ec)"}},
      {"remove(remove(copy));", {"remove(remove(copy))", "remove(copy)"}},
      {"text.erase(std::remove(text.begin(), text.end(), 'x'), text.end());",
       {"std::remove(text.begin(), text.end(), ' ')"}},
      {"return (*store)->remove(kService, limit);", {"(*store)->remove(kService, limit)"}},
      {"if (!name_.empty()) claimed_names().remove(name_);", {"claimed_names().remove(name_)"}},
      {"void UnpackedAdapter::remove() {", {"UnpackedAdapter::remove()"}},
      {"x.unlinkat (dir, name); auto r = fs_->rmdir( path,  // the rest follows",
       {"x.unlinkat (dir, name)", "fs_->rmdir( path,"}},
      {"std::remove_if(a, b); my_remove(x); owned_folder::remove_own_file(p); auto remove = [&] {};", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> found;
    for (const RemovalCall& call : removal_calls_in("a.cpp", c.line + "\n")) {
      EXPECT_EQ(call.code.substr(call.at, call.call.size()), call.call) << c.line;
      found.push_back(call.call);
    }
    EXPECT_EQ(found, c.calls) << c.line;
  }
}

// A listed call on a line does not let another removal of that line through, and an entry counts
// each of its calls on a line; an entry's text covers a call only over the whole of it, so another
// qualification of a listed call is another call.
TEST(RemovalCalls, EachCallOfALineIsJudgedByItsOwnText) {
  TempDir tree;
  write_source(tree / "area" / "line.cpp",
               "void sweep(fs::FsOps& files, fs::File& folder) {\n"
               "  (void)files.remove_at(folder, kOwnName); ::unlink(path.c_str());\n"
               "  std::remove(copy);\n"
               "  remove(copy); remove(copy);\n"
               "}\n");
  const std::array<AllowedRemoval, 2> table{{
      {"area/line.cpp", "files.remove_at(folder, kOwnName)", 1, "a file of the program's own name"},
      {"area/line.cpp", "remove(copy)", 2, "calls of a lambda of the program's own"},
  }};
  EXPECT_THAT(check_removal_calls(find_removal_calls(tree.path()), table),
              ::testing::UnorderedElementsAre("area/line.cpp:2: (void)files.remove_at(folder, kOwnName); "
                                              "::unlink(path.c_str()); (the call ::unlink(path.c_str()))",
                                              "area/line.cpp:3: std::remove(copy);"));
}

}  // namespace
}  // namespace palisor::testing

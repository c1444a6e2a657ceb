// The shape of the documents under docs/, read from this source tree: no line of text is longer
// than kDocLineLimit, so that a page scans in any editor and a diff shows what changed (a fenced
// block keeps its lines as they are: a line of the headless protocol is one JSON object, and the
// examples are played against the program as they stand); and each area
// page (docs/areas/<area>.md) lists, under a heading that names a folder, exactly the files of
// that folder, one list item a file, so that a page cannot drift from the tree it describes.
// Every source folder of the program, the helper and the libraries is described by one page.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kDocLineLimit = 120;

// The folders whose files the area pages describe, relative to the source tree; each folder below
// them that holds a file is described too.
const std::vector<std::string> kDescribedRoots = {
    "desktop/src", "platform", "ble-helper/src", "companion-crypto/src", "prompt-library/src",
    "web", "tools", "tests/ble_helper/fake_bluez"};

stdfs::path source_root() { return stdfs::path(PALISOR_SOURCE_DIR); }

std::vector<std::string> lines_of(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Characters, not bytes: a line of "…" and "×" counts each as one.
std::size_t utf8_length(const std::string& line) {
  return static_cast<std::size_t>(std::count_if(
      line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

TEST(DocsShape, NoLineOfADocumentIsLongerThanTheLimit) {
  std::vector<std::string> long_lines;
  for (const auto& entry : stdfs::recursive_directory_iterator(source_root() / "docs")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".md") continue;
    const auto lines = lines_of(entry.path());
    bool fenced = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].starts_with("```")) fenced = !fenced;
      if (!fenced && utf8_length(lines[i]) > kDocLineLimit) {
        long_lines.push_back(stdfs::relative(entry.path(), source_root()).string() + ":" +
                             std::to_string(i + 1) + " (" + std::to_string(utf8_length(lines[i])) + ")");
      }
    }
  }
  EXPECT_TRUE(long_lines.empty()) << long_lines.size() << " lines over " << kDocLineLimit
                                  << " characters, the first: " << (long_lines.empty() ? "" : long_lines.front());
}

// A page's sections: a heading "## `folder/`" and the names its list items give ("- `name`: …").
// A name is a file's whole name, or a stem that stands for every file of that stem in the folder
// (`turn_queue` for turn_queue.hpp and turn_queue.cpp).
struct ListedFolder {
  std::string page;
  std::vector<std::string> names;
};

std::map<std::string, ListedFolder> listed_folders(std::vector<std::string>& faults) {
  std::map<std::string, ListedFolder> folders;
  for (const auto& entry : stdfs::directory_iterator(source_root() / "docs" / "areas")) {
    if (entry.path().extension() != ".md") continue;
    const std::string page = "docs/areas/" + entry.path().filename().string();
    ListedFolder* current = nullptr;
    for (const auto& line : lines_of(entry.path())) {
      if (line.rfind("## ", 0) == 0) {
        current = nullptr;
        if (line.size() > 5 && line[3] == '`' && line.back() == '`' && line[line.size() - 2] == '/') {
          const std::string folder = line.substr(4, line.size() - 6);
          if (folders.contains(folder)) faults.push_back(folder + " is listed twice");
          current = &folders[folder];
          current->page = page;
        }
        continue;
      }
      if (current == nullptr || line.rfind("- `", 0) != 0) continue;
      const auto end = line.find('`', 3);
      if (end == std::string::npos || line.compare(end, 3, "`: ") != 0) {
        faults.push_back(page + ": a list item that names no file: " + line.substr(0, 60));
        continue;
      }
      current->names.push_back(line.substr(3, end - 3));
    }
  }
  return folders;
}

std::set<std::string> files_in(const stdfs::path& folder) {
  std::set<std::string> files;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    if (entry.is_regular_file()) files.insert(entry.path().filename().string());
  }
  return files;
}

TEST(DocsShape, EachAreaPageListsExactlyTheFilesOfItsFolders) {
  std::vector<std::string> faults;
  const auto folders = listed_folders(faults);
  for (const auto& [folder, listed] : folders) {
    const stdfs::path path = source_root() / folder;
    if (!stdfs::is_directory(path)) {
      faults.push_back(listed.page + ": " + folder + "/ is not a folder");
      continue;
    }
    std::set<std::string> unlisted = files_in(path);
    for (const auto& name : listed.names) {
      std::vector<std::string> matched;
      for (const auto& file : unlisted) {
        if (file == name || stdfs::path(file).stem().string() == name) matched.push_back(file);
      }
      if (matched.empty()) faults.push_back(listed.page + ": " + folder + "/" + name + " is no file");
      for (const auto& file : matched) unlisted.erase(file);
    }
    for (const auto& file : unlisted) faults.push_back(listed.page + ": " + folder + "/" + file + " is not listed");
  }
  for (const auto& root : kDescribedRoots) {
    for (const auto& entry : stdfs::recursive_directory_iterator(source_root() / root)) {
      if (!entry.is_directory() || files_in(entry.path()).empty()) continue;
      const std::string folder = stdfs::relative(entry.path(), source_root()).string();
      if (!folders.contains(folder)) faults.push_back(folder + "/ has no area page");
    }
    if (!files_in(source_root() / root).empty() && !folders.contains(root)) {
      faults.push_back(root + "/ has no area page");
    }
  }
  std::ostringstream all;
  for (const auto& fault : faults) all << "\n  " << fault;
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults:" << all.str();
}

// The module table of docs/architecture.md: one row a folder ("| `folder/` | what | page |"), each
// folder an area page describes, none twice, and the page it names the one that lists the folder.
TEST(DocsShape, TheModuleTableHasOneRowForEachFolder) {
  std::vector<std::string> faults;
  const auto folders = listed_folders(faults);
  std::map<std::string, std::string> rows;
  bool in_modules = false;
  for (const auto& line : lines_of(source_root() / "docs" / "architecture.md")) {
    if (line.starts_with("## ")) in_modules = line == "## Modules";
    if (!in_modules || !line.starts_with("| `")) continue;
    const auto end = line.find("/` |");
    const auto page_at = line.rfind(" | ", line.size() - 3);
    if (end == std::string::npos || page_at == std::string::npos || !line.ends_with(" |")) {
      faults.push_back("a module row that names no folder and page: " + line.substr(0, 60));
      continue;
    }
    const std::string folder = line.substr(3, end - 3);
    const std::string page = "docs/areas/" + line.substr(page_at + 3, line.size() - page_at - 5) + ".md";
    if (!rows.emplace(folder, page).second) faults.push_back(folder + "/ has two rows");
  }
  for (const auto& [folder, listed] : folders) {
    const auto row = rows.find(folder);
    if (row == rows.end()) {
      faults.push_back(folder + "/ has no row in the module table");
    } else if (row->second != listed.page) {
      faults.push_back(folder + "/ names " + row->second + ", but " + listed.page + " lists it");
    }
  }
  for (const auto& [folder, page] : rows) {
    if (!folders.contains(folder)) faults.push_back(folder + "/ has a row but no area page lists it");
  }
  std::ostringstream all;
  for (const auto& fault : faults) all << "\n  " << fault;
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults:" << all.str();
}

}  // namespace
}  // namespace palisor

// The program's modules as the loader takes them: each module of this build loads from the folder
// of the running program (for a test, the copy beside the test program) with its own entry, one
// after another (each through a descriptor of its own file, never answered with the module loaded
// before it), and again without a new descriptor; a link in its place is refused; a module is
// refused when its build or its entry is not the one asked for; a module that is not there gives
// why at every use, so a module put in place later is used. (The other file checks of the loader,
// a folder, a file every user may change, are the desktop window module's suite.)
#include "export/figure_renderer.hpp"
#include "http_client/curl_module.hpp"
#include "platform/modules/program_module.hpp"
#include "temp_dir.hpp"
#include "voice/aac_reader_module.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;

stdfs::path program_folder() { return stdfs::read_symlink("/proc/self/exe").parent_path(); }

std::string mapped_modules() {
  std::ifstream maps("/proc/self/maps");
  return std::string(std::istreambuf_iterator<char>(maps), {});
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(stdfs::directory_iterator("/proc/self/fd"), stdfs::directory_iterator()));
}

TEST(ProgramModuleTest, EachModuleOfThisBuildLoadsOnlyAsItselfWithItsEntry) {
  const std::vector<modules::ModuleName> built = {
      {"the figure export module", exports::kFigureRendererModuleName, exports::kFigureRendererEntrySymbol,
       exports::kFigureRendererModuleBuild},
      {"the AAC reader module", voice::kAacReaderModuleName, voice::kAacReaderEntrySymbol, voice::kAacReaderModuleBuild},
      {"the HTTP client module", http_client::kCurlModuleName, http_client::kCurlModuleEntrySymbol,
       http_client::kCurlModuleBuild},
  };
  testing::TempDir temp;
  for (const modules::ModuleName& name : built) {
    const std::string path = (program_folder() / name.file_name).string();
    const std::string refused = std::string(name.what) + " " + path + " cannot be used: ";

    // A link in the module's place, even to the very module, is not followed.
    const stdfs::path linked = temp / name.file_name;
    stdfs::create_symlink(path, linked);
    const auto through_link = modules::load_module(name, temp.path());
    ASSERT_FALSE(through_link) << path;
    EXPECT_EQ(through_link.error(), std::string(name.what) + " " + linked.string() + " cannot be used: it is a link");

    modules::ModuleName other_build = name;
    other_build.build = "palisor-other 1";
    const auto wrong_build = modules::load_module(other_build);
    ASSERT_FALSE(wrong_build) << path;
    EXPECT_EQ(wrong_build.error(), refused + "it comes from another build of the program");

    modules::ModuleName other_entry = name;
    other_entry.entry_symbol = "palisor_no_such_entry";
    const auto no_entry = modules::load_module(other_entry);
    ASSERT_FALSE(no_entry) << path;
    EXPECT_EQ(no_entry.error(), refused + "it has no entry");

    const auto entry = modules::load_module(name);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_STREQ(*static_cast<const char* const*>(*entry), name.build) << path;
    EXPECT_NE(mapped_modules().find(stdfs::canonical(path).string()), std::string::npos) << path;

    // Loaded again: the same entry, and no descriptor more is kept for it.
    const std::size_t descriptors = open_descriptors();
    const auto again = modules::load_module(name);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *entry) << path;
    EXPECT_EQ(open_descriptors(), descriptors) << path;
  }
}

struct MissingEntry {
  const char* build;
};

TEST(ProgramModuleTest, AMissingModuleSaysWhyAtEveryUse) {
  modules::LazyModule<MissingEntry> missing{
      {"the missing module", "palisor-missing-module.so", "palisor_missing_entry", "palisor-missing 1"}};
  const std::string expected = "the missing module " + (program_folder() / "palisor-missing-module.so").string() +
                               " cannot be used: No such file or directory";
  for (int use = 0; use < 2; ++use) {
    const auto entry = missing.entry();
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(), expected) << "use " << use;
  }
}

}  // namespace
}  // namespace palisor

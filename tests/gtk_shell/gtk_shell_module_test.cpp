// The desktop window's module as the program loads it: only the regular file of its folder,
// owned by root or this user and not writable by every user, and only from this build; the
// build's own module loads (once) and is mapped from its folder.
#include "platform/shell/gtk_shell_module.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;

const stdfs::path& built_module() {
  static const stdfs::path path = stdfs::path(PALISOR_GTK_SHELL_MODULE_DIR) / shell::kGtkShellModuleName;
  return path;
}

std::string mapped_files() {
  std::ifstream maps("/proc/self/maps");
  return std::string(std::istreambuf_iterator<char>(maps), {});
}

TEST(GtkShellModuleTest, OnlyARegularFileOfThisBuildThatOthersCannotChangeIsLoaded) {
  testing::TempDir temp;
  struct Case {
    std::string name;
    std::function<void(const stdfs::path& module)> make;
    std::string why;  // the error's end
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"missing", [](const stdfs::path&) {}, "No such file or directory"},
      {"link", [](const stdfs::path& m) { stdfs::create_symlink(built_module(), m); }, "it is a link"},
      {"folder", [](const stdfs::path& m) { stdfs::create_directory(m); }, "it is not a regular file"},
      {"writable by all",
       [](const stdfs::path& m) {
         stdfs::copy_file(built_module(), m);
         stdfs::permissions(m, stdfs::perms::others_write, stdfs::perm_options::add);
       },
       "every user may change it"},
      {"another owner",
       [](const stdfs::path& m) {
         stdfs::copy_file(built_module(), m);
         ASSERT_EQ(::chown(m.c_str(), 4242, 4242), 0);
       },
       "it belongs to another user", /*needs_root=*/true},
  };
  for (const Case& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;  // only root gives a file away
    const stdfs::path folder = temp / c.name;
    stdfs::create_directories(folder);
    const stdfs::path module = folder / shell::kGtkShellModuleName;
    c.make(module);
    const auto loaded = shell::GtkShellModule::load(folder);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error(), "the desktop window's module " + module.string() + " cannot be used: " + c.why) << c.name;
  }
  // A file that is no shared object at all fails in the loader, with its text.
  const stdfs::path folder = temp / "not a module";
  stdfs::create_directories(folder);
  std::ofstream(folder / shell::kGtkShellModuleName) << "not an ELF file";
  const auto loaded = shell::GtkShellModule::load(folder);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("the desktop window's module " + (folder / shell::kGtkShellModuleName).string() +
                                         " cannot be used: "))
      << loaded.error();
  EXPECT_EQ(mapped_files().find((folder / shell::kGtkShellModuleName).string()), std::string::npos);
}

TEST(GtkShellModuleTest, TheBuildsModuleLoadsFromItsFolderAndOpensTheDisplay) {
  const auto module = shell::GtkShellModule::load(built_module().parent_path());
  ASSERT_TRUE(module) << module.error();
  EXPECT_NE(mapped_files().find(stdfs::canonical(built_module()).string()), std::string::npos);
  EXPECT_TRUE(module->display_available()) << "this suite needs a display (CTest runs it under xvfb-run)";
}

}  // namespace
}  // namespace palisor

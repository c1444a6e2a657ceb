/*
 * Points HOME and the XDG variables at folders under one temporary home before the tests run, so
 * GLib's lookups land there. A global gtest environment owns that home, private_home() hands out
 * its path, and a test checks that GLib agrees.
 */
#include "private_home.hpp"

#include "temp_dir.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace palisor::testing {
namespace {

namespace stdfs = std::filesystem;

class PrivateHome final : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<TempDir>();
    ::setenv("HOME", home_->path().c_str(), 1);
    for (const auto& [variable, folder] : {std::pair{"XDG_DATA_HOME", ".local/share"}, {"XDG_CONFIG_HOME", ".config"},
                                           {"XDG_CACHE_HOME", ".cache"}, {"XDG_STATE_HOME", ".local/state"},
                                           {"XDG_RUNTIME_DIR", "run"}}) {
      const stdfs::path path = home_->path() / folder;
      stdfs::create_directories(path);
      ::setenv(variable, path.c_str(), 1);
    }
    stdfs::permissions(home_->path() / "run", stdfs::perms::owner_all);  // as a runtime folder must be
  }

  void TearDown() override { home_.reset(); }

  const stdfs::path& path() const { return home_->path(); }

 private:
  std::unique_ptr<TempDir> home_;
};

// Registered during static initialisation, so SetUp runs before the first test; GLib caches these
// folders on first lookup, and variables set later would be ignored.
PrivateHome* const environment =
    static_cast<PrivateHome*>(::testing::AddGlobalTestEnvironment(new PrivateHome));  // gtest owns it

TEST(PrivateHomeTest, EveryTestRunsInAHomeOfItsOwn) {
  const stdfs::path home = private_home();
  // The password database does not depend on HOME, so it still gives the account's own folder.
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  EXPECT_NE(home, stdfs::path(user->pw_dir));
  EXPECT_EQ(stdfs::path(g_get_home_dir()), home);
  for (const char* folder : {g_get_user_data_dir(), g_get_user_config_dir(), g_get_user_cache_dir(),
                             g_get_user_state_dir(), g_get_user_runtime_dir()}) {
    // The added slash keeps /tmp/ab from passing as inside /tmp/a.
    EXPECT_TRUE(stdfs::path(folder).string().starts_with(home.string() + "/")) << folder;
  }
}

}  // namespace

// Call only between SetUp and TearDown; outside them home_ is null.
const stdfs::path& private_home() { return environment->path(); }

}  // namespace palisor::testing

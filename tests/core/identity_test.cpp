// The process identity, the development identifier test, and the data and log folders.
#include "core/app_identity.hpp"

#include <gtest/gtest.h>

#include <map>

namespace palisor::app_identity {
namespace {

// Checks how an identifier is classified, how the process identity is set, and how both lead to
// the data and log folders. The folder functions take their environment as a lookup argument, so
// each case hands them a map through env_of and the real environment stays untouched. The identity
// is state of the whole process: tests running in this process see the built-in one, and those
// that set it do so in a child.
fs::EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    // An absent name gives nullopt but a name mapped to "" gives an empty string, so a case can
    // tell an unset variable from an empty one.
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(IsDevIdentifier, DottedVariantsOnly) {
  struct Case {
    const char* id;
    bool dev;
  };
  // Accepted are com.palisor.dev itself and that text followed by a dot and at least one
  // character. "com.palisor.dev." fails because nothing follows the dot, "com.palisor.dev2"
  // because no dot follows "dev".
  for (const Case& c : {Case{"com.palisor.dev", true}, Case{"com.palisor.dev.b", true},
                        Case{"com.palisor.dev.beta", true}, Case{"com.palisor.dev.", false},
                        Case{"com.palisor.dev2", false}, Case{"com.palisor.devx.y", false},
                        Case{"com.palisor.de", false}, Case{"", false}, Case{"com.palisor.app", false},
                        Case{"xcom.palisor.dev", false}}) {
    EXPECT_EQ(is_dev_identifier(c.id), c.dev) << c.id;
  }
}

TEST(DataFolder, XdgDataHomeElseHome) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* base;  // nullptr: the error
  };
  // An empty or relative XDG_DATA_HOME counts as unset and HOME is used instead; a relative HOME
  // has no further fallback and gives the error.
  for (const Case& c : {
           Case{{{"XDG_DATA_HOME", "/xdg/data"}, {"HOME", "/home/a"}}, "/xdg/data"},
           Case{{{"HOME", "/home/a"}}, "/home/a/.local/share"},
           Case{{{"XDG_DATA_HOME", ""}, {"HOME", "/home/a"}}, "/home/a/.local/share"},
           Case{{{"XDG_DATA_HOME", "relative/data"}, {"HOME", "/home/a"}}, "/home/a/.local/share"},
           Case{{{"HOME", "home/a"}}, nullptr},
           Case{{}, nullptr},
       }) {
    auto base = resolve_local_app_data(env_of(c.env));
    auto data = app_data_dir(env_of(c.env));
    if (c.base == nullptr) {
      ASSERT_FALSE(base.has_value());
      EXPECT_EQ(base.error(), "Could not resolve system data directory");
      ASSERT_FALSE(data.has_value());
      EXPECT_EQ(data.error(), "Could not resolve system data directory");
    } else {
      ASSERT_TRUE(base.has_value());
      EXPECT_EQ(*base, std::filesystem::path(c.base));
      // No test in this process sets the identity: the built-in identifier is used.
      EXPECT_EQ(*data, std::filesystem::path(c.base) / "com.palisor.app");
    }
  }
}

TEST(LogFolder, XdgStateHomeElseHome) {
  EXPECT_EQ(app_log_dir(env_of({{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}})).value(), "/s/com.palisor.app");
  EXPECT_EQ(app_log_dir(env_of({{"HOME", "/h"}})).value(), "/h/.local/state/com.palisor.app");
  EXPECT_EQ(app_log_dir(env_of({})).error(), "Could not resolve system log directory");
}

TEST(Identity, BuiltInUntilSet) { EXPECT_EQ(identity(), "com.palisor.app"); }

// Setting the identity is once per process, so these run in a child process.
TEST(IdentityDeathTest, SetOnceThenUsedByTheDataFolder) {
  // The child answers through its exit code, because a failed expectation inside it would not be
  // recorded in the parent.
  EXPECT_EXIT(
      {
        set_identity("com.example.other");
        const bool ok = identity() == "com.example.other" &&
                        app_data_dir(env_of({{"XDG_DATA_HOME", "/d"}})).value() == "/d/com.example.other";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(IdentityDeathTest, ASecondSetStopsTheProgram) {
  // Both calls pass the same identifier, so it is the second call itself that is refused, not a
  // change of value.
  EXPECT_DEATH(
      {
        set_identity("com.palisor.app");
        set_identity("com.palisor.app");
      },
      "app_identity::init runs once, from run\\(\\)");
}

}  // namespace
}  // namespace palisor::app_identity

// get_system_info through the dispatcher over os-release files in a temporary root, the
// os-release reader, and the Windows version rules as a table over their registry values.
#include "app/system_info.hpp"

#include "platform/sysinfo/machine.hpp"
#include "platform/sysinfo/os_release.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "program_harness.hpp"
#include "temp_dir.hpp"

namespace palisor {
namespace {

using testing::ProgramHarness;
using testing::TempDir;

// With a product name, a numeric build of 22000 or more turns the leading "Windows 10" into
// "Windows 11", while 21999 or an unreadable build leaves the name alone. Without one, the text is
// the major number, 0 if absent, with the build in brackets: 10 and 22631 give "11 (22631)". The
// raw build text stays even when it is no number.
TEST(WindowsOsVersion, FollowsTheRegistryRules) {
  struct Case {
    std::optional<WindowsVersionValues> values;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {WindowsVersionValues{"Windows 10 Pro", "22631", 10}, "Windows 11 Pro"},
      {WindowsVersionValues{"Windows 10 Pro", "22000", 10}, "Windows 11 Pro"},
      {WindowsVersionValues{"Windows 10 Pro", "21999", 10}, "Windows 10 Pro"},
      {WindowsVersionValues{"Windows 10 Pro for Windows 10", "22631", 10}, "Windows 11 Pro for Windows 10"},
      {WindowsVersionValues{"Windows 10 Windows 10 N", "22631", 10}, "Windows 11 Windows 11 N"},
      {WindowsVersionValues{"Windows 10 Pro", "build", 10}, "Windows 10 Pro"},
      {WindowsVersionValues{"Windows 10 Pro", std::nullopt, 10}, "Windows 10 Pro"},
      {WindowsVersionValues{std::nullopt, "19045", 10}, "10 (19045)"},
      {WindowsVersionValues{std::nullopt, "22631", 10}, "11 (22631)"},
      {WindowsVersionValues{std::nullopt, "19045", std::nullopt}, "0 (19045)"},
      {WindowsVersionValues{std::nullopt, std::nullopt, 10}, "10 ()"},
      {WindowsVersionValues{std::nullopt, "abc", 6}, "6 (abc)"},
      {std::nullopt, "unknown"},
  };
  for (const Case& c : cases) {
    // Both optionals are tested before they are read, since the last case has no values at all and
    // others lack one of the two.
    EXPECT_EQ(windows_os_version(c.values), c.expected)
        << (c.values && c.values->product_name ? *c.values->product_name : "<none>") << " / "
        << (c.values && c.values->current_build_number ? *c.values->current_build_number : "<none>");
  }
}

// Inside double quotes the backslash is removed before a quote, a dollar sign or another
// backslash, but stays before `n`, so no line break appears. Comments, lines without an
// assignment, `BAD-KEY` and the unclosed quote give no field, and the later `ID` wins over the
// earlier one.
TEST(OsRelease, ParsesQuotingEscapesAndSkipsOtherLines) {
  const auto fields = sysinfo::parse_os_release(
      "# a comment\n"
      "NAME=\"Debian GNU/Linux\"\n"
      "VERSION_ID='12'\n"
      "ID=debian\n"
      "PRETTY_NAME=\"Say \\\"hi\\\" \\$HOME \\\\ \\n\"\n"
      "\n"
      "not an assignment\n"
      "BAD-KEY=x\n"
      "OPEN=\"never closed\n"
      "ID=debian2\n");
  const sysinfo::OsReleaseFields expected = {{"ID", "debian2"},
                                             {"NAME", "Debian GNU/Linux"},
                                             {"PRETTY_NAME", "Say \"hi\" $HOME \\ \\n"},
                                             {"VERSION_ID", "12"}};
  EXPECT_EQ(fields, expected);

  using sysinfo::os_release_display_version;
  // The order of choice is PRETTY_NAME, then NAME with VERSION, then NAME with VERSION_ID, then
  // NAME alone. An empty PRETTY_NAME counts as absent, and ID by itself is not enough for a text.
  EXPECT_EQ(os_release_display_version({{"PRETTY_NAME", "Debian 12"}, {"NAME", "Debian"}}), "Debian 12");
  EXPECT_EQ(os_release_display_version({{"NAME", "Arch"}, {"VERSION", "rolling"}, {"VERSION_ID", "1"}}), "Arch rolling");
  EXPECT_EQ(os_release_display_version({{"NAME", "Fedora"}, {"VERSION_ID", "40"}}), "Fedora 40");
  EXPECT_EQ(os_release_display_version({{"PRETTY_NAME", ""}, {"NAME", "Alpine"}}), "Alpine");
  EXPECT_EQ(os_release_display_version({{"ID", "x"}}), std::nullopt);
}

class SystemInfoTest : public ::testing::Test {
 protected:
  void write(const std::string& place, const std::string& content) {
    std::filesystem::create_directories((root_.path() / place).parent_path());
    std::ofstream(root_.path() / place) << content;
  }
  // The whole answer is compared as text, so the members must be added in the order the command
  // writes them. The version must match the generated application context that the harness passes
  // in.
  std::string expected(const std::string& os_version) const {
    shell::OrderedJson info;
    info["appVersion"] = "1.0.4";
    info["os"] = "linux";
    info["osVersion"] = os_version;
    info["arch"] = std::string(sysinfo::build_arch());
    return "ok " + info.dump();
  }

  TempDir root_;
  // Declared after the root folder, whose path it takes when it is built.
  ProgramHarness harness_{system_info_commands({fs::real_fs(), root_.path()})};
};

TEST_F(SystemInfoTest, ReadsOsReleaseAnewOnEveryCall) {
  // With no os-release file in the root the command still succeeds and answers "unknown".
  EXPECT_EQ(harness_.answer("get_system_info"), expected("unknown"));

  write("usr/lib/os-release", "NAME=Vendor\nVERSION=\"7 (base)\"\n");
  // The same harness sees a file written after its first call, so a result kept from that call
  // would fail here.
  EXPECT_EQ(harness_.answer("get_system_info"), expected("Vendor 7 (base)"));

  // /etc/os-release goes first when both exist.
  write("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  EXPECT_EQ(harness_.answer("get_system_info"), expected("Debian GNU/Linux 12 (bookworm)"));
}

TEST(SystemInfoOnThisMachine, NamesTheRunningLinuxSystem) {
  ProgramHarness harness(system_info_commands());
  const shell::CallAnswer answer = harness.call("get_system_info");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value["os"], "linux");
  const std::string os_version = answer.value["osVersion"].get<std::string>();
  // The expected text is worked out from this machine's own file, so the test does not depend on
  // the distribution. Where none can be read, the answer must still not be empty.
  if (auto fields = sysinfo::read_os_release()) {
    EXPECT_EQ(os_version, sysinfo::os_release_display_version(*fields).value_or("unknown"));
  }
  EXPECT_FALSE(os_version.empty());
}

}  // namespace
}  // namespace palisor

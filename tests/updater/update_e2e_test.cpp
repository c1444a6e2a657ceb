// Updates end to end: a program built from the library with this test's endpoint and key
// (fixtures/update_program), installed into a temporary install tree, run headless against a
// real Secret Service (ctest runs these inside run_with_secret_service.sh; elsewhere they are
// skipped). It checks, downloads, and installs at quit_app or restart_app; restart_app then runs
// the new version's program, a script of the test package.
#include "program_process.hpp"
#include "temp_dir.hpp"
#include "update_fixtures.hpp"

#include "core/base64.hpp"
#include "core/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;
using testing::ProgramProcess;

std::string call_line(int id, const std::string& command, const std::string& args = "{}") {
  return R"({"call":)" + std::to_string(id) + R"(,"window":"main","cmd":")" + command + R"(","args":)" + args + "}";
}

std::string file_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class UpdateE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* with_service = std::getenv("PALISOR_SECRET_SERVICE_TEST");
    const char* bin = std::getenv("PALISOR_TEST_BIN_DIR");
    if (with_service == nullptr || std::string(with_service) != "1" || bin == nullptr ||
        !stdfs::exists(stdfs::path(bin) / "update_program")) {
      GTEST_SKIP() << "needs the update test program and a private Secret Service (ctest: updater.secret_service)";
    }
    for (const char* folder : {"data", "state", "tmp"}) stdfs::create_directories(temp / folder);
    // The install tree of the running version (the build's 1.0.4).
    stdfs::create_directories(root() / "versions" / "1.0.4");
    stdfs::copy_file(stdfs::path(bin) / "update_program", root() / "versions" / "1.0.4" / "palisor");
    // Its modules and its figure drawing program beside it, where a program takes them from (the
    // update check's HTTP client).
    for (const auto& entry : stdfs::directory_iterator(bin)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name.starts_with("palisor-") && (name.ends_with(".so") || name == "palisor-figure-render")) {
        stdfs::copy_file(entry.path(), root() / "versions" / "1.0.4" / name);
      }
    }
    stdfs::create_directory_symlink("versions/1.0.4", root() / "current");
  }

  stdfs::path root() const { return temp / "install"; }
  std::string current() const { return stdfs::read_symlink(root() / "current").string(); }

  // Offers 99.0.0 with `package`, signed for that version.
  void offer(const std::string& package) {
    server.route("/pkg", {.body = package});
    const std::string signature = key.sign(package, "palisor-update 99.0.0 linux-x86_64");
    Json manifest = {{"version", "99.0.0"},
                     {"notes", "New."},
                     {"platforms",
                      {{"linux-x86_64", {{"url", server.url("/pkg")}, {"size", package.size()},
                                         {"signature", base64::encode(signature)}}}}}};
    server.route("/latest.json", {.body = manifest.dump()});
  }

  // The program of the tree, started through "current" as a user's launcher would.
  std::unique_ptr<ProgramProcess> start() {
    const std::map<std::string, std::string> env = {
        {"XDG_DATA_HOME", (temp / "data").string()},   {"XDG_STATE_HOME", (temp / "state").string()},
        {"TMPDIR", (temp / "tmp").string()},           {"PALISOR_TEST_UPDATE_ENDPOINT", server.url("/latest.json")},
        {"PALISOR_TEST_UPDATE_PUBKEY", key.setting()}, {"no_proxy", "127.0.0.1"},
        {"NO_PROXY", "127.0.0.1"}};
    auto program = std::make_unique<ProgramProcess>(
        std::vector<std::string>{}, env, temp / "stderr.txt",
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" --headless", (root() / "current" / "palisor").string()});
    return program;
  }

  // Checks and downloads through the program's commands.
  void check_and_download(ProgramProcess& program) {
    ASSERT_TRUE(program.line_starting(R"({"window_created":"main")"));
    program.send(call_line(1, "check_for_update_native"));
    EXPECT_EQ(program.next_line(), R"({"reply":1,"ok":{"available":true,"body":"New.","version":"99.0.0"}})");
    program.send(call_line(2, "download_update", R"({"version":"99.0.0"})"));
    EXPECT_EQ(program.next_line(), R"({"reply":2,"ok":null})");
  }

  testing::TempDir temp;
  testing::MinisignKey key;
  testing::UpdateServer server;
};

TEST_F(UpdateE2eTest, QuitAppInstallsAndRestartAppStartsTheNewVersion) {
  offer(testing::make_package("99.0.0", "new-version-running"));
  {
    auto program = start();
    check_and_download(*program);
    program->send(call_line(3, "quit_app", R"({"install":true})"));
    EXPECT_EQ(program->next_line(), R"({"reply":3,"ok":null})");
    EXPECT_EQ(program->next_line(), R"({"exit":0})");
    program->finish();
    EXPECT_EQ(program->exit_code(), 0);
  }
  EXPECT_EQ(current(), "versions/99.0.0");
  EXPECT_TRUE(stdfs::exists(root() / "versions" / "1.0.4" / "palisor"));
  EXPECT_NE(file_text(temp / "state" / "com.palisor.app" / "Palisor.log").find("[app_exit] installed update 99.0.0"),
            std::string::npos);

  // Back to the old version, then a restart that installs: the new program runs in its place.
  stdfs::remove(root() / "current");
  stdfs::remove_all(root() / "versions" / "99.0.0");
  stdfs::create_directory_symlink("versions/1.0.4", root() / "current");
  auto program = start();
  check_and_download(*program);
  program->send(call_line(3, "restart_app", R"({"install":true})"));
  EXPECT_EQ(program->next_line(), R"({"reply":3,"ok":null})");
  EXPECT_EQ(program->line_starting("new-version-running"), "new-version-running");
  program->finish();
  EXPECT_EQ(program->exit_code(), 0);
  EXPECT_EQ(current(), "versions/99.0.0");
}

TEST_F(UpdateE2eTest, AHostilePackageIsRefusedAndTheOldVersionStartsAgain) {
  // Signed like any release, but it would plant a link outside the tree.
  offer(testing::make_tar({{"palisor-99.0.0/palisor", testing::TarMember::Kind::File, "#!/bin/sh\n", 0755},
                           {"palisor-99.0.0/lib", testing::TarMember::Kind::Symlink, "/"}}));
  auto program = start();
  check_and_download(*program);
  program->send(call_line(3, "restart_app", R"({"install":true})"));
  EXPECT_EQ(program->next_line(), R"({"reply":3,"ok":null})");
  EXPECT_EQ(program->line_starting(R"({"restarting")"), R"({"restarting":true})");
  EXPECT_TRUE(program->line_starting(R"({"window_created":"main")"));
  program->send(call_line(4, "check_for_update_native"));
  EXPECT_EQ(program->next_line(), R"({"reply":4,"ok":{"available":true,"body":"New.","version":"99.0.0"}})");
  program->finish();
  EXPECT_EQ(current(), "versions/1.0.4");
  EXPECT_FALSE(stdfs::exists(root() / "versions" / "99.0.0"));
  EXPECT_THAT(file_text(temp / "state" / "com.palisor.app" / "Palisor.log"),
              ::testing::HasSubstr("[app_exit] installing update 99.0.0 failed: the update package is refused: "));
}

}  // namespace
}  // namespace palisor

// The installation at exit: the exit coordinator takes the parked package out of PendingUpdate,
// installs it into the install tree of the running program and makes a restart start the new
// version; outside that layout, or with a package that cannot be installed, it logs why and the
// program still ends as asked.
#include "app_exit/exit_coordinator.hpp"

#include "capture_sink.hpp"
#include "core/runtime.hpp"
#include "fake_shell.hpp"
#include "platform/clock/manual_clock.hpp"
#include "temp_dir.hpp"
#include "update_fixtures.hpp"
#include "updater/package_install.hpp"
#include "updater/pending_update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace palisor::app_exit {
namespace {

namespace stdfs = std::filesystem;

// One install tree, app and exit state per test: version 1.0.0 is current, and the executable seam
// answers a path inside that version's folder, so the exit takes the test for the installed
// program.
struct InstallWorld {
  InstallWorld() {
    registry->manage(pending);
    stdfs::create_directories(root / "versions" / "1.0.0");
    std::ofstream(root / "versions" / "1.0.0" / "palisor") << "old";
    // The target is relative to root, and current() reads back exactly this text rather than a
    // full path.
    stdfs::create_directory_symlink("versions/1.0.0", root / "current");
    // The lambda reads root through this, so the world must stay where it was built.
    seams.executable = [this] { return std::optional(root / "versions" / "1.0.0" / "palisor"); };
  }
  ~InstallWorld() { runtime->shutdown(); }

  // Puts the world in the state after a finished check and download: found and downloaded carry
  // the same record, both written under one lock.
  void park(const std::string& version, std::string bytes) {
    UpdateRecord record;
    record.version = version;
    auto locked = pending->data.lock();
    (*locked)->found = record;
    (*locked)->downloaded = DownloadedUpdate{record, std::move(bytes)};
  }
  bool parked() { return (*pending->data.lock())->downloaded.has_value(); }
  std::string current() const { return stdfs::read_symlink(root / "current").string(); }

  // Order matters here: root is built from dir, and app from the registry, shell and runtime above
  // it.
  testing::TempDir dir;
  stdfs::path root = dir.path() / "palisor";
  clock::ManualClock clock;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>();
  std::shared_ptr<StateRegistry> registry = std::make_shared<StateRegistry>();
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(clock);
  AppHandle app{registry, shell, runtime, std::make_shared<const config::AppContext>()};
  std::shared_ptr<PendingUpdate> pending = std::make_shared<PendingUpdate>();
  ExitFlags flags;
  InstallSeams seams;
};

TEST(ExitInstallTest, AnInstalledUpdateIsWhatTheRestartStarts) {
  testing::ScopedCapture capture;
  InstallWorld world;
  world.park("1.1.0", testing::make_package("1.1.0"));
  EXPECT_EQ(exit_coordinator(world.app, true, true, world.flags, world.seams), ExitEnd::Restart);
  EXPECT_FALSE(world.parked());
  EXPECT_EQ(world.current(), "versions/1.1.0");
  // The path goes through the current link, so it reaches the new version without naming it.
  EXPECT_EQ(restart_program(world.flags), world.root / "current" / "palisor");
  EXPECT_TRUE(world.flags.children_stopped.load());
  EXPECT_EQ(capture.sink().messages(logging::Level::Info, "palisor_lib::app_exit"),
            std::vector<std::string>{"[app_exit] installed update 1.1.0"});
  EXPECT_FALSE(world.flags.exit_in_progress.load());
}

TEST(ExitInstallTest, WithoutInstallOrPackageNothingChanges) {
  // Two ways to have nothing to do: a package is parked but install is false, or install is true
  // and nothing is parked.
  for (const bool install : {false, true}) {
    testing::ScopedCapture capture;
    InstallWorld world;
    if (!install) world.park("1.1.0", testing::make_package("1.1.0"));
    EXPECT_EQ(exit_coordinator(world.app, false, install, world.flags, world.seams), ExitEnd::Exit);
    EXPECT_EQ(world.current(), "versions/1.0.0");
    EXPECT_EQ(restart_program(world.flags), std::nullopt);
    // Without an install the coordinator leaves this flag unset; the installed update above has it
    // set.
    EXPECT_FALSE(world.flags.children_stopped.load());
    EXPECT_TRUE(capture.sink().records().empty());
  }
}

TEST(ExitInstallTest, AFailedInstallIsLoggedAndTheExitGoesOn) {
  struct Case {
    std::string name;
    std::string package;
    bool outside_layout;
    std::string expected;
  };
  // The second package holds the program as a symbolic link, so there the refusal comes from the
  // package while the layout is valid.
  const std::vector<Case> cases = {
      {"outside the layout", testing::make_package("1.1.0"), true,
       std::string("[app_exit] installing update 1.1.0 failed: ") + std::string(updater::kNotSelfUpdating)},
      {"a hostile package", testing::make_tar({{"palisor-1.1.0/palisor", testing::TarMember::Kind::Symlink, "/bin/sh"}}),
       false, "[app_exit] installing update 1.1.0 failed: the update package is refused: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedCapture capture;
    InstallWorld world;
    // Replaced before the coordinator runs; the path lies beside the install root, not under its
    // versions folder.
    if (c.outside_layout) world.seams.executable = [&] { return std::optional(world.dir.path() / "build" / "palisor"); };
    world.park("1.1.0", c.package);
    EXPECT_EQ(exit_coordinator(world.app, true, true, world.flags, world.seams), ExitEnd::Restart);
    // The package is taken out even though the install fails, and the end asked for is still
    // Restart.
    EXPECT_FALSE(world.parked());
    EXPECT_EQ(world.current(), "versions/1.0.0");
    EXPECT_EQ(restart_program(world.flags), std::nullopt);
    const auto errors = capture.sink().messages(logging::Level::Error, "palisor_lib::app_exit");
    ASSERT_EQ(errors.size(), 1u);
    // Only the start is compared, as a refusal's detail follows the prefix. The leading :: picks
    // gmock's namespace, because plain testing here means palisor::testing.
    EXPECT_THAT(errors[0], ::testing::StartsWith(c.expected));
  }
}

}  // namespace
}  // namespace palisor::app_exit

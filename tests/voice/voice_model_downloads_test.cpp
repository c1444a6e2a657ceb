// Download runs over a test catalogue: selection in catalogue order, refused ids, nothing to do,
// installed models skipped, one run at a time, cancels (and the program's stop) during and
// between runs, the folder argument's check, the client's settings, and a run killed mid-file
// then started again.
#include "voice_download_world.hpp"

#include "capture_sink.hpp"
#include "voice/parakeet_integrity.hpp"
#include "voice/voice_model_presence.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

namespace palisor::voice {
namespace {

namespace stdfs = std::filesystem;
using Ids = std::optional<std::vector<std::string>>;

class RunTest : public ::testing::Test {
 public:
  RunTest() {
    world.catalogue.push_back(world.single("alpha", 300000));
    world.catalogue.push_back(world.single("beta", 1000, false));
    world.catalogue.push_back(world.folder_model("pack", {{"enc.onnx", 200000}, {"vocab.txt", 999}}));
  }
  std::expected<void, std::string> run(const Ids& ids, std::string folder = "") {
    if (folder.empty()) folder = world.models_dir().string();
    return download_audio_models(world.env(), folder, ids, world.state);
  }
  const VoiceModelSpec& entry(std::string_view id) { return *find_voice_model(id, world.catalogue); }
  bool installed(std::string_view id) { return is_voice_model_present(world.models_dir(), entry(id)); }

  testing::VoiceDownloadWorld world;
  ::palisor::testing::ScopedCapture capture;
};

TEST_F(RunTest, FetchesTheSelectionInCatalogueOrder) {
  ASSERT_TRUE(run(std::vector<std::string>{"pack", "alpha", "pack"}));
  EXPECT_TRUE(installed("alpha"));
  EXPECT_TRUE(installed("pack"));
  EXPECT_EQ(testing::slurp(world.models_dir() / "pack/enc.onnx"), world.bytes_of("pack/enc.onnx"));
  EXPECT_EQ(testing::slurp(world.models_dir() / "pack" / kIntegrityRecordName),
            parakeet_integrity_text(expected_parakeet_integrity(entry("pack"))));
  const auto events = world.progress();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().file, "alpha/alpha.bin");
  EXPECT_EQ(events.back().file, "pack/vocab.txt");
  std::uint64_t last = 0;
  for (const auto& event : events) {
    EXPECT_EQ(event.total, 300000u + 200000u + 999u);
    EXPECT_GE(event.downloaded, last);
    last = event.downloaded;
  }
  EXPECT_EQ(events.back().downloaded, events.back().total);
  EXPECT_EQ(events.back().percent, 100.0);
  // The staging folder stays, emptied; the state is clear for the next run.
  EXPECT_TRUE(stdfs::is_empty(world.models_dir() / ".download-staging"));
  EXPECT_EQ(world.state.active_cancel, nullptr);
}

TEST_F(RunTest, RefusesIdsTheCatalogueDoesNotOfferBeforeFetching) {
  for (const auto& [ids, bad] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"beta"}, "beta"}, {{"alpha", "nope", "beta"}, "nope"}, {{"Alpha"}, "Alpha"}}) {
    EXPECT_EQ(run(ids).error(), "unknown or unsupported audio model id: " + bad);
  }
  EXPECT_EQ(world.primary->requests() + world.mirror->requests(), 0u);
  EXPECT_EQ(world.state.active_cancel, nullptr);
}

TEST_F(RunTest, NothingToDoSendsNothing) {
  ASSERT_TRUE(run(std::vector<std::string>{}));
  EXPECT_TRUE(world.progress().empty());
  ASSERT_TRUE(run(std::nullopt));
  const std::size_t requests = world.primary->requests();
  const std::size_t events = world.progress().size();
  ASSERT_TRUE(run(std::nullopt));
  EXPECT_EQ(world.primary->requests(), requests);
  EXPECT_EQ(world.progress().size(), events);
}

TEST_F(RunTest, InstalledModelsAreSkippedAndAWrongSizeIsReplaced) {
  ASSERT_TRUE(run(std::vector<std::string>{"alpha"}));
  const std::size_t after_alpha = world.primary->requests();
  ASSERT_TRUE(run(std::nullopt));
  EXPECT_EQ(world.primary->requests(), after_alpha + 4);  // pack's two files: probe and GET each
  EXPECT_EQ(world.progress().back().total, 200999u);

  std::ofstream(world.models_dir() / "alpha/alpha.bin", std::ios::app) << "x";
  EXPECT_FALSE(installed("alpha"));
  ASSERT_TRUE(run(std::nullopt));
  EXPECT_EQ(testing::slurp(world.models_dir() / "alpha/alpha.bin"), world.bytes_of("alpha/alpha.bin"));
}

TEST_F(RunTest, ASecondRunIsRefusedBeforeAnythingElse) {
  auto running = std::make_shared<Poisonable<bool>>(false);
  world.state.active_cancel = running;
  EXPECT_EQ(run(std::vector<std::string>{"nope"}).error(), "audio model download already in progress");
  EXPECT_EQ(run(std::nullopt, "/elsewhere").error(), "audio model download already in progress");
  EXPECT_EQ(world.state.active_cancel, running);
  EXPECT_FALSE(stdfs::exists(world.models_dir()));
}

// A run of every model that `end` stops once the second model's bytes flow: it ends with
// "cancelled", keeps the first model and leaves nothing of the second.
void ended_during_the_second_model(RunTest& test, const std::function<void()>& end) {
  auto& world = test.world;
  world.primary->set_throttle(4096, 5000);
  std::thread ender([&] {
    while (true) {
      const auto events = world.progress();
      if (!events.empty() && events.back().file.starts_with("pack/")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    end();
  });
  auto result = download_audio_models(world.env(), world.models_dir().string(), std::nullopt, world.state);
  ender.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled");
  EXPECT_TRUE(test.installed("alpha"));
  EXPECT_FALSE(stdfs::exists(world.models_dir() / "pack"));
  EXPECT_FALSE(stdfs::exists(world.models_dir() / ".download-staging" / "pack"));
  EXPECT_EQ(world.state.active_cancel, nullptr);
}

TEST_F(RunTest, CancelDuringTheSecondModelKeepsTheFirst) {
  ended_during_the_second_model(*this, [&] { cancel_audio_download(world.state); });
}

TEST_F(RunTest, TheProgramsStopEndsARunAsACancelDoesAndEveryRunAfterIt) {
  ended_during_the_second_model(*this, [&] { world.runtime->request_stop(); });
  // A run asked for after the stop ends before it sends anything.
  world.primary->set_throttle(0, 0);
  const std::size_t requests = world.primary->requests() + world.mirror->requests();
  const auto after = run(std::nullopt);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "cancelled");
  EXPECT_EQ(world.primary->requests() + world.mirror->requests(), requests);
  EXPECT_FALSE(stdfs::exists(world.models_dir() / "pack"));
  EXPECT_EQ(world.state.active_cancel, nullptr);
}

TEST_F(RunTest, ACancelWithoutARunSparesTheNextRun) {
  cancel_audio_download(world.state);
  EXPECT_EQ(world.state.active_cancel, nullptr);
  ASSERT_TRUE(run(std::vector<std::string>{"alpha"}));
}

TEST_F(RunTest, TheFolderMustBeInsideTheManagedVoiceModelsFolder) {
  const stdfs::path outside = world.temp / "outside";
  stdfs::create_directories(outside);
  stdfs::create_directories(world.data_dir() / "palisor-data");
  stdfs::create_directory_symlink(outside, world.data_dir() / "palisor-data" / "linked");
  const std::string refusal = "audioModelsDir must be inside palisor-data/audio-models";
  for (const std::string& folder :
       {outside.string(), std::string("relative/audio-models"), (world.data_dir() / "palisor-data").string(),
        (world.models_dir() / ".." / "other").string(), (world.data_dir() / "palisor-data/linked").string(),
        world.data_dir().string() + "/palisor-data/audio-models-2"}) {
    EXPECT_EQ(run(std::vector<std::string>{"alpha"}, folder).error(), refusal) << folder;
  }
  EXPECT_FALSE(stdfs::exists(world.models_dir()));
  EXPECT_TRUE(stdfs::is_empty(outside));

  // A link inside pointing out is refused; the folder itself and folders below it pass.
  stdfs::create_directories(world.models_dir());
  stdfs::create_directory_symlink(outside, world.models_dir() / "out");
  EXPECT_EQ(run(std::vector<std::string>{"alpha"}, (world.models_dir() / "out").string()).error(), refusal);
  ASSERT_TRUE(run(std::vector<std::string>{"alpha"}, (world.models_dir() / "sub").string() + "/"));
  EXPECT_TRUE(stdfs::exists(world.models_dir() / "sub/alpha/alpha.bin"));
}

// The staging folder is the program's own: a link in its place (to a folder of the user's holding
// a folder named as a model's staging) is set aside and never followed; the run stages in a new
// folder of its own and nothing of the user's is removed.
TEST_F(RunTest, ALinkInPlaceOfTheStagingFolderIsSetAsideUntouched) {
  ::palisor::testing::TempDir documents;
  stdfs::create_directories(documents / "alpha");
  { std::ofstream(documents / "alpha" / "thesis.odt") << "the user's thesis"; }
  stdfs::create_directories(world.models_dir());
  stdfs::create_directory_symlink(documents.path(), world.models_dir() / ".download-staging");
  ASSERT_TRUE(run(std::vector<std::string>{"alpha"}));
  EXPECT_TRUE(installed("alpha"));
  EXPECT_EQ(testing::slurp(documents / "alpha" / "thesis.odt"), "the user's thesis");
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(world.models_dir() / ".download-staging")));
  std::size_t aside = 0;
  for (const auto& found : stdfs::directory_iterator(world.models_dir())) {
    if (found.path().filename().string().starts_with(".download-staging.set-aside-")) {
      ++aside;
      EXPECT_EQ(stdfs::read_symlink(found.path()), documents.path());
    }
  }
  EXPECT_EQ(aside, 1u);
}

// A model's staging folder left holding what the download does not put there (a user's file, a
// link in place of a staged file), or a link in its place, is left whole with a Warn line and the
// run refuses, since the model cannot be staged; nothing of the user's is touched.
TEST_F(RunTest, AModelsStagingHoldingWhatTheDownloadDoesNotMakeIsLeftWhole) {
  const auto staging = world.models_dir() / ".download-staging" / "pack";
  // What the staging folder holds: each name with its content or its link's target.
  const auto listing = [&] {
    std::vector<std::string> entries;
    if (stdfs::is_symlink(staging)) return std::vector<std::string>{"link to " + stdfs::read_symlink(staging).string()};
    for (const auto& found : stdfs::directory_iterator(staging)) {
      entries.push_back(found.path().filename().string() + ": " +
                        (found.is_symlink() ? "link to " + stdfs::read_symlink(found.path()).string()
                                            : testing::slurp(found.path())));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  struct Case {
    const char* what;
    std::function<void(const stdfs::path& documents)> make;
    std::string warned;
  };
  const std::vector<Case> cases = {
      {"a user's file beside the staged files",
       [&](const stdfs::path&) {
         stdfs::create_directories(staging);
         std::ofstream(staging / "enc.onnx") << "partial";
         std::ofstream(staging / "notes.txt") << "the user's notes";
       },
       staging.string() + " holds a file of 16 bytes named notes.txt"},
      {"a link in place of a staged file",
       [&](const stdfs::path& documents) {
         stdfs::create_directories(staging);
         stdfs::create_symlink(documents / "vocab.txt", staging / "vocab.txt");
       },
       staging.string() + " holds a symbolic link named vocab.txt"},
      {"a link in place of the model's staging",
       [&](const stdfs::path& documents) {
         stdfs::create_directories(staging.parent_path());
         stdfs::create_directory_symlink(documents, staging);
       },
       staging.string() + " is a symbolic link, not a folder of the program's own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(world.models_dir());
    ::palisor::testing::TempDir documents;
    std::ofstream(documents / "vocab.txt") << "the user's vocabulary";
    c.make(documents.path());
    const auto before = listing();
    capture.sink().clear();

    auto refused = run(std::vector<std::string>{"pack"});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("create model staging directory: File exists")) << refused.error();
    EXPECT_EQ(testing::slurp(documents / "vocab.txt"), "the user's vocabulary");
    EXPECT_EQ(listing(), before);
    const auto warnings = capture.sink().messages(logging::Level::Warn, "palisor_lib::model_manager");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(c.warned)) << warnings[0];
  }
  EXPECT_EQ(world.primary->requests() + world.mirror->requests(), 0u);
}

TEST_F(RunTest, StagingFolderFailureIsReported) {
  world.faulty.inject({fs::FsOp::CreateFolderAt, "*/.download-staging/alpha", ENOSPC});
  auto failed = run(std::nullopt);
  EXPECT_TRUE(failed.error().starts_with("create model staging directory: No space left on device")) << failed.error();
  EXPECT_EQ(world.state.active_cancel, nullptr);
}

TEST(VoiceClient, RunsHttpsOnlyWithTheRunsLimits) {
  const auto options = voice_client_options();
  EXPECT_TRUE(options.https_only);
  EXPECT_EQ(options.connect_timeout, std::chrono::seconds(20));
  EXPECT_EQ(options.read_timeout, std::chrono::seconds(60));
  EXPECT_EQ(options.receive_buffer, 512u * 1024u);
  EXPECT_TRUE(options.proxy_for);
}

// A run killed mid-file leaves no partial file under a final name; the next run starts at byte 0.
TEST_F(RunTest, KilledMidDownloadThenRestarted) {
  world.primary->set_throttle(4096, 10000);
  const auto staged = world.models_dir() / ".download-staging/alpha/alpha.bin";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto result = run(std::vector<std::string>{"alpha"});
    ::_exit(result ? 0 : 1);
  }
  while (!(stdfs::exists(staged) && stdfs::file_size(staged) > 0))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(stdfs::exists(world.models_dir() / "alpha/alpha.bin"));
  EXPECT_LT(stdfs::file_size(staged), 300000u);

  world.primary->set_throttle(0, 0);
  const std::size_t before = world.primary->ranges().size();
  ASSERT_TRUE(run(std::vector<std::string>{"alpha"}));
  EXPECT_EQ(testing::slurp(world.models_dir() / "alpha/alpha.bin"), world.bytes_of("alpha/alpha.bin"));
  const auto ranges = world.primary->ranges();
  EXPECT_EQ(std::vector<std::string>(ranges.begin() + static_cast<std::ptrdiff_t>(before), ranges.end()),
            (std::vector<std::string>{"bytes=0-0", ""}));
  EXPECT_FALSE(stdfs::exists(staged));
}

}  // namespace
}  // namespace palisor::voice

// Staging files of interview conversions left by a writer that is gone (its process ended, or
// this process with no conversion holding the name) are removed by the sweep and at start-up;
// those of a running writer, other names, folders and links stay.
#include "interviews/conversion_staging.hpp"
#include "interviews/interview_sweep.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "ended_process.hpp"
#include "keyed_databases.hpp"
#include "temp_dir.hpp"

namespace palisor::interviews {
namespace {

namespace stdfs = std::filesystem;

// The iterator throws if the folder is missing, so a cleanup that removed the folder itself would
// fail the test. Sorting makes the list comparable with the expected names.
std::vector<std::string> staged_names(const stdfs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ConversionStaging, TheSweepAndTheStartUpRemoveOnlyLeftoversOfWritersThatAreGone) {
  palisor::testing::TempDir temp;
  const stdfs::path data = temp / "data";
  const stdfs::path folder = data / "palisor-data" / "interviews";
  palisor::testing::KeyedDatabases dbs{palisor::testing::KeyedDatabases::Schema::Latest};
  const std::string dead = std::to_string(palisor::testing::ended_process_id());
  const std::string own = std::to_string(::getpid());
  // The parent process is alive while the test runs and is not this process, so its id stands for
  // another running writer.
  const std::string live = std::to_string(::getppid());
  // The claim is held until the test ends, so this name carries the own process id and is in use
  // during both cleanups.
  const ClaimedTempName running = claim_conversion_staging("interview_b.wav");

  // The first name belongs to an ended process. The second has this process's id but the number
  // 999999, for which no conversion here holds a claim.
  const std::vector<std::string> leftovers = {".interview_a.wav." + dead + ".3.tmp",
                                              ".interview_A-9.wav." + own + ".999999.tmp"};
  // Each name fails one condition for removal: it is claimed, its process runs, its id has an
  // underscore, its prefix differs, or text follows ".tmp". The last two have a removable name but
  // are not regular files.
  const std::vector<std::string> kept = {running.name(),
                                         ".interview_a.wav." + live + ".3.tmp",
                                         ".interview_a_b.wav." + dead + ".3.tmp",
                                         ".other.wav." + dead + ".1.tmp",
                                         ".interview_a.wav." + dead + ".1.tmp-journal",
                                         ".interview_d.wav." + dead + ".1.tmp",  // a folder
                                         ".interview_l.wav." + dead + ".1.tmp"};  // a link
  const std::vector<std::pair<std::string, std::function<void()>>> cleanups = {
      {"sweep",
       [&] {
         auto removed = sweep_interview_wavs(*dbs.state(), (data / "palisor-data").string(), data);
         ASSERT_TRUE(removed.has_value()) << removed.error();
         // The count covers the two leftovers; a kept name that was removed would raise it.
         EXPECT_EQ(*removed, 2);
       }},
      {"start-up", [&] { remove_conversion_leftovers_at_start(data); }},
  };
  for (const auto& [what, clean] : cleanups) {
    SCOPED_TRACE(what);
    // Each cleanup starts from a freshly built folder, since the one before has already removed
    // the leftovers.
    stdfs::remove_all(temp / "data");
    stdfs::create_directories(folder);
    std::ofstream(temp / "outside.wav") << "RIFF";
    for (const std::string& name : leftovers) std::ofstream(folder / name) << "RIFF";
    for (const std::string& name : kept) {
      if (name.starts_with(".interview_d.")) {
        stdfs::create_directory(folder / name);
      } else if (name.starts_with(".interview_l.")) {
        stdfs::create_symlink(temp / "outside.wav", folder / name);
      } else {
        std::ofstream(folder / name) << "RIFF";
      }
    }
    clean();
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(staged_names(folder), expected);
    // Removing through the link would delete this file outside the folder.
    EXPECT_TRUE(stdfs::exists(temp / "outside.wav"));
  }
}

}  // namespace
}  // namespace palisor::interviews

// The voice-model catalogue, the platform filter and check_audio_models over sparse files of the
// catalogue's real sizes, read through a file-system spy that fails any read but the record's.
#include "voice/parakeet_integrity.hpp"
#include "voice/voice_model_catalogue.hpp"
#include "voice/voice_model_status.hpp"

#include "core/json.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace palisor::voice {
namespace {

namespace stdfs = std::filesystem;

// Positions matter here: the checks below reach entries by index, so a reordered catalogue fails
// even when every model is still in it. The sizes are exact byte counts, and the status tests
// further down build their totals from the same numbers.
TEST(VoiceModelCatalogue, HoldsTheFixedEntriesAndSources) {
  const auto catalogue = voice_model_catalogue();
  // An assertion that ends the test, because indexes 0 to 3 below would run past the end of a
  // shorter catalogue.
  ASSERT_EQ(catalogue.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& entry : catalogue) ids.push_back(entry.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"whisper-medium-en", "whisper-small-en", "sortformer", "parakeet-tdt-v2-int8"}));
  EXPECT_EQ(catalogue[0].size_bytes(), 1533774781u);
  EXPECT_EQ(catalogue[1].size_bytes(), 487614201u);
  EXPECT_EQ(catalogue[2].size_bytes(), 492243003u);
  EXPECT_EQ(catalogue[3].size_bytes(), 661191684u);
  EXPECT_EQ(catalogue[3].export_dir, "parakeet-tdt-v2-int8");
  EXPECT_FALSE(catalogue[0].export_dir);
  const auto& vocab = catalogue[3].artifacts[2];
  // The path carries a full revision id, so moving an entry to another revision means changing
  // this text together with the entry's size and digest.
  EXPECT_TRUE(vocab.url.ends_with("/parakeet-tdt-0.6b-v2-onnx/resolve/0bbb45a3365852604aef28b538a8f066f4ccaa85/vocab.txt"))
      << vocab.url;
  EXPECT_TRUE(vocab.mirror_url.ends_with("/voice/parakeet-tdt-v2-int8/vocab.txt")) << vocab.mirror_url;
  EXPECT_TRUE(catalogue[0].artifacts[0].url.ends_with(
      "/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-medium.en.bin"));
  EXPECT_TRUE(catalogue[2].artifacts[0].url.ends_with(
      "/resolve/a61d2818df4659c956b9661a9447f46e98c15126/diar_streaming_sortformer_4spk-v2.1.onnx"));
  for (const auto& entry : catalogue)
    for (const auto& file : entry.artifacts) {
      EXPECT_TRUE(file.url.starts_with("https://")) << file.url;
      EXPECT_TRUE(file.mirror_url.starts_with("https://")) << file.mirror_url;
      // A SHA-256 digest is 32 bytes, which makes 64 hex digits; only the length is checked here,
      // not the value.
      EXPECT_EQ(file.sha256.size(), 64u);
    }
}

TEST(VoiceModelCatalogue, LooksUpExactlyAndFiltersByPlatform) {
  EXPECT_NE(find_voice_model("sortformer"), nullptr);
  // A different case, a trailing space, a missing last letter and an empty id all miss, so the
  // lookup neither trims, folds case nor matches prefixes.
  for (std::string_view miss : {"Sortformer", "sortformer ", "sortforme", ""}) EXPECT_EQ(find_voice_model(miss), nullptr);

  auto ids = [](std::string_view platform) {
    std::vector<std::string> out;
    for (const auto* entry : voice_models_for_platform(platform)) out.push_back(entry->id);
    return out;
  };
  // Order counts in this comparison as well: the filter keeps catalogue order and drops the two
  // entries between these.
  const std::vector<std::string> windows_set{"whisper-medium-en", "parakeet-tdt-v2-int8"};
  EXPECT_EQ(ids("windows"), windows_set);
  EXPECT_EQ(ids(kVoicePlatform), windows_set);
  EXPECT_EQ(ids("macos").size(), 4u);
  // An unknown platform name gives an empty list instead of falling back to a default set, and
  // names are matched with their case.
  for (std::string_view other : {"Windows", "MACOS", "linux-gnu", "", "android"}) EXPECT_TRUE(ids(other).empty()) << other;
}

// A voice-models folder of sparse files; reads of model contents fail, the record reads.
class StatusFolder : public ::testing::Test {
 protected:
  // Content reads are made to fail in three ways: whole-file reads by extension, and opens and
  // positioned reads for every path. The integrity record gets through only because it is read
  // whole under a name that none of the three patterns match.
  StatusFolder() {
    for (const char* pattern : {"*.bin", "*.onnx", "*.txt"}) faulty.inject({fs::FsOp::ReadFile, pattern});
    faulty.inject({fs::FsOp::Open, "*"});
    faulty.inject({fs::FsOp::ReadAt, "*"});
  }
  // Runs after each test of this fixture. A status check that opened a model file and took the
  // failure as "not ready" could still print the expected JSON, so the count of injected failures
  // is checked on its own.
  ~StatusFolder() override { EXPECT_EQ(faulty.injected_failures(), 0) << "a model file was read"; }

  // Creating the stream truncates an earlier file, and the inner braces close it before the
  // resize, so a second call with another size leaves exactly that size. Growing the file by
  // resize writes no data, which keeps gigabyte models cheap on file systems with sparse files.
  void sparse(const std::string& relative, std::uint64_t size) {
    stdfs::create_directories((folder() / relative).parent_path());
    { std::ofstream touch(folder() / relative); }
    stdfs::resize_file(folder() / relative, size);
  }
  // Gives each artifact of the model its catalogue size plus delta: with -1 the medium Whisper
  // file gets 1533774780 bytes. The id must be in the catalogue, since the lookup's result is used
  // without a null check.
  void put(const std::string& id, std::int64_t delta = 0) {
    for (const auto& file : find_voice_model(id)->artifacts) sparse(file.filename, file.size_bytes + delta);
  }
  // The files hold nothing but zeros, yet with the record they count as present: readiness rests
  // on sizes and the record, not on hashing the contents. The record is written straight to disk,
  // not through the faulty file system.
  void put_parakeet(bool record = true) {
    put("parakeet-tdt-v2-int8");
    if (record) {
      ASSERT_TRUE(write_parakeet_integrity(folder() / "parakeet-tdt-v2-int8"));
    }
  }
  stdfs::path folder() const { return temp / "audio-models"; }
  // Comparing the serialized text fixes key order, null handling and number format along with the
  // values.
  std::string status() { return write_json(check_audio_models(folder(), faulty)); }

  ::palisor::testing::TempDir temp;
  fs::FaultyFs faulty;
};

// Builds the whole status text around the part that varies. The flags are the leading fields
// without braces or a trailing comma; total is the sum of the sizes of the listed models that are
// not ready.
std::string expected(std::string flags, bool whisper_ready, bool parakeet_ready, std::uint64_t total) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return "{" + flags + R"j(,"models":[{"id":"whisper-medium-en","label":"Whisper Medium.en","description":"Full session transcription with word-level timestamps (~1.5 GB)","size_bytes":1533774781,"ready":)j" +
         b(whisper_ready) +
         R"j(,"role":"long_form"},{"id":"parakeet-tdt-v2-int8","label":"Parakeet TDT v2","description":"Voice-note transcription (~661 MB)","size_bytes":661191684,"ready":)j" +
         b(parakeet_ready) + R"j(,"role":"voice_notes"}],"download_total_bytes":)j" + std::to_string(total) +
         R"j(,"platform_supported":true,"diarization_supported":false})j";
}

// The voice model id is filled in even with nothing installed; only the engine is null.
constexpr std::string_view kNothing =
    R"j("whisper":false,"whisper_small_en":false,"sortformer":false,"parakeet":false,"voice_ready":false,"voice_engine":null,"voice_model_id":"parakeet-tdt-v2-int8","long_form_ready":false,"all_required_ready":false)j";

// A folder that does not exist is no error and reads like an empty one. The total is both listed
// models: 1533774781 + 661191684 = 2194966465.
TEST_F(StatusFolder, MissingOrEmptyFolderNeedsEverything) {
  EXPECT_EQ(status(), expected(std::string(kNothing), false, false, 2194966465u));
  stdfs::create_directories(folder());
  EXPECT_EQ(status(), expected(std::string(kNothing), false, false, 2194966465u));
}

TEST_F(StatusFolder, EverythingPresent) {
  put("whisper-medium-en");
  put_parakeet();
  EXPECT_EQ(status(),
            expected(R"j("whisper":true,"whisper_small_en":false,"sortformer":false,"parakeet":true,"voice_ready":true,"voice_engine":"parakeet","voice_model_id":"parakeet-tdt-v2-int8","long_form_ready":true,"all_required_ready":true)j",
                     true, true, 0));
}

// Presence needs the exact size, so one byte less and one byte more both count as missing. The
// total stays at the full 1533774781 bytes, with no credit for what is already on disk.
TEST_F(StatusFolder, WhisperOneByteOffOrAFolderIsNotPresent) {
  put_parakeet();
  const std::string only_parakeet =
      expected(R"j("whisper":false,"whisper_small_en":false,"sortformer":false,"parakeet":true,"voice_ready":true,"voice_engine":"parakeet","voice_model_id":"parakeet-tdt-v2-int8","long_form_ready":false,"all_required_ready":false)j",
               false, true, 1533774781u);
  EXPECT_EQ(status(), only_parakeet);
  for (std::int64_t delta : {-1, 1}) {
    put("whisper-medium-en", delta);
    EXPECT_EQ(status(), only_parakeet) << delta;
  }
  // The file has to go first, because a folder cannot be created over a regular file of the same
  // name.
  stdfs::remove(folder() / "whisper/ggml-medium.en.bin");
  stdfs::create_directories(folder() / "whisper/ggml-medium.en.bin");
  EXPECT_EQ(status(), only_parakeet);
}

// All sizes are right here, but without the record the model is not ready and its full size is
// still counted.
TEST_F(StatusFolder, ParakeetFilesWithoutRecordAreNotPresent) {
  put_parakeet(false);
  EXPECT_EQ(status(), expected(std::string(kNothing), false, false, 2194966465u));
}

// The small Whisper model sets the engine to "whisper" while voice_ready stays false, and neither
// model lowers the total, because the platform's list does not offer them.
TEST_F(StatusFolder, UnlistedModelsOnlySetTheirFlags) {
  put("whisper-small-en");
  EXPECT_EQ(status(),
            expected(R"j("whisper":false,"whisper_small_en":true,"sortformer":false,"parakeet":false,"voice_ready":false,"voice_engine":"whisper","voice_model_id":"parakeet-tdt-v2-int8","long_form_ready":false,"all_required_ready":false)j",
                     false, false, 2194966465u));
  // Clears the small Whisper model so that the second check sees sortformer alone, which leaves
  // the engine null.
  stdfs::remove_all(folder());
  put("sortformer");
  EXPECT_EQ(status(),
            expected(R"j("whisper":false,"whisper_small_en":false,"sortformer":true,"parakeet":false,"voice_ready":false,"voice_engine":null,"voice_model_id":"parakeet-tdt-v2-int8","long_form_ready":false,"all_required_ready":false)j",
                     false, false, 2194966465u));
}

// With no model offered, none is missing, so all_required_ready comes out true and the total is 0.
TEST_F(StatusFolder, AnOtherPlatformNameOffersNothingAndCallsEverythingReady) {
  const std::string text = write_json(check_audio_models(folder(), faulty, "Windows"));
  EXPECT_NE(text.find(R"j("all_required_ready":true,"models":[],"download_total_bytes":0)j"), std::string::npos) << text;
}

}  // namespace
}  // namespace palisor::voice

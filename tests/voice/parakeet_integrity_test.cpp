// The export's integrity record: the writer's exact layout, the forms the check accepts and the
// differences it refuses, and the publish step over an old export or without a record.
#include "voice/parakeet_integrity.hpp"

#include "capture_sink.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sys/stat.h>

namespace palisor::voice {
namespace {

namespace stdfs = std::filesystem;

// The writer's output is compared with this byte for byte, so the two-space indentation, the order
// of keys and artifacts, and the missing newline at the end all count.
constexpr std::string_view kWritten = R"({
  "revision": "0bbb45a3365852604aef28b538a8f066f4ccaa85",
  "artifacts": [
    {
      "filename": "encoder-model.int8.onnx",
      "size_bytes": 652184014,
      "sha256": "3e0581fda6ab843888b51e56d7ee78b6d5bc3237ec113af1f732d1d5286aa155"
    },
    {
      "filename": "decoder_joint-model.int8.onnx",
      "size_bytes": 8998286,
      "sha256": "a449f49acd68979d418651dd2dcb737cc0f1bf0225e009e29ee326354edbf7d3"
    },
    {
      "filename": "vocab.txt",
      "size_bytes": 9384,
      "sha256": "ec182b70dd42113aff6c5372c75cac58c952443eb22322f57bbd7f53977d497d"
    }
  ]
})";

// These repeat the digests in kWritten, so that variant records can be put together; a change to
// one must be made in both places.
constexpr std::string_view kEnc = "3e0581fda6ab843888b51e56d7ee78b6d5bc3237ec113af1f732d1d5286aa155";
constexpr std::string_view kDec = "a449f49acd68979d418651dd2dcb737cc0f1bf0225e009e29ee326354edbf7d3";
constexpr std::string_view kVoc = "ec182b70dd42113aff6c5372c75cac58c952443eb22322f57bbd7f53977d497d";

// A file that cannot be opened reads as an empty string.
std::string slurp(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the text can be read back by the
// next one.
void write(const stdfs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// An export folder with sparse files of the catalogue sizes.
stdfs::path make_export(const stdfs::path& folder, std::int64_t vocab_delta = 0) {
  stdfs::create_directories(folder);
  for (const auto& file : parakeet_entry().artifacts) {
    const auto path = folder / artifact_file_name(file.filename);
    { std::ofstream touch(path); }
    // Growing an empty file gives it the right length without writing its content, so an encoder
    // of 652184014 bytes costs little time or disk space where sparse files are supported. The
    // content does not match the digests, so a check that passes on these files rests on the
    // record and the sizes, not on hashing. A delta of -1 makes the vocabulary 9383 bytes instead
    // of 9384.
    stdfs::resize_file(path, file.size_bytes + (file.filename.ends_with("vocab.txt") ? vocab_delta : 0));
  }
  return folder;
}

TEST(ParakeetIntegrity, WriterLaysOutTheExpectedRecord) {
  ::palisor::testing::TempDir temp;
  const auto folder = make_export(temp / "export");
  // The old text is longer than the new record, so a write that did not truncate would leave some
  // of it at the end.
  write(folder / ".palisor-integrity.json", std::string(5000, 'x'));  // replaced whole
  ASSERT_TRUE(write_parakeet_integrity(folder));
  EXPECT_EQ(slurp(folder / ".palisor-integrity.json"), kWritten);
  struct stat info {};
  ASSERT_EQ(::stat((folder / ".palisor-integrity.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(verify_parakeet_export(folder));

  fs::FaultyFs faulty;
  // With the write failing, the error must name the step first and then give the system's reason.
  faulty.inject({fs::FsOp::Write, "*", ENOSPC});
  auto failed = write_parakeet_integrity(folder, parakeet_entry(), faulty);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("write Parakeet integrity marker: No space left on device")) << failed.error();
}

TEST(ParakeetIntegrity, CheckAcceptsOtherLayoutsAndRefusesAnyDifference) {
  // `size` is a template parameter so that the same helper can write a number, a quoted text or a
  // fraction into the size field.
  auto artifact = [](std::string_view name, auto size, std::string_view digest) {
    return fmt::format(R"({{"filename":"{}","size_bytes":{},"sha256":"{}"}})", name, size, digest);
  };
  const std::string enc = artifact("encoder-model.int8.onnx", 652184014, kEnc);
  const std::string dec = artifact("decoder_joint-model.int8.onnx", 8998286, kDec);
  const std::string voc = artifact("vocab.txt", 9384, kVoc);
  const std::string rev = "0bbb45a3365852604aef28b538a8f066f4ccaa85";
  auto object = [&](const std::string& artifacts, const std::string& revision) {
    return fmt::format(R"({{"revision":"{}","artifacts":[{}]}})", revision, artifacts);
  };
  const std::string all = enc + "," + dec + "," + voc;
  auto upper = [](std::string text) {
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  struct Case {
    std::string name;
    std::string record;
    bool accepted;
  };
  // White space, key order and unknown keys are free, and a record may also be an array with its
  // values in fixed positions. The values themselves are strict: lower-case digests, the full
  // revision, whole-number sizes, and exactly the three artifacts in catalogue order. A repeated
  // or missing key, or text outside the record, refuses it.
  const std::vector<Case> cases = {
      {"compact", object(all, rev), true},
      {"written", std::string(kWritten), true},
      {"other indentation", "\n\t " + object(enc + ",\n\t\t" + dec + ",    " + voc, rev) + " \n", true},
      {"keys reordered, extra keys", fmt::format(R"({{"extra":1,"artifacts":[{},{},{}],"revision":"{}"}})",
                                                 R"({"sha256":")" + std::string(kEnc) + R"(","x":[],"size_bytes":652184014,"filename":"encoder-model.int8.onnx"})",
                                                 dec, voc, rev),
       true},
      {"array form", fmt::format(R"(["{}",[["encoder-model.int8.onnx",652184014,"{}"],{},["vocab.txt",9384,"{}"]]])", rev,
                                 kEnc, dec, kVoc),
       true},
      {"upper-case digest", object(enc + "," + dec + "," + artifact("vocab.txt", 9384, upper(std::string(kVoc))), rev), false},
      {"reordered artifacts", object(dec + "," + enc + "," + voc, rev), false},
      {"fourth artifact", object(all + "," + artifact("extra.bin", 1, kVoc), rev), false},
      {"revision prefix", object(all, "0bbb45a3"), false},
      {"size as text", object(enc + "," + dec + "," + artifact("vocab.txt", "\"9384\"", kVoc), rev), false},
      {"negative size", object(enc + "," + dec + "," + artifact("vocab.txt", -9384, kVoc), rev), false},
      {"fractional size", object(enc + "," + dec + "," + artifact("vocab.txt", "9384.0", kVoc), rev), false},
      {"repeated key", fmt::format(R"({{"revision":"{}","revision":"{}","artifacts":[{}]}})", rev, rev, all), false},
      {"missing key", fmt::format(R"({{"artifacts":[{}]}})", all), false},
      {"trailing text", object(all, rev) + " x", false},
      {"byte order mark", "\xEF\xBB\xBF" + object(all, rev), false},
      {"short array", fmt::format(R"(["{}"])", rev), false},
      {"empty", "", false},
  };
  ::palisor::testing::TempDir temp;
  const auto folder = make_export(temp / "export");
  // An extra file in the folder does not fail this check. Publishing is stricter about what it
  // finds at the final place.
  write(folder / "unlisted.bin", "ignored");
  for (const auto& c : cases) {
    // The model files stay the same throughout the loop, so a different result can come from the
    // record alone.
    write(folder / ".palisor-integrity.json", c.record);
    EXPECT_EQ(verify_parakeet_export(folder), c.accepted) << c.name;
  }

  // A record padded past 1 MiB of white space is not read.
  write(folder / ".palisor-integrity.json", std::string(kWritten) + std::string(1 << 20, ' '));
  EXPECT_FALSE(verify_parakeet_export(folder));

  // A correct record with a vocabulary one byte short, or a file missing.
  ASSERT_TRUE(write_parakeet_integrity(folder));
  stdfs::resize_file(folder / "vocab.txt", 9383);
  EXPECT_FALSE(verify_parakeet_export(folder));
  stdfs::remove(folder / "vocab.txt");
  EXPECT_FALSE(verify_parakeet_export(folder));
}

TEST(ParakeetIntegrity, PublishReplacesAnOldExportAndRefusesAnUncheckedOne) {
  ::palisor::testing::TempDir temp;
  const auto models = temp / "audio-models";
  const auto final_folder = models / "parakeet-tdt-v2-int8";
  make_export(final_folder, -1);  // an earlier download's files, one of the wrong size, no record

  const auto staged = make_export(models / ".download-staging" / "parakeet-tdt-v2-int8");
  // The staged files have the right sizes but no record yet. The refusal must come before the old
  // export is touched, which the 9383-byte vocabulary still in place confirms.
  auto refused = publish_parakeet_export(staged, final_folder);
  EXPECT_EQ(refused.error(), "Parakeet export is incomplete or lacks verified integrity metadata");
  EXPECT_TRUE(stdfs::exists(staged / "vocab.txt"));
  EXPECT_EQ(stdfs::file_size(final_folder / "vocab.txt"), 9383u);

  ASSERT_TRUE(write_parakeet_integrity(staged));
  fs::FaultyFs faulty;
  // The fault strikes a single rename: the second publish below uses the same file system object
  // and succeeds.
  faulty.inject({fs::FsOp::Rename, "*", EXDEV, 0, 1});
  auto moved = publish_parakeet_export(staged, final_folder, parakeet_entry(), faulty);
  EXPECT_TRUE(moved.error().starts_with("publish verified Parakeet export: Invalid cross-device link")) << moved.error();
  // The old export is removed before the rename, so a failed rename leaves the final place empty.
  // The staged export is kept, and the publish can be repeated without another download.
  EXPECT_FALSE(stdfs::exists(final_folder));
  EXPECT_TRUE(stdfs::exists(staged));

  ASSERT_TRUE(publish_parakeet_export(staged, final_folder, parakeet_entry(), faulty));
  // The folder is moved, not copied, and its record goes with it, so the check passes at the new
  // place.
  EXPECT_FALSE(stdfs::exists(staged));
  EXPECT_TRUE(verify_parakeet_export(final_folder));
}

// The voice-model folder is the user's choice: at the final place only the model's own files go.
// Anything else there is left whole with a Warn line, and the publish is refused saying what and
// where; the staged export stays for the next try.
TEST(ParakeetIntegrity, PublishLeavesWhatTheDownloadDidNotWriteAndSaysSo) {
  struct Case {
    const char* what;
    // Sets up the final place for one case. The second folder stands for the user's own files, and
    // links are made to lead there.
    std::function<void(const stdfs::path& final_folder, const stdfs::path& documents)> make;
    std::string text;  // after "remove incomplete Parakeet export: <final folder> "
  };
  const std::vector<Case> cases = {
      {"a link in its place",
       [](const stdfs::path& final_folder, const stdfs::path& documents) {
         // Clearing the final place through this link would delete keep.txt in the user's folder.
         stdfs::create_directory_symlink(documents, final_folder);
       },
       "is a symbolic link, not a folder of the program's own: it is left where it is"},
      {"a user's file in it",
       [](const stdfs::path& final_folder, const stdfs::path&) {
         // A complete set of model files surrounds the one foreign file, so a publish that judged
         // by the known names alone would go ahead.
         make_export(final_folder);
         write(final_folder / "notes.txt", "notes");
       },
       "holds a file of 5 bytes named notes.txt, which the program does not put there"},
      {"a folder in it",
       [](const stdfs::path& final_folder, const stdfs::path&) {
         stdfs::create_directories(final_folder / "old");
         // The folder counts as foreign by itself, whatever it holds; the message names the folder
         // and not the file inside.
         write(final_folder / "old" / "stale.onnx", "old");
       },
       "holds a folder named old, which the program does not put there"},
      {"a link in place of one of its files",
       [](const stdfs::path& final_folder, const stdfs::path& documents) {
         stdfs::create_directories(final_folder);
         // The name is one of the model's own, but a link is not a file the download wrote, so the
         // name does not excuse it.
         stdfs::create_symlink(documents / "keep.txt", final_folder / "vocab.txt");
       },
       "holds a symbolic link named vocab.txt, which the program does not put there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::palisor::testing::TempDir temp;
    ::palisor::testing::TempDir documents;
    write(documents / "keep.txt", "keep");
    const auto models = temp / "audio-models";
    const auto final_folder = models / "parakeet-tdt-v2-int8";
    stdfs::create_directories(models);
    c.make(final_folder, documents.path());
    const auto staged = make_export(models / "staged");
    // The staged export is complete and has its record, so a refusal can come just from what is at
    // the final place.
    ASSERT_TRUE(write_parakeet_integrity(staged));
    ::palisor::testing::ScopedCapture capture;

    auto refused = publish_parakeet_export(staged, final_folder);

    ASSERT_FALSE(refused);
    const std::string expected = "remove incomplete Parakeet export: " + final_folder.string() + " " + c.text;
    EXPECT_TRUE(refused.error().starts_with(expected)) << refused.error();
    EXPECT_EQ(slurp(documents / "keep.txt"), "keep");
    // symlink_status looks at the link itself. Following it would test the user's folder instead,
    // and would miss a link that had been removed.
    EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(final_folder))) << "the final place was cleared";
    EXPECT_TRUE(stdfs::exists(staged / ".palisor-integrity.json"));
    EXPECT_EQ(capture.sink().messages(logging::Level::Warn, "palisor_lib::model_manager").size(), 1u);
  }
}

TEST(ParakeetIntegrity, SingleFilePublishTexts) {
  ::palisor::testing::TempDir temp;
  const auto staged = temp / "staged.bin";
  const auto target = temp / "models" / "whisper" / "ggml-medium.en.bin";
  write(staged, "new");
  struct Case {
    fs::FsOp op;
    std::string prefix;
  };
  // The three steps are tried in turn: making the folder, removing the old file, renaming the
  // staged one. The error's prefix tells which step failed.
  for (const auto& c : std::vector<Case>{{fs::FsOp::CreateFolders, "create model directory: "},
                                         {fs::FsOp::RemoveAt, "remove invalid model artifact: "},
                                         {fs::FsOp::Rename, "publish verified model artifact: "}}) {
    // The folder and the old file are set up again for each round, since a round that fails late
    // may already have removed the old file.
    stdfs::create_directories(target.parent_path());
    write(target, "wrong size");
    fs::FaultyFs faulty;
    // No error number is given, and the injected default reads as "Input/output error".
    faulty.inject({c.op, "*"});
    auto failed = publish_model_file(staged, target, faulty);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(c.prefix + "Input/output error")) << failed.error();
  }
  ASSERT_TRUE(publish_model_file(staged, target));
  // The staged file came through three failed attempts with its content intact.
  EXPECT_EQ(slurp(target), "new");
  EXPECT_FALSE(stdfs::exists(staged));

  // A link at the target is no earlier download: it stays, and so does what it leads to.
  write(staged, "newer");
  // The published file is moved aside and a link to it put at its old name, so following the link
  // would reach a real model file.
  stdfs::rename(target, temp / "kept.bin");
  stdfs::create_symlink(temp / "kept.bin", target);
  auto refused = publish_model_file(staged, target);
  EXPECT_EQ(refused.error(), "remove invalid model artifact: " + target.string() +
                                 " is a symbolic link, not a file of the program's own: it is left where it is");
  EXPECT_TRUE(stdfs::is_symlink(target));
  // The old content shows that "newer" was not written through the link.
  EXPECT_EQ(slurp(temp / "kept.bin"), "new");
}

}  // namespace
}  // namespace palisor::voice

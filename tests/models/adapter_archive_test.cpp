// Unpacking adapter archives made in the test with libarchive and libzstd: what is unpacked and
// where, every refusal with its text and kind, the content limit with bounded memory, injected
// file faults, and that no unpacked folder outlives a failure or its result.
#include "models/adapter_archive.hpp"

#include "models_world.hpp"
#include "capture_sink.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "test_files.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zstd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>

namespace palisor::models {

// How the test's failure messages show an error.
void PrintTo(const AdapterUnpackError& error, std::ostream* out) {
  *out << (error.kind == AdapterUnpackError::Kind::Io ? "Io: " : "Corrupt: ") << error.text;
}

namespace {

using testing::ModelsWorld;
using Kind = AdapterUnpackError::Kind;

// Describes one tar entry for tar_of. A regular type with a non-empty link stands for a hard link,
// so a plain file has to leave link empty.
struct Member {
  Member(std::string p, std::string d, unsigned t = AE_IFREG, std::string l = {})
      : path(std::move(p)), data(std::move(d)), type(t), link(std::move(l)) {}
  std::string path;
  std::string data;
  unsigned type;
  std::string link;  // symlink target, or the hard link's original
};

// Names are written as UTF-8 whatever the process locale is.
class Utf8Names {
 public:
  // uselocale switches the calling thread only and returns the locale it replaced, which is kept
  // for the destructor.
  Utf8Names() : utf8_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))), previous_(uselocale(utf8_)) {}
  ~Utf8Names() {
    // The old locale goes back first, since freeing a locale that is still in use is undefined.
    uselocale(previous_);
    freelocale(utf8_);
  }

 private:
  // Must stay declared before previous_: members are initialized in declaration order, and
  // previous_ is set by a call that uses utf8_.
  locale_t utf8_;
  locale_t previous_;
};

// Write callback for libarchive, where out is the string handed to archive_write_open. It has to
// return the number of bytes it took; a smaller count would mean a partial write.
la_ssize_t append_to(archive*, void* out, const void* bytes, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), size);
  return static_cast<la_ssize_t>(size);
}

// A tar archive of the members in the given format (pax by default).
std::string tar_of(const std::vector<Member>& members, int format = ARCHIVE_FORMAT_TAR_PAX_RESTRICTED) {
  // Held to the end of the function so that the names are both set and written into headers under
  // the UTF-8 locale.
  const Utf8Names names;
  std::string out;
  archive* writer = archive_write_new();
  archive_write_set_format(writer, format);
  archive_write_open(writer, &out, nullptr, append_to, nullptr);
  for (const Member& member : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, member.path.c_str());
    archive_entry_set_perm(entry, 0644);
    // The hard link case is recognized by its original's name, since a hard link shares the
    // regular file type.
    if (!member.link.empty() && member.type == AE_IFREG) {
      archive_entry_set_hardlink(entry, member.link.c_str());
    }
    archive_entry_set_filetype(entry, member.type);
    if (member.type == AE_IFLNK) archive_entry_set_symlink(entry, member.link.c_str());
    // Only a plain file declares content. For links, folders and devices the size is 0, so the
    // reader expects no data blocks after their headers.
    archive_entry_set_size(entry, member.type == AE_IFREG && member.link.empty() ? static_cast<la_int64_t>(member.data.size()) : 0);
    EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << member.path << ": " << archive_error_string(writer);
    // Data belongs to the header written last, so it can only follow archive_write_header.
    if (!member.data.empty()) archive_write_data(writer, member.data.data(), member.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end-of-archive blocks through append_to, so it must happen before out is
  // returned.
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

// ZSTD_compressBound gives the worst-case size, so the one-pass call has enough room; the string
// is then trimmed to the length really written.
std::string zstd_of(std::string_view content) {
  std::string out(ZSTD_compressBound(content.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3));
  return out;
}

// `size` zero bytes through the streaming compressor, declaring the size in the frame or not.
std::string zeros_zstd(std::uint64_t size, bool declared) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  // The size has to be pledged before the first compress call, because it goes into the frame
  // header.
  if (declared) ZSTD_CCtx_setPledgedSrcSize(cctx, size);
  const std::string chunk(1 << 20, '\0');
  std::string out;
  std::string buffer(ZSTD_CStreamOutSize(), '\0');
  // Feeds 1 MiB at a time, so 3 GiB takes 3072 rounds. The undeclared form needs more than one
  // round: if the first call already ends the frame, zstd knows the whole size and can record it.
  // A size of 0 skips the loop and yields an empty string, not an empty frame.
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - done));
    done += n;
    ZSTD_inBuffer in{chunk.data(), n, 0};
    const ZSTD_EndDirective mode = done == size ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
      ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx, &o, &in, mode);
      out.append(buffer.data(), o.pos);
      // The two modes finish differently. While continuing, it is enough that the input is
      // consumed; when ending, the call must repeat until it returns 0, or the tail of the frame
      // would stay in the compressor.
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
    }
  }
  ZSTD_freeCCtx(cctx);
  return out;
}

// The smallest archive that unpacks. The config comes first, so its 512-byte header and one data
// block fill the first 1024 bytes of the tar; the cut and the damaged header in
// DamagedContentIsCorrupt rely on that layout.
const std::vector<Member> kRequired = {{"adapter_config.json", R"({"rank":8})"}, {"adapters.safetensors", std::string(3000, '\x07')}};

// The order decides what is already on disk when the extra member is met: placed last, it is
// refused after both required files; placed first, before either of them.
std::vector<Member> required_plus(std::vector<Member> extra, bool extra_first = false) {
  std::vector<Member> all = extra_first ? extra : kRequired;
  const std::vector<Member>& rest = extra_first ? kRequired : extra;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}


// Lists one level only. A missing folder counts as empty, so a check that nothing is left also
// holds when the folder was never made.
std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Each test gets its own ModelsWorld, and archives are written next to its data folder, so they
// never show up among the names in the work folder.
class AdapterArchiveTest : public ::testing::Test {
 protected:
  // Writes the archive bytes beside the data folder and unpacks them.
  std::expected<UnpackedAdapter, AdapterUnpackError> unpack(std::string_view bytes, std::string name = "x.tar.zst") {
    const auto path = world.data_dir().parent_path() / name;
    // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
    // and the file closed before unpacking reads it.
    std::ofstream(path, std::ios::binary) << bytes;
    return unpack_adapter_archive(path, world.io);
  }
  std::filesystem::path work() const { return world.data_dir() / "adapter-work"; }
  // A failure: its kind and text, and no unpacked folder left.
  void expect_failure(std::string_view bytes, Kind kind, const std::string& text, const char* label) {
    auto result = unpack(bytes);
    // A failing ASSERT here leaves only this helper, so the calling test goes on with its next
    // case.
    ASSERT_FALSE(result) << label;
    EXPECT_EQ(result.error(), (AdapterUnpackError{kind, text})) << label;
    EXPECT_TRUE(names_in(work()).empty()) << label;
  }

  ModelsWorld world;
};

// Two unpackings of one archive are held at once to show that each has its own folder, and both
// folders must vanish when the results leave the inner scope.
TEST_F(AdapterArchiveTest, UnpacksTheMembersIntoANewFolderThatTheResultOwns) {
  // The upper 32 bits of a folder's id are the process id and the lower 32 a running number. For
  // process 1, the id numbered 2 is 4294967298.
  const std::uint64_t pid_part = static_cast<std::uint64_t>(::getpid()) << 32;
  std::filesystem::path first_folder;
  {
    auto first = unpack(zstd_of(tar_of(kRequired)));
    ASSERT_TRUE(first) << first.error().text;
    // The path is copied to a variable outside the scope so it can still be checked after the
    // result is gone.
    first_folder = first->path();
    EXPECT_EQ(first_folder.parent_path(), work());
    EXPECT_EQ(names_in(first_folder), (std::set<std::string>{"adapter_config.json", "adapters.safetensors"}));
    EXPECT_EQ(palisor::testing::read_file_text(first_folder / "adapter_config.json"), kRequired[0].data);
    EXPECT_EQ(palisor::testing::read_file_text(first_folder / "adapters.safetensors"), kRequired[1].data);
    EXPECT_EQ(std::filesystem::status(first_folder).permissions(), std::filesystem::perms::owner_all);

    auto second = unpack(zstd_of(tar_of(kRequired)));
    ASSERT_TRUE(second);
    const std::string a = first_folder.filename().string();
    const std::string b = second->path().filename().string();
    ASSERT_TRUE(a.starts_with("x.tar-") && b.starts_with("x.tar-")) << a << " " << b;
    // Skips the six characters of x.tar-, which is the stem of x.tar.zst and a dash.
    const std::uint64_t id_a = std::stoull(a.substr(6));
    const std::uint64_t id_b = std::stoull(b.substr(6));
    // Holds because nothing else in this process unpacks between the two calls.
    EXPECT_EQ(id_b, id_a + 1);
    // Clearing the low 32 bits leaves just the process id part.
    EXPECT_EQ(id_a & ~0xFFFFFFFFull, pid_part);
  }
  EXPECT_FALSE(std::filesystem::exists(first_folder));
  EXPECT_TRUE(names_in(work()).empty());
}

TEST_F(AdapterArchiveTest, FurtherPlainMembersAndLongOrUnicodeNamesAreUnpacked) {
  // At 154 characters the name does not fit the 100-byte name field of a tar header, so it has to
  // travel outside it.
  const std::string long_name = std::string(150, 'n') + ".txt";
  // The two formats carry a long name differently, pax in an extended header record and GNU tar in
  // an entry of its own; neither may surface as an extra file.
  for (int format : {ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FORMAT_TAR_GNUTAR}) {
    auto unpacked = unpack(zstd_of(tar_of(required_plus({{"README.md", "# notes"}, {long_name, "long"}}), format)));
    ASSERT_TRUE(unpacked) << unpacked.error().text;
    EXPECT_EQ(names_in(unpacked->path()),
              (std::set<std::string>{"README.md", "adapter_config.json", "adapters.safetensors", long_name}));
    EXPECT_EQ(palisor::testing::read_file_text(unpacked->path() / long_name), "long");
  }
  // Here the name itself holds two-byte UTF-8 characters, and it must reach the disk byte for
  // byte.
  auto unicode = unpack(zstd_of(tar_of(required_plus({{"r\xC3\xA9sum\xC3\xA9.txt", "\xC3\xA9"}}))));
  ASSERT_TRUE(unicode) << unicode.error().text;
  EXPECT_EQ(palisor::testing::read_file_text(unicode->path() / "r\xC3\xA9sum\xC3\xA9.txt"), "\xC3\xA9");
}

// Members must be regular files with a bare name. Even ./adapters.safetensors is refused instead
// of being normalized, and so is a backslash, which is an ordinary character in a Linux file name.
TEST_F(AdapterArchiveTest, EntriesThatAreNotPlainFilesAreRefused) {
  const std::string long_escape = "../" + std::string(150, 'x');  // carried by a pax path record
  // The detail is the text after the common prefix and also labels the case. An empty archive
  // reports the config, which shows that it is looked for before the weights.
  const struct {
    std::vector<Member> members;
    std::string detail;
  } cases[] = {
      {required_plus({{"adapter/", "", AE_IFDIR}}, true), "unexpected entry type Directory"},
      {required_plus({{"link", "", AE_IFLNK, "/etc/passwd"}}), "unexpected entry type Symlink"},
      {required_plus({{"hard", "", AE_IFREG, "adapter_config.json"}}), "unexpected entry type Link"},
      {required_plus({{"fifo", "", AE_IFIFO}}), "unexpected entry type Fifo"},
      {required_plus({{"char", "", AE_IFCHR}}), "unexpected entry type Char"},
      {required_plus({{"block", "", AE_IFBLK}}), "unexpected entry type Block"},
      {required_plus({{"adapter/adapters.safetensors", "x"}}), "unexpected entry path adapter/adapters.safetensors"},
      {required_plus({{"./adapters.safetensors", "x"}}), "unexpected entry path ./adapters.safetensors"},
      {required_plus({{"../x", "x"}}), "unexpected entry path ../x"},
      {required_plus({{long_escape, "x"}}), "unexpected entry path " + long_escape},
      {required_plus({{"/x", "x"}}), "unexpected entry path /x"},
      {required_plus({{"a\\b", "x"}}), "unexpected entry path a\\b"},
      {required_plus({{"..", "x"}}), "unexpected entry path .."},
      {{kRequired[0]}, "missing adapters.safetensors"},
      {{kRequired[1]}, "missing adapter_config.json"},
      {{}, "missing adapter_config.json"},
  };
  for (const auto& c : cases) {
    // A file written through ../x would land in the work folder itself, beside the unpacked
    // folder, and expect_failure requires the work folder to be empty.
    expect_failure(zstd_of(tar_of(c.members)), Kind::Corrupt, "adapter archive: " + c.detail, c.detail.c_str());
  }
  EXPECT_FALSE(std::filesystem::exists(world.data_dir().parent_path() / "x"));
}

TEST_F(AdapterArchiveTest, DamagedContentIsCorrupt) {
  const std::string tar = tar_of(kRequired);
  // A bare tar does not start with the zstd magic number, so decompression fails before any tar
  // header is read.
  expect_failure(tar, Kind::Corrupt, "adapter archive: Unknown frame descriptor", "plain tar");
  const std::string packed = zstd_of(tar);
  // Losing the last 10 bytes leaves a valid start with no end to the frame, which must not pass as
  // a shorter archive.
  expect_failure(packed.substr(0, packed.size() - 10), Kind::Corrupt, "adapter archive: incomplete Zstandard frame",
                 "cut short");
  // The zstd frame is whole here and the tar inside is cut: 700 bytes are one 512-byte header and
  // 188 bytes of the data block after it, hence the numbers in the text.
  expect_failure(zstd_of(tar.substr(0, 700)), Kind::Corrupt, "adapter archive: Truncated input file (needed 512 bytes, only 188 available)", "tar cut short");
  std::string bad_header = tar;
  // Offset 150 lies in the checksum field, bytes 148 to 155 of a tar header, so the stored sum no
  // longer matches.
  bad_header[150] ^= 0x55;  // inside the first header's checksummed bytes
  auto damaged = unpack(zstd_of(bad_header));
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, Kind::Corrupt);
  // Only the prefix is compared, as the rest of the message is left open here.
  EXPECT_TRUE(damaged.error().text.starts_with("adapter archive: ")) << damaged.error().text;

  // The ustar format has no extended records, so the bad byte stays in the plain header field, and
  // the reader has to cope with a name that is not UTF-8.
  auto not_utf8 = unpack(zstd_of(tar_of(required_plus({{"\xFF.txt", "x"}}), ARCHIVE_FORMAT_TAR_USTAR)));
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), archive_error("Pathname can't be converted from UTF-8 to current locale."));
  EXPECT_TRUE(names_in(work()).empty());
}

// The content is 3 GiB against a limit of 2147483648 bytes, which is 2 GiB.
TEST_F(AdapterArchiveTest, ContentAboveTheLimitIsRefusedWithoutHoldingIt) {
  const std::uint64_t three_gib = 3ull << 30;
  // A declared size can be read from the frame header before decompressing, while an undeclared
  // one shows only as output is produced; both must end in the same error.
  for (bool declared : {true, false}) {
    const std::string packed = zeros_zstd(three_gib, declared);
    // Keeps the packed input small, so that it can't account for the memory growth measured below.
    ASSERT_LT(packed.size(), 1u << 20);
    rusage before{};
    // ru_maxrss is a high-water mark for the whole process and never falls, so only the rise
    // during the unpacking is of use.
    getrusage(RUSAGE_SELF, &before);
    expect_failure(packed, Kind::Corrupt, "adapter archive: content larger than 2147483648 bytes",
                   declared ? "declared" : "undeclared");
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // The bound is 65536 KiB, or 64 MiB, far below the 2 GiB that holding the content up to the
    // limit would take.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "peak resident KiB grew";  // ru_maxrss is in KiB
  }
}

TEST_F(AdapterArchiveTest, FileFaultsAreIoAndLeaveNothingBehind) {
  // The second member of the same name finds the file already there. The failure comes from
  // opening the file, so its kind is Io although the archive causes it.
  expect_failure(zstd_of(tar_of(required_plus({{"adapter_config.json", "again"}}))), Kind::Io,
                 "open temp file: File exists (os error 17)", "member twice");

  fs::FaultyFs faulty;
  // A second world over the faulty file system; its work folder is apart from the one in the
  // fixture's world, and that is the folder checked after each case.
  ModelsWorld faulty_world(faulty);
  const auto path = world.data_dir().parent_path() / "y.tar.zst";
  std::ofstream(path, std::ios::binary) << zstd_of(tar_of(kRequired));
  const auto faulty_work = faulty_world.data_dir() / "adapter-work";
  // The Write fault matches only the weights, so the config is already on disk and has to be
  // removed too. A failing close is reported as a write error, since data may be lost at that
  // point.
  const struct {
    fs::Fault fault;
    std::string text;
  } cases[] = {
      {{.op = fs::FsOp::Write, .path_pattern = "*adapters.safetensors", .error_number = ENOSPC},
       "write temp file: No space left on device (os error 28)"},
      {{.op = fs::FsOp::Close, .error_number = EIO}, "write temp file: Input/output error (os error 5)"},
      {{.op = fs::FsOp::OpenAt, .path_pattern = "*adapter_config.json", .error_number = EACCES},
       "open temp file: Permission denied (os error 13)"},
      {{.op = fs::FsOp::CreateFolderAt, .error_number = EACCES}, "create temp adapter dir: Permission denied (os error 13)"},
      {{.op = fs::FsOp::CreateFolders, .error_number = EROFS},
       "create adapter work dir: Read-only file system (os error 30)"},
      {{.op = fs::FsOp::ReadFile, .error_number = EIO}, "read adapter archive: Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    // Drops the previous fault first, so a leftover one can't fire in this case and give the wrong
    // text.
    faulty.clear();
    faulty.inject(c.fault);
    auto result = unpack_adapter_archive(path, faulty_world.io);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), (AdapterUnpackError{Kind::Io, c.text}));
    EXPECT_TRUE(names_in(faulty_work).empty()) << c.text;
  }
  // Uses the fixture's own world, so this error is a real one from the system, not an injected
  // one.
  EXPECT_EQ(unpack_adapter_archive(world.data_dir() / "missing.tar.zst", world.io).error(),
            (AdapterUnpackError{Kind::Io, "read adapter archive: No such file or directory (os error 2)"}));
}

TEST_F(AdapterArchiveTest, AnArchiveNameWithoutAUsableStemGivesAdapter) {
  // The stem is not valid UTF-8, so the folder name falls back to adapter.
  auto unpacked = unpack(zstd_of(tar_of(kRequired)), "\xFF\xFE.tar.zst");
  ASSERT_TRUE(unpacked) << unpacked.error().text;
  EXPECT_TRUE(unpacked->path().filename().string().starts_with("adapter-"));
  // A name whose only dot is the leading one has no extension, so the stem is the whole of .zst.
  auto hidden = unpack(zstd_of(tar_of(kRequired)), ".zst");
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(hidden->path().filename().string().starts_with(".zst-"));
}

// The sweep removes every folder of an unpacked folder's name holding only regular files (one a
// result still holds too); what unpacking never leaves there stays whole with a Warn line.
TEST_F(AdapterArchiveTest, TheSweepRemovesOnlyUnpackedFoldersAndNeverFollowsALink) {
  namespace stdfs = std::filesystem;
  // Stays in scope through the sweep, which removes its folder as well; its release at the end of
  // the test then meets a folder that is already gone.
  auto held = unpack(zstd_of(tar_of(kRequired)));
  ASSERT_TRUE(held);
  palisor::testing::TempDir elsewhere;
  std::ofstream(elsewhere / "thesis.odt") << "a thesis";
  // Creates the parent folders too, so one call sets up a whole leftover folder.
  const auto put = [](const stdfs::path& path) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  };
  put(work() / "y.tar-4294967298" / "adapters.safetensors");  // left by a run that ended abruptly
  put(work() / "notes.txt");                                   // no folder of an unpacked name
  put(work() / "x.tar-012" / "adapters.safetensors");          // an id with a leading zero
  put(work() / "x.tar-18446744073709551616" / "adapters.safetensors");  // past 2^64 - 1
  put(work() / "-42" / "adapters.safetensors");                         // no stem
  put(work() / "z-12" / "nested" / "adapters.safetensors");             // a subfolder
  // The name is a proper one and this file is regular, so the link added next is the only reason
  // to keep the folder.
  put(work() / "w-13" / "adapter_config.json");
  stdfs::create_symlink(elsewhere / "thesis.odt", work() / "w-13" / "adapters.safetensors");  // a link inside
  stdfs::create_symlink(elsewhere.path(), work() / "v-14");  // a link in a folder's place
  // Starts after the setup, so the captured lines come from the sweep and what follows it.
  palisor::testing::ScopedCapture capture;

  clear_adapter_work_dir(world.io);

  // Missing from this set are the held folder and y.tar-4294967298, the two with a proper name and
  // nothing but regular files.
  EXPECT_EQ(names_in(work()), (std::set<std::string>{"-42", "notes.txt", "v-14", "w-13", "x.tar-012",
                                                     "x.tar-18446744073709551616", "z-12"}));
  // The regular file is still here as well: one unsuitable entry keeps the whole folder, with no
  // partial deletion.
  EXPECT_EQ(names_in(work() / "w-13"), (std::set<std::string>{"adapter_config.json", "adapters.safetensors"}));
  EXPECT_EQ(names_in(work() / "z-12" / "nested"), std::set<std::string>{"adapters.safetensors"});
  EXPECT_EQ(palisor::testing::read_file_text(elsewhere / "thesis.odt"), "a thesis");
  const auto warnings = capture.sink().messages(logging::Level::Warn, "palisor_lib::model_manager");
  // The fragments tell the reasons apart: a wrong name, a subfolder inside, a link inside, and a
  // link in the folder's place.
  for (const char* left : {"notes.txt is not named", "x.tar-012 is not named", "-42 is not named",
                           "named nested", "a symbolic link named adapters.safetensors", "v-14 is a symbolic link"}) {
    EXPECT_THAT(warnings, ::testing::Contains(::testing::HasSubstr(left))) << left;
  }
  clear_adapter_work_dir(world.io);  // what is left stays, and says so again

  // A link in place of the work folder: unpacking refuses it; the sweep sets it aside untouched.
  stdfs::remove_all(work());
  clear_adapter_work_dir(world.io);  // a missing folder is no failure
  // From here the work path leads to a folder that isn't the program's own, so anything created or
  // deleted through it would show up in elsewhere.
  stdfs::create_symlink(elsewhere.path(), work());
  auto refused = unpack(zstd_of(tar_of(kRequired)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Io);
  EXPECT_TRUE(refused.error().text.starts_with("create adapter work dir: ")) << refused.error().text;
  clear_adapter_work_dir(world.io);
  // is_symlink looks at the path itself without following it, so this shows that the link no
  // longer stands at the work path.
  EXPECT_FALSE(stdfs::is_symlink(work()));
  // Shows that neither the refused unpacking nor the sweep added or removed anything behind the
  // link.
  EXPECT_EQ(names_in(elsewhere.path()), std::set<std::string>{"thesis.odt"});
}

// Releasing a result removes what unpacking wrote; a link or a folder put into its folder since
// leaves the folder whole with a Warn line.
TEST_F(AdapterArchiveTest, AReleasedResultLeavesItsFolderWholeWhenSomethingElseWasPutThere) {
  namespace stdfs = std::filesystem;
  palisor::testing::TempDir elsewhere;
  std::ofstream(elsewhere / "thesis.odt") << "a thesis";
  // std::function lets lambdas of different types share one list. The first holds elsewhere by
  // reference, so that folder has to be declared before the list.
  const std::vector<std::pair<const char*, std::function<void(const stdfs::path&)>>> intruders = {
      {"a link", [&](const stdfs::path& folder) { stdfs::create_symlink(elsewhere / "thesis.odt", folder / "more"); }},
      {"a folder", [](const stdfs::path& folder) { stdfs::create_directory(folder / "more"); }},
  };
  for (const auto& [what, intrude] : intruders) {
    SCOPED_TRACE(what);
    stdfs::path folder;
    // Opened outside the inner block because the warning is logged when the result is released at
    // the block's end.
    palisor::testing::ScopedCapture capture;
    {
      auto unpacked = unpack(zstd_of(tar_of(kRequired)));
      ASSERT_TRUE(unpacked);
      folder = unpacked->path();
      // The extra entry goes in while the result is still held, after unpacking has finished, so
      // only the release can notice it.
      intrude(folder);
    }
    // Both unpacked files remain next to the intruder, so the release must have looked at the
    // whole folder before deleting from it.
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"adapter_config.json", "adapters.safetensors", "more"}));
    EXPECT_THAT(capture.sink().messages(logging::Level::Warn, "palisor_lib::model_manager"),
                ::testing::Contains(::testing::HasSubstr("named more")));
    // The release left the folder, so the test clears it itself. remove_all deletes the link, not
    // the file it points to.
    stdfs::remove_all(folder);
  }
  EXPECT_EQ(palisor::testing::read_file_text(elsewhere / "thesis.odt"), "a thesis");
}

TEST(AdapterArchiveNames, AnUnpackedFolderNameIsAStemADashAndAnId) {
  // The last dash separates stem and id, so a-b-18446744073709551615 has the stem a-b and x--5 the
  // stem x-. The id is plain decimal up to 2^64 - 1, and 0 is allowed.
  for (const char* name : {"x.tar-4294967298", "adapter-0", ".zst-5", "a-b-18446744073709551615", "x--5"}) {
    EXPECT_TRUE(is_unpacked_folder_name(name)) << name;
  }
  // In turn: no dash, no stem, no id, a leading zero, a letter in the id, an id one past the
  // 64-bit range, and a slash, which would make it a path and not a name.
  for (const char* name : {"x.tar", "-5", "x-", "x-05", "x-1a", "x-18446744073709551616", "x/y-5"}) {
    EXPECT_FALSE(is_unpacked_folder_name(name)) << name;
  }
}

}  // namespace
}  // namespace palisor::models

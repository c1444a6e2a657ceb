// The archive is read whole, decoded whole into memory (its size known before the buffer is
// taken) and walked by libarchive in memory; each member is written with one write into the new
// folder, opened once and never through a link.
#include "models/adapter_archive.hpp"

#include "core/app_identity.hpp"
#include "core/logging.hpp"
#include "core/owned_folder.hpp"
#include "core/plain_decimal.hpp"
#include "models/adapter_registry.hpp"
#include "platform/text/utf8.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace palisor::models {
namespace {

constexpr std::string_view kWorkFolder = "adapter-work";
constexpr std::string_view kLogTarget = "palisor_lib::model_manager";
constexpr owned_folder::FolderWords kWorkFolderWords{"the adapter work folder", kLogTarget};
constexpr std::string_view kRequiredMembers[] = {"adapter_config.json", "adapters.safetensors"};
constexpr std::size_t kScratchBytes = 1 << 17;

std::unexpected<AdapterUnpackError> corrupt(std::string_view detail) { return std::unexpected(archive_error(detail)); }
std::unexpected<AdapterUnpackError> io_error(std::string text) {
  return std::unexpected(AdapterUnpackError{AdapterUnpackError::Kind::Io, std::move(text)});
}

std::string too_large_detail() { return fmt::format("content larger than {} bytes", kMaxAdapterArchiveContent); }

struct DStreamFree {
  void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};
struct ArchiveFree {
  void operator()(archive* reader) const { archive_read_free(reader); }
};

// Runs the decoder over the whole input. With `dest` the output goes there (at most `capacity`
// bytes); without it the output is only counted, up to the content limit. Answers the number of
// bytes decoded, or the detail of the fault.
std::expected<std::uint64_t, std::string> decode(std::string_view input, char* dest, std::uint64_t capacity) {
  std::unique_ptr<ZSTD_DStream, DStreamFree> stream(ZSTD_createDStream());
  if (!stream) return std::unexpected(std::string("out of memory"));
  ZSTD_initDStream(stream.get());
  std::vector<char> scratch(kScratchBytes);
  const std::uint64_t limit = dest != nullptr ? capacity : kMaxAdapterArchiveContent;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  std::uint64_t total = 0;
  for (;;) {
    // Output past the destination's end lands in the scratch buffer, which only counts it.
    const bool into_dest = dest != nullptr && total < capacity;
    ZSTD_outBuffer out = into_dest ? ZSTD_outBuffer{dest + total, static_cast<std::size_t>(capacity - total), 0}
                                   : ZSTD_outBuffer{scratch.data(), scratch.size(), 0};
    const std::size_t consumed_before = in.pos;
    const std::size_t left = ZSTD_decompressStream(stream.get(), &out, &in);
    if (ZSTD_isError(left)) return std::unexpected(std::string(ZSTD_getErrorName(left)));
    total += out.pos;
    if (total > limit) return std::unexpected(dest != nullptr ? "content does not match its declared size" : too_large_detail());
    if (left == 0 && in.pos == in.size) return total;
    if (out.pos == 0 && in.pos == consumed_before) return std::unexpected(std::string("incomplete Zstandard frame"));
  }
}

// The archive's content, decoded. The size comes from the frame headers or, when they do not
// all declare it, from a first pass that only counts; the buffer is then taken once.
struct Content {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
};

// The sum of the content sizes the frames declare; none when a frame declares none or the
// input is not a sequence of whole frames (the decoder then names the fault).
std::optional<std::uint64_t> declared_content_size(std::string_view input) {
  std::uint64_t total = 0;
  while (!input.empty()) {
    const unsigned long long size = ZSTD_getFrameContentSize(input.data(), input.size());
    const std::size_t frame = ZSTD_findFrameCompressedSize(input.data(), input.size());
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || ZSTD_isError(frame)) return std::nullopt;
    total += size;
    if (total > kMaxAdapterArchiveContent) return total;
    input.remove_prefix(frame);
  }
  return total;
}

std::expected<Content, AdapterUnpackError> decompress(std::string_view input) {
  std::uint64_t size = 0;
  if (const auto declared = input.empty() ? std::nullopt : declared_content_size(input)) {
    if (*declared > kMaxAdapterArchiveContent) return corrupt(too_large_detail());
    size = *declared;
  } else {
    auto counted = decode(input, nullptr, 0);
    if (!counted) return corrupt(counted.error());
    size = *counted;
  }
  Content content{std::make_unique_for_overwrite<char[]>(size == 0 ? 1 : size), static_cast<std::size_t>(size)};
  auto decoded = decode(input, content.bytes.get(), size);
  if (!decoded) return corrupt(decoded.error());
  if (*decoded != size) return corrupt("content does not match its declared size");
  return content;
}

// The name of a type the archive may not hold.
std::string_view entry_type_name(archive_entry* entry) {
  if (archive_entry_hardlink(entry) != nullptr) return "Link";
  switch (archive_entry_filetype(entry)) {
    case AE_IFLNK: return "Symlink";
    case AE_IFCHR: return "Char";
    case AE_IFBLK: return "Block";
    case AE_IFDIR: return "Directory";
    case AE_IFIFO: return "Fifo";
    case AE_IFREG: return {};
    default: return "Other";
  }
}

std::string reader_error(archive* reader) {
  const char* text = archive_error_string(reader);
  return text != nullptr ? std::string(text) : std::string("tar reader failed");
}

// Creates the member file (it must not exist) in the open folder and writes all its bytes.
std::expected<void, AdapterUnpackError> write_new_file(fs::FsOps& files, fs::File& folder, std::string_view name,
                                                       std::string_view bytes) {
  auto file = files.open_at(folder, name, fs::OpenOptions{.write = true, .create = true, .exclusive = true, .mode = 0600});
  if (!file) return io_error("open temp file: " + os_error_text(file.error()));
  if (auto written = files.write_all(*file, bytes); !written) return io_error("write temp file: " + os_error_text(written.error()));
  if (auto closed = files.close(*file); !closed) return io_error("write temp file: " + os_error_text(closed.error()));
  return {};
}

// The UTF-8 character set for this thread while it lives: libarchive converts names from the
// archive's UTF-8 into the thread's locale, so names are read the same whatever locale the
// process runs under.
class Utf8ThreadLocale {
 public:
  Utf8ThreadLocale() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
    if (utf8_ != static_cast<locale_t>(nullptr)) previous_ = ::uselocale(utf8_);
  }
  ~Utf8ThreadLocale() {
    if (utf8_ == static_cast<locale_t>(nullptr)) return;
    ::uselocale(previous_);
    ::freelocale(utf8_);
  }
  Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
  Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;

 private:
  locale_t utf8_;
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

// Reads every entry of the tar content into the open folder, then checks the required members.
std::expected<void, AdapterUnpackError> unpack_entries(const Content& content, fs::FsOps& files, fs::File& folder) {
  const Utf8ThreadLocale utf8_names;
  std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
  if (!reader) return io_error("tar reader: out of memory");
  archive_read_support_format_tar(reader.get());
  // Header names are taken as UTF-8 whatever the process locale is.
  archive_read_set_format_option(reader.get(), "tar", "hdrcharset", "UTF-8");
  if (archive_read_open_memory(reader.get(), content.bytes.get(), content.size) != ARCHIVE_OK) {
    return corrupt(reader_error(reader.get()));
  }
  std::string data;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return corrupt(reader_error(reader.get()));
    if (const std::string_view type = entry_type_name(entry); !type.empty()) {
      return corrupt(fmt::format("unexpected entry type {}", type));
    }
    const char* path = archive_entry_pathname_utf8(entry);
    if (path == nullptr || !utf8::is_valid(path)) return corrupt("entry path is not valid UTF-8");
    const std::string_view name(path);
    if (!is_plain_name(name)) return corrupt(fmt::format("unexpected entry path {}", name));
    // A member is never larger than the content it came from (a sparse entry could claim more).
    const la_int64_t declared = archive_entry_size(entry);
    if (declared < 0 || static_cast<std::uint64_t>(declared) > content.size) {
      return corrupt(fmt::format("entry {} is larger than the archive", name));
    }
    data.resize(static_cast<std::size_t>(declared));
    std::size_t filled = 0;
    while (filled < data.size()) {
      const la_ssize_t got = archive_read_data(reader.get(), data.data() + filled, data.size() - filled);
      if (got < 0) return corrupt(reader_error(reader.get()));
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    if (filled != data.size()) return corrupt(fmt::format("entry {} is cut short", name));
    if (auto written = write_new_file(files, folder, name, data); !written) return written;
  }
  for (std::string_view required : kRequiredMembers) {
    auto meta = files.metadata_at(folder, required);
    if (!meta || meta->type != fs::FileType::Regular) return corrupt(fmt::format("missing {}", required));
  }
  return {};
}

std::atomic<std::uint64_t> g_unpack_counter{0};

// "{stem}-{id}": the archive's file stem (or "adapter"), then (process id × 2^32) + n.
std::string unpacked_folder_name(const std::filesystem::path& archive) {
  std::string stem = archive.filename().empty() ? std::string() : archive.stem().string();
  if (stem.empty() || !utf8::is_valid(stem)) stem = "adapter";
  const std::uint64_t id = (static_cast<std::uint64_t>(::getpid()) << 32) + g_unpack_counter.fetch_add(1);
  return fmt::format("{}-{}", stem, id);
}

}  // namespace

UnpackedAdapter::UnpackedAdapter(UnpackedAdapter&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), files_(other.files_) {}

UnpackedAdapter& UnpackedAdapter::operator=(UnpackedAdapter&& other) noexcept {
  if (this != &other) {
    remove();
    folder_ = std::exchange(other.folder_, {});
    files_ = other.files_;
  }
  return *this;
}

UnpackedAdapter::~UnpackedAdapter() { remove(); }

void UnpackedAdapter::remove() {
  if (folder_.empty()) return;
  // The members are plain names, written as regular files straight into the folder.
  if (auto work = files_->open_folder(folder_.parent_path())) {
    (void)owned_folder::remove_own_folder_at(*files_, *work, folder_.filename().string(), is_plain_name, folder_,
                                             kLogTarget);
  }
  folder_.clear();
}

bool is_unpacked_folder_name(std::string_view name) {
  const std::size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || !is_plain_name(name)) return false;
  return plain_decimal<std::uint64_t>(name.substr(dash + 1)).has_value();
}

AdapterUnpackError archive_error(std::string_view detail) {
  return AdapterUnpackError{AdapterUnpackError::Kind::Corrupt, fmt::format("adapter archive: {}", detail)};
}

std::expected<std::filesystem::path, std::string> adapter_work_dir(const IoPorts& io) {
  auto data = app_identity::app_data_dir(io.env);
  if (!data) return std::unexpected(std::move(data.error()));
  return *data / std::string(kWorkFolder);
}

std::expected<UnpackedAdapter, AdapterUnpackError> unpack_adapter_archive(const std::filesystem::path& archive,
                                                                          const IoPorts& io) {
  Content content;
  {
    auto compressed = io.fs.read_file(archive);
    if (!compressed) return io_error("read adapter archive: " + os_error_text(compressed.error()));
    auto decoded = decompress(*compressed);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    content = std::move(*decoded);
  }

  auto work = adapter_work_dir(io);
  if (!work) return io_error("create adapter work dir: " + work.error());
  if (auto made = io.fs.create_folders(*work, 0700); !made) {
    return io_error("create adapter work dir: " + os_error_text(made.error()));
  }
  auto work_folder = io.fs.open_folder(*work);
  if (!work_folder) return io_error("create adapter work dir: " + os_error_text(work_folder.error()));

  const std::string name = unpacked_folder_name(archive);
  if (auto made = io.fs.create_folder_at(*work_folder, name, 0700); !made) {
    return io_error("create temp adapter dir: " + os_error_text(made.error()));
  }
  // From here on the new folder belongs to the result: any failure below removes it.
  UnpackedAdapter unpacked(*work / name, io.fs);
  auto folder = io.fs.open_at(*work_folder, name, fs::OpenOptions{.read = true, .write = false, .create = false, .folder = true});
  if (!folder) return io_error("create temp adapter dir: " + os_error_text(folder.error()));
  if (auto entries = unpack_entries(content, io.fs, *folder); !entries) return std::unexpected(std::move(entries.error()));
  return unpacked;
}

void clear_adapter_work_dir(const IoPorts& io) {
  auto work_path = adapter_work_dir(io);
  if (!work_path) return;
  auto work = owned_folder::open_owned_folder(io.fs, *work_path, false, kWorkFolderWords);
  if (!work) return;
  auto names = io.fs.list_open_folder(*work);
  if (!names) return;
  for (const std::string& name : *names) {
    const std::filesystem::path path = *work_path / name;
    if (!is_unpacked_folder_name(name)) {
      logging::warn(kLogTarget, "{} is not named as an unpacked adapter: it is left where it is", path.string());
      continue;
    }
    (void)owned_folder::remove_own_folder_at(io.fs, *work, name, is_plain_name, path, kLogTarget);
  }
}

}  // namespace palisor::models

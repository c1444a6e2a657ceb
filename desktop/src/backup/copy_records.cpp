/*
 * Keeps a small JSON record for each temporary copy, so that a copy left behind can be recognised
 * later by folder and name. One random token ties the record's file name to the copy's name, and
 * parse_copy_record refuses a record where the two differ. CopyRecord::write makes the record
 * under an unplaced name, locks it, fills it and then renames it to its placed name. The
 * CopyRecord object owns the locked file from then on, and its destructor removes the record.
 */
#include "backup/copy_records.hpp"

#include "core/app_identity.hpp"
#include "core/json.hpp"
#include "core/owned_folder.hpp"
#include "core/value_read.hpp"
#include "platform/lock/file_lock.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace palisor::backup {
namespace {

constexpr std::string_view kCopyRecordsLogTarget = "palisor_lib::backup";
constexpr std::string_view kNoCopyOfItsOwn = "it names no temporary copy of its own";

// Each random byte gives two lowercase hex digits, so 0x0a becomes "0a", and the token has the
// length and alphabet is_copy_token asks for.
fs::FsResult<std::string> random_copy_token() {
  unsigned char random[kCopyTokenDigits / 2];
  if (RAND_bytes(random, sizeof random) != 1) {
    return std::unexpected(fs::FsError{std::make_error_code(std::errc::io_error), "random number generator failed"});
  }
  std::string token;
  for (unsigned char byte : random) token += fmt::format("{:02x}", byte);
  return token;
}

std::string copy_record_text(const std::filesystem::path& folder, std::string_view name) {
  return write_json(Json{{"folder", folder.string()}, {"name", std::string(name)}});
}

// Replaces the open record's content and flushes it.
fs::FsResult<void> put_copy_record(fs::FsOps& fs, fs::File& file, const std::string& text) {
  // Cut to nothing first, or a shorter new text would leave the tail of the old one behind it and
  // the JSON would not parse.
  if (auto cut = fs.set_length(file, 0); !cut) return cut;
  std::string_view rest = text;
  std::uint64_t offset = 0;
  while (!rest.empty()) {
    auto written = fs.write_at(file, offset, rest);
    if (!written) return std::unexpected(std::move(written.error()));
    // A write that takes no bytes would repeat this loop for ever, so it counts as an input/output
    // error.
    if (*written == 0) return std::unexpected(fs::FsError::from_errno(EIO));
    // A write may take part of the text: if 60 of 100 bytes went, the next one starts at offset 60
    // with the remaining 40.
    offset += *written;
    rest.remove_prefix(*written);
  }
  return fs.sync_file(file);
}

bool is_copy_token(std::string_view text) {
  if (text.size() != kCopyTokenDigits) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Decimal digits without a leading zero.
bool is_plain_decimal(std::string_view text) {
  // Twenty digits are enough for the largest unsigned 64-bit number, 18446744073709551615. A lone
  // "0" passes, while "07" does not, so each number has one spelling.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text.front() == '0')) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The token of a temporary copy's name "<target>.<pid>.<counter>.<token>.tmp" (a non-empty
// target, decimal process id and counter); nothing for any other name.
std::optional<std::string_view> copy_temp_name_token(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - kSuffix.size());
  // From the end: the token, the counter and the process id, each after a dot.
  std::string_view parts[3];
  // Split from the end because the target may hold dots itself: "notes.db.4321.7.<token>.tmp"
  // gives the token, then "7", then "4321", and leaves "notes.db" as the target.
  for (std::string_view& part : parts) {
    const std::size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    part = rest.substr(dot + 1);
    rest = rest.substr(0, dot);
  }
  // Process id 0 is refused, while a counter of 0 is accepted.
  if (rest.empty() || !is_copy_token(parts[0]) || !is_plain_decimal(parts[1]) || !is_plain_decimal(parts[2]) ||
      parts[2] == "0") {
    return std::nullopt;
  }
  // A view into the caller's name, valid as long as that text is.
  return parts[0];
}

// A record's path text as a command would take it: a text without U+0000.
std::expected<std::string, std::string> recorded_path_text(const Json& value, std::string_view what) {
  auto text = value_read::path_text(value);
  if (!text) return std::unexpected(fmt::format("{} cannot be a path: {}", what, text.error()));
  return text;
}

}  // namespace

fs::FsResult<fs::File> open_copy_records_folder(fs::FsOps& fs, const std::filesystem::path& records_folder,
                                                bool create_missing) {
  return owned_folder::open_owned_folder(fs, records_folder, create_missing,
                                         {"a folder of records of copies", kCopyRecordsLogTarget});
}

std::optional<CopyRecordName> parse_copy_record_name(std::string_view name) {
  // Tries both suffixes and says through placed which one matched. The token returned is a view
  // into name, so name must outlive the result.
  for (const auto& [suffix, placed] : {std::pair{kCopyRecordSuffix, true}, std::pair{kUnplacedCopyRecordSuffix, false}}) {
    if (!name.ends_with(suffix)) continue;
    const std::string_view token = name.substr(0, name.size() - suffix.size());
    if (is_copy_token(token)) return CopyRecordName{token, placed};
  }
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> copy_records_folder(const IoPorts& io) {
  auto data_dir = app_identity::app_data_dir(io.env);
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  return *data_dir / kCopyRecordsFolderName;
}

// Accepts a record only if its folder is absolute and has no ".." part, and its name is a single
// component in the form of a temporary copy's name that carries the given token. A record altered
// or damaged in one of these points yields an error text instead of a place.
std::expected<RecordedCopyPlace, std::string> parse_copy_record(std::string_view text, std::string_view token) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string(kNoCopyOfItsOwn));
  const auto folder = parsed->find("folder");
  const auto name = parsed->find("name");
  if (folder == parsed->end() || name == parsed->end() || !folder->is_string() || !name->is_string()) {
    return std::unexpected(std::string(kNoCopyOfItsOwn));
  }
  // What no command would take as a path is no name of a copy of ours: U+0000 would end the name
  // early at every system call, so "report.odt\u0000.<pid>.<n>.<token>.tmp" would reach report.odt.
  auto folder_text = recorded_path_text(*folder, "the folder it names");
  if (!folder_text) return std::unexpected(std::move(folder_text.error()));
  auto name_text = recorded_path_text(*name, "the name it gives");
  if (!name_text) return std::unexpected(std::move(name_text.error()));
  RecordedCopyPlace place{std::move(*folder_text), std::move(*name_text)};
  for (const auto& part : place.folder) {
    if (part == "..") return std::unexpected(std::string("the folder it names has a \"..\" component"));
  }
  if (place.name.find('/') != std::string::npos) return std::unexpected(std::string("the name it gives holds a \"/\""));
  if (!place.folder.is_absolute()) return std::unexpected(std::string(kNoCopyOfItsOwn));
  const auto name_token = copy_temp_name_token(place.name);
  // The token inside the name must equal the caller's, so a record cannot point at the copy of
  // another record.
  if (!name_token || *name_token != token || !is_copy_token(token)) return std::unexpected(std::string(kNoCopyOfItsOwn));
  return place;
}

// The order of steps carries the guarantee: the record gets its placed name only after it is
// locked, written and flushed. A reader that finds the placed name therefore finds whole content,
// and a stop halfway leaves the unplaced name behind.
fs::FsResult<CopyRecord> CopyRecord::write(fs::FsOps& fs, const std::filesystem::path& records_folder,
                                           const std::filesystem::path& folder, std::string_view target) {
  // The record is JSON text: a folder whose name is not UTF-8 cannot be written into it.
  if (!utf8::is_valid(folder.string()) || !utf8::is_valid(target)) return std::unexpected(fs::FsError::from_errno(EILSEQ));
  auto records = open_copy_records_folder(fs, records_folder, true);
  if (!records) return std::unexpected(std::move(records.error()));
  auto token = random_copy_token();
  if (!token) return std::unexpected(std::move(token.error()));
  const std::string unplaced = *token + std::string(kUnplacedCopyRecordSuffix);
  const std::string placed = *token + std::string(kCopyRecordSuffix);
  // Made exclusively: no other record of this folder holds the token.
  auto file = fs.open_at(*records, unplaced,
                         fs::OpenOptions{.read = true, .write = true, .create = true, .exclusive = true, .mode = 0600});
  if (!file) return std::unexpected(std::move(file.error()));
  // Locked before the record has its final name, so a sweep never finds it unlocked while it lives.
  CopyRecord record(fs, std::move(*records), std::move(*file), unplaced, records_folder / unplaced, folder,
                    std::string(target), std::move(*token));
  auto locked = lock::real_lock_ops().try_lock_exclusive(record.file_);
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (!*locked) return std::unexpected(fs::FsError::from_errno(EWOULDBLOCK));
  if (auto put = record.put_name(); !put) return std::unexpected(std::move(put.error()));
  if (auto renamed = fs.rename_at(record.records_, unplaced, placed); !renamed) {
    return std::unexpected(std::move(renamed.error()));
  }
  // Changed only after the rename succeeded. After a failed rename, entry_ still holds the
  // unplaced name, which is the one the destructor has to remove.
  record.entry_ = placed;
  record.path_ = records_folder / placed;
  // Flushes the folder too, since the rename is an entry of the folder and flushing the file alone
  // does not make it lasting.
  if (auto synced = fs.sync_file(record.records_); !synced) return std::unexpected(std::move(synced.error()));
  return record;
}

CopyRecord::CopyRecord(CopyRecord&& other) noexcept
    : fs_(other.fs_), records_(std::move(other.records_)), file_(std::move(other.file_)),
      entry_(std::move(other.entry_)), path_(std::move(other.path_)), folder_(std::move(other.folder_)),
      target_(std::move(other.target_)), token_(std::move(other.token_)), name_(std::move(other.name_)) {
  // An empty path_ marks an object that owns no record. A moved-from path has no promised value,
  // so it is cleared here; otherwise the destructor of the old object could act on a record that
  // now belongs to the new one.
  other.path_.clear();
}

CopyRecord::~CopyRecord() {
  if (path_.empty()) return;
  (void)fs_->remove_at(records_, entry_);  // before the lock goes; a record left by a failed removal is swept later
  (void)fs_->close(file_);
}

fs::FsResult<void> CopyRecord::put_name() {
  // Each call takes a new counter value but keeps the token, so the name changes while still
  // matching the record: "notes.db.4321.7.<token>.tmp" may become "notes.db.4321.8.<token>.tmp".
  // The order of the parts must stay the one copy_temp_name_token reads.
  name_ = fmt::format("{}.{}.{}.{}.tmp", target_, process_id_text(), next_process_counter(), token_);
  return put_copy_record(*fs_, file_, copy_record_text(folder_, name_));
}

// Changes the name in the record and in name_; no file of the copy itself is renamed here.
fs::FsResult<void> CopyRecord::rename_copy() { return put_name(); }

}  // namespace palisor::backup

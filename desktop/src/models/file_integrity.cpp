/*
 * Hashes files piece by piece and uses the digest to decide whether a partial download may take
 * its final name or an installed base model fits an adapter. The two finalize functions follow the
 * same order, by path or through an open folder: hash, compare, rename, then flush the folder.
 * They share one hashing loop and one mismatch report. Failures come back as text, and a cancel is
 * told apart only by its wording: plan_model_download searches the error for "cancelled", so that
 * word in kDownloadCancelled matters.
 */
#include "models/file_integrity.hpp"

#include "core/sha256.hpp"
#include "core/logging.hpp"
#include "core/owned_folder.hpp"
#include "models/download_wait.hpp"
#include "models/models_folder.hpp"

#include <fmt/format.h>

#include <vector>

namespace palisor::models {
namespace {

constexpr std::size_t kReadPiece = 1 << 20;
constexpr std::string_view kLogTarget = "palisor_lib::model_manager";

// Write and create are switched off explicitly, so hashing a missing file fails instead of leaving
// an empty one behind.
fs::OpenOptions read_only() {
  fs::OpenOptions options;
  options.read = true;
  options.write = false;
  options.create = false;
  options.follow_links = false;
  return options;
}

// Takes the result of the open rather than a path, so opening by path and opening inside a folder
// share this loop and its error text.
std::expected<std::string, std::string> opened_file_sha256(fs::FsResult<fs::File> file, fs::FsOps& files,
                                                           const CancelQuestion& cancelled) {
  if (!file) return std::unexpected("Failed to open file for integrity check: " + os_error_text(file.error()));
  Sha256 digest;
  std::vector<char> buffer(kReadPiece);
  std::uint64_t offset = 0;
  while (true) {
    // Asked before every piece, so a cancel waits for one read of 1 MiB at most.
    if (cancelled && cancelled()) return std::unexpected(std::string(kDownloadCancelled));
    // Reads go by offset and may come back short. With full reads a file of 2.5 MiB takes pieces
    // of 1, 1 and 0.5 MiB, then a read of zero bytes ends the loop. An empty file ends at the
    // first read and gets the digest of no bytes.
    auto got = files.read_at(*file, offset, buffer);
    if (!got) return std::unexpected("Failed to read file during integrity check: " + os_error_text(got.error()));
    if (*got == 0) break;
    // Only the bytes just read are hashed; after a short read the rest of the buffer still holds
    // the previous piece.
    digest.update(std::string_view(buffer.data(), *got));
    offset += *got;
  }
  return digest.finish();
}

// Always returns an error. The log line carries the full path, the returned text only the file
// name.
std::expected<void, std::string> integrity_mismatch(const std::filesystem::path& final_path, const std::string& expected,
                                                    const std::string& actual) {
  logging::warn(kLogTarget, "[model download] integrity check failed for {}: expected {}, got {}",
                final_path.string(), expected, actual);
  return std::unexpected(fmt::format("Integrity check failed for {}: expected SHA-256 {}, got {}",
                                     final_path.filename().string(), expected, actual));
}

}  // namespace

std::expected<std::string, std::string> verify_file_sha256(const std::filesystem::path& path, fs::FsOps& files,
                                                           const CancelQuestion& cancelled) {
  return opened_file_sha256(files.open(path, read_only()), files, cancelled);
}

std::expected<void, std::string> finalize_download(const std::filesystem::path& temp_path,
                                                   const std::filesystem::path& final_path,
                                                   const std::optional<std::string>& expected_sha256,
                                                   fs::FsOps& files, const CancelQuestion& cancelled) {
  // Without a digest the content is not read and the rename follows directly. plan_model_download
  // turns away a model that has no pinned hash before it gets here.
  if (expected_sha256) {
    auto actual = verify_file_sha256(temp_path, files, cancelled);
    // A read error or a cancel returns before the removal below, so the partial file stays.
    // plan_model_download relies on this: it drops the checkpoint of a failed check only when the
    // partial file is gone.
    if (!actual) return std::unexpected(std::move(actual.error()));
    // The computed digest is lower-case hex and the comparison is by text, so the expected digest
    // must be lower-case too.
    if (*actual != *expected_sha256) {
      // The partial file just read, through its folder and only while it is a regular file.
      (void)owned_folder::remove_own_file(files, temp_path, kLogTarget);
      return integrity_mismatch(final_path, *expected_sha256, *actual);
    }
  }
  // Past this rename an error no longer means that final_path is untouched: if the flush fails,
  // the checked file already has its final name and temp_path is gone.
  if (auto renamed = files.rename(temp_path, final_path); !renamed)
    return std::unexpected("Failed to finalize download: " + os_error_text(renamed.error()));
  // The new name must survive a power loss before anyone relies on it.
  if (auto synced = files.sync_folder(final_path.parent_path()); !synced)
    return std::unexpected("Failed to finalize download: " + os_error_text(synced.error()));
  return {};
}

std::expected<void, std::string> finalize_download_at(fs::File& folder, std::string_view temp_name,
                                                      std::string_view final_name,
                                                      const std::optional<std::string>& expected_sha256,
                                                      fs::FsOps& files, const CancelQuestion& cancelled) {
  if (expected_sha256) {
    auto actual = opened_file_sha256(files.open_at(folder, temp_name, read_only()), files, cancelled);
    if (!actual) return std::unexpected(std::move(actual.error()));
    if (*actual != *expected_sha256) {
      (void)files.remove_at(folder, temp_name);
      // The folder's path only serves the messages here; the file work goes through the open
      // handle.
      return integrity_mismatch(folder.path() / std::string(final_name), *expected_sha256, *actual);
    }
  }
  if (auto renamed = files.rename_at(folder, temp_name, final_name); !renamed)
    return std::unexpected("Failed to finalize download: " + os_error_text(renamed.error()));
  // The open folder is itself the file being flushed, which makes the new name durable.
  if (auto synced = files.sync_file(folder); !synced)
    return std::unexpected("Failed to finalize download: " + os_error_text(synced.error()));
  return {};
}

std::expected<void, std::string> verify_base_model_identity(const ModelEntry& base, const BaseIdentity& identity,
                                                            const IoPorts& io, const CancelQuestion& cancelled) {
  auto folder = ensure_models_dir(io);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Only a GGUF digest can be compared with a file. The folder is ensured before this test, so a
  // folder failure is reported for the other kinds as well.
  if (identity.kind != BaseIdentity::Kind::GgufSha256) return {};
  if (!base.gguf_file) return std::unexpected(fmt::format("llama.cpp base {} has no gguf_file configured", base.name));
  // The whole base file is read on each call and no result is kept, so the cancel question matters
  // for a large model.
  auto digest = verify_file_sha256(*folder / *base.gguf_file, io.fs, cancelled);
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (*digest == identity.value) return {};
  // A mismatch is only reported; the base file stays on disk.
  return std::unexpected(fmt::format(
      "Base model {} on disk does not match the artifact this adapter was built against (hash mismatch). Re-download "
      "{} and retry.",
      base.name, base.display_name));
}

}  // namespace palisor::models

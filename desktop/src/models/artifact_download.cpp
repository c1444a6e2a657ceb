/*
 * Fetches one URL into a temporary file and moves it to its final name. The response is judged
 * before any file is created, so failures up to then simply return; later ones leave through
 * `fail`, which cleans up. The loop takes one body piece at a time: check, write, count, perhaps
 * publish. Then come the flush to disk, the close and the final check with the rename. The cancel
 * cell is consulted throughout, while the other two cells carry progress to whoever reads them.
 */
#include "models/artifact_download.hpp"

#include "http_client/proxy_failure.hpp"
#include "models/download_ticker.hpp"
#include "models/download_wait.hpp"
#include "models/file_integrity.hpp"

#include <fmt/format.h>

namespace palisor::models {
namespace {

// Bounds the wait for the response and then each wait for a piece, not the whole download: a long
// transfer may run for hours as long as data keeps coming.
constexpr auto kLimit = std::chrono::seconds(30);

}  // namespace

std::expected<void, std::string> download_with_progress(const http_client::HttpClient& client,
                                                        const ArtifactDownload& download, const AppHandle& app,
                                                        ArtifactCells cells, const IoPorts& io) {
  auto transfer = client.get(download.url);
  auto outcome = await_with_deadline(*transfer, kLimit, cells.cancel, io.clock);
  if (std::holds_alternative<WaitCancelled>(outcome)) return std::unexpected(std::string(kDownloadCancelled));
  if (std::holds_alternative<WaitTimedOut>(outcome)) return std::unexpected("Download request got no response");
  if (auto* error = std::get_if<http_client::HttpError>(&outcome)) {
    // A failure that comes from a proxy gets its own text in place of the general one.
    if (auto failure = http_client::proxy_failure_of(*error)) return std::unexpected(http_client::proxy_error_text(*failure));
    return std::unexpected("Download request failed: " + error->text());
  }
  // Without this check the body of an error page would be written as if it were the artefact.
  if (transfer->status() < 200 || transfer->status() > 299)
    return std::unexpected(fmt::format("Download failed: HTTP {}", transfer->status()));
  const auto length = transfer->content_length();
  // Used only for progress. A missing or zero length falls back to the pinned size; the limit on
  // the body below uses the pinned size alone.
  const std::uint64_t total = length && *length != 0 ? *length : download.expected_bytes;

  fs::OpenOptions options;
  // What an earlier run left under this name is cut to nothing; a download starts from its first
  // byte and does not resume.
  options.truncate = true;
  auto file = io.fs.open_at(download.folder, download.temp_name, options);
  if (!file) return std::unexpected("Failed to create temp file: " + os_error_text(file.error()));
  const auto start = io.clock.now_steady();
  auto last_publication = start;
  std::uint64_t downloaded = 0;
  // Speed is the average since the file was opened, in MiB per second: 10485760 bytes after 4
  // seconds give 2.5. Zero elapsed time and an unknown total each give 0 instead of a division by
  // zero.
  auto publish = [&](std::uint64_t of_total) {
    const double seconds = std::chrono::duration<double>(io.clock.now_steady() - start).count();
    const double speed = seconds > 0 ? static_cast<double>(downloaded) / 1048576.0 / seconds : 0.0;
    cells.downloaded.store(downloaded);
    cells.speed.store(static_cast<float>(speed));
    const double percent = of_total == 0 ? 0.0 : static_cast<double>(downloaded) / static_cast<double>(of_total) * 100.0;
    emit_download_progress(app, DownloadProgress{download.name, downloaded, of_total, percent, speed, false});
  };
  // Every failure from here on takes the temporary file with it.
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    // The final step can fail after the file was closed, hence the test. Closing comes before
    // removal because some systems refuse to remove an open file.
    if (file->is_open()) (void)io.fs.close(*file);
    (void)io.fs.remove_at(download.folder, download.temp_name);
    return std::unexpected(std::move(text));
  };
  http_client::StallWatch watch(download.stall, start);
  while (true) {
    auto wait = await_body_item(*transfer, kLimit, cells.cancel, io.clock, &watch);
    // The flag is read again so that a cancel arriving together with a piece stops the download
    // before that piece is written.
    if (wait.end == BodyWait::End::Cancelled || is_cancel_requested(cells.cancel))
      return fail(std::string(kDownloadCancelled));
    if (wait.end == BodyWait::End::TimedOut) return fail("Download stalled: no data for " + short_duration(kLimit));
    if (wait.end == BodyWait::End::Stalled)
      return fail("Download stalled: the server stopped sending (" + http_client::stall_reading(download.stall) + ")");
    const auto* item = &wait.item;
    using Kind = http_client::Transfer::BodyItem::Kind;
    if (item->kind == Kind::Failed) return fail("Download stream error: " + item->error.text());
    if (item->kind == Kind::End) break;
    // Checked before writing, so the file does not grow past its pinned size. With 1000 expected
    // and 900 written, a piece of 100 passes and one of 101 fails. An expected size of 0 turns the
    // limit off.
    if (download.expected_bytes != 0 && downloaded + item->data.size() > download.expected_bytes)
      return fail(fmt::format("Download stream error: the body is longer than the expected {} bytes",
                              download.expected_bytes));
    if (auto written = io.fs.write_all(*file, item->data); !written)
      return fail("Failed to write chunk: " + os_error_text(written.error()));
    downloaded += item->data.size();
    // Pieces that arrive sooner only move the local count; the cells and the page see it at the
    // next publication.
    if (io.clock.now_steady() - last_publication >= std::chrono::milliseconds(500)) {
      publish(total);
      last_publication = io.clock.now_steady();
    }
  }
  // Flushed before the rename, so that the final name does not come to stand for bytes the disk
  // has yet to receive.
  if (auto synced = io.fs.sync_file(*file); !synced) return fail("Failed to flush file: " + os_error_text(synced.error()));
  (void)io.fs.close(*file);
  if (auto finished =
          finalize_download_at(download.folder, download.temp_name, download.final_name, download.expected_sha256, io.fs,
                               [&cells] { return is_cancel_requested(cells.cancel); });
      !finished)
    return fail(std::move(finished.error()));
  const double seconds = std::chrono::duration<double>(io.clock.now_steady() - start).count();
  const double speed = seconds > 0 ? static_cast<double>(downloaded) / 1048576.0 / seconds : 0.0;
  // The closing event reports 100 percent outright and gives the pinned size as total, whatever
  // length the server announced.
  emit_download_progress(app, DownloadProgress{download.name, downloaded, download.expected_bytes, 100.0, speed, false});
  return {};
}

}  // namespace palisor::models

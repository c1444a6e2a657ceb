/*
 * Downloads the files of one model into its staging folder and publishes them once all are
 * verified. For each file a source is chosen by a probe, then streamed to disk while its length
 * and SHA-256 are taken; the first failure ends the model, so nothing unverified reaches the
 * models folder. Waits are cut into short slices, between which the cancel flag and the stall
 * floor are tested. Progress is counted over the whole run, from the bytes of the models and files
 * already done.
 */
#include "voice/voice_model_transfer.hpp"

#include "core/sha256.hpp"
#include "core/logging.hpp"
#include "http_client/proxy_failure.hpp"
#include "models/chunk_transfer.hpp"
#include "models/download_state.hpp"
#include "models/file_integrity.hpp"
#include "voice/parakeet_integrity.hpp"

#include <fmt/format.h>

namespace palisor::voice {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "palisor_lib::audio_sidecar";
constexpr auto kProbeLimit = 30s;
// The longest single wait for headers or a chunk, and so about how long a cancel goes unnoticed
// while the server is silent.
constexpr auto kSlice = 250ms;

using Result = std::expected<void, std::string>;

bool cancelled(const VoiceTransfer& job) { return models::is_cancel_requested(job.cancel); }

// The probe reports its errors as text, so the two proxy failures are recognised by comparison
// with the messages proxy_error_text makes.
bool is_proxy_text(std::string_view text) {
  return text == http_client::proxy_error_text(http_client::ProxyFailure::Blocked) ||
         text == http_client::proxy_error_text(http_client::ProxyFailure::AuthRequired);
}

// The client's text for an error status.
std::string status_error(int status, const std::string& url) {
  return fmt::format("HTTP status {} error ({}) for url ({})", status < 500 ? "client" : "server",
                     http_client::status_text(status), url);
}

// The failure of a transfer that fell under the stall floor, logged with the floor.
std::string stall_failure(const VoiceTransfer& job, const VoiceModelArtifact& file) {
  logging::warn(kTarget, "{}: the server stopped sending ({})", file.filename, http_client::stall_reading(job.stall));
  return std::string(kStoppedSending);
}

// Streams the chosen source into the staged file, hashing and reporting each chunk, then checks
// length and digest. The staged file is removed on any failure once it was created.
Result transfer_file(const VoiceTransfer& job, const VoiceModelArtifact& file, const std::string& source,
                     const std::filesystem::path& staged, std::uint64_t base, clock::SteadyTime start) {
  // The headers count against the stall floor like a silent body: a server that never finishes
  // them fails the floor, and a cancel ends the wait at the next slice.
  http_client::StallWatch watch(job.stall, job.io.clock.now_steady());
  auto transfer = job.client.get(source);
  std::optional<std::expected<void, http_client::HttpError>> headers;
  // An empty optional means the headers are still awaited; the loop leaves it filled with either
  // success or the error.
  while (!(headers = transfer->wait_headers(kSlice))) {
    if (cancelled(job)) return std::unexpected("cancelled");
    if (watch.stalled(job.io.clock.now_steady())) return std::unexpected(stall_failure(job, file));
  }
  if (!*headers) {
    if (auto proxy = http_client::proxy_failure_of(headers->error(), job.proxies))
      return std::unexpected(http_client::proxy_error_text(*proxy));
    return std::unexpected(fmt::format("download failed for {}: {}", file.filename, headers->error().text()));
  }
  if (transfer->status() >= 400 && transfer->status() <= 599)
    return std::unexpected(
        fmt::format("download failed for {}: {}", file.filename, status_error(transfer->status(), transfer->url())));
  // A response without a length is let through, as the byte count below settles the size.
  if (auto length = transfer->content_length(); length && *length != file.size_bytes)
    return std::unexpected(fmt::format("content length mismatch for {}: expected {}, got {}", file.filename,
                                       file.size_bytes, *length));
  if (auto made = job.io.fs.create_folders(staged.parent_path(), 0700); !made)
    return std::unexpected("create staging directory: " + os_error_text(made.error()));
  fs::OpenOptions options;
  // Every attempt starts from the first byte; a partial file is not resumed. A link under the
  // staged name is not followed, so the bytes cannot land elsewhere.
  options.truncate = true;
  options.follow_links = false;
  auto opened = job.io.fs.open(staged, options);
  if (!opened) return std::unexpected("create staged artifact: " + os_error_text(opened.error()));
  fs::File out = std::move(*opened);
  // For failures once the file is open. Errors of closing and removing are dropped so that the
  // first cause is what the caller gets.
  auto fail = [&](std::string text) -> Result {
    (void)job.io.fs.close(out);
    (void)job.io.fs.remove(staged);
    return std::unexpected(std::move(text));
  };

  Sha256 digest;
  std::uint64_t count = 0;
  using Kind = http_client::Transfer::BodyItem::Kind;
  while (true) {
    auto item = transfer->poll_body_chunk(kSlice);
    // Tested before the item is looked at, so a cancel wins even over the end of the body.
    if (cancelled(job)) return fail("cancelled");
    // The chunk is credited before the stall test, so bytes that have just arrived count in their
    // favour. A body that has ended is exempt from the test.
    if (item.kind == Kind::Data) watch.received(item.data.size(), job.io.clock.now_steady());
    if (item.kind != Kind::End && watch.stalled(job.io.clock.now_steady())) return fail(stall_failure(job, file));
    if (item.kind == Kind::Pending) continue;
    if (item.kind == Kind::End) break;
    if (item.kind == Kind::Failed) return fail("download stream failed: " + item.error.text());
    count += item.data.size();
    // Tested before the write, so the staged file never outgrows its catalogue size: with 9000 of
    // 9384 bytes written, a chunk of 1000 makes 10000 and is refused whole.
    if (count > file.size_bytes)
      return fail(fmt::format("artifact exceeded expected {} bytes before validation", file.size_bytes));
    if (auto written = job.io.fs.write_all(out, item.data); !written)
      return fail("write staged artifact: " + os_error_text(written.error()));
    digest.update(item.data);
    // Gives the buffer back for reuse; `item.data` must not be read after this, which is why
    // counting, writing and hashing come first.
    transfer->recycle(std::move(item.data));
    // Measured from before the source was probed, so the reported speed includes that time.
    const double seconds = std::chrono::duration<double>(job.io.clock.now_steady() - start).count();
    (void)job.app.emit(std::string(kVoiceProgressEvent),
                       voice_progress_json(file.filename, base + count, job.total, count, seconds));
  }
  // Syncing and closing are checked because a write error may show up only there.
  if (auto synced = job.io.fs.sync_file(out); !synced) return fail("sync staged artifact: " + os_error_text(synced.error()));
  if (auto closed = job.io.fs.close(out); !closed) return fail("flush staged artifact: " + os_error_text(closed.error()));
  // Catches a body that ended early. This and a wrong digest give the caller the same text; the
  // figures go to the log only.
  if (count != file.size_bytes) {
    logging::warn(kTarget, "artifact size mismatch: expected {} bytes, got {}", file.size_bytes, count);
    return fail(std::string(kNotVerified));
  }
  const std::string actual = digest.finish();
  // Compared as text, so the catalogue must write its digests in the form finish() gives.
  if (actual != file.sha256) {
    logging::warn(kTarget, "artifact checksum mismatch: expected {}, got {}", file.sha256, actual);
    return fail(std::string(kNotVerified));
  }
  return {};
}

// Chooses the source and transfers one file; a failure is logged as "{filename}: {text}".
Result fetch_file(const VoiceTransfer& job, const VoiceModelArtifact& file, const std::filesystem::path& staged,
                  std::uint64_t base) {
  const auto start = job.io.clock.now_steady();
  auto source = models::probe_range_support(job.client, {file.url, file.mirror_url}, file.size_bytes, job.cancel,
                                            kProbeLimit, job.io.clock, job.proxies);
  Result result;
  if (!source) {
    std::string failure;
    // Asked first, because a cancelled probe also comes back as an error and would otherwise be
    // reported as a failed download.
    if (cancelled(job)) {
      failure = "cancelled";
    } else if (is_proxy_text(source.error())) {
      failure = source.error();
    } else {
      logging::warn(kTarget, "{}: no source served it: {}", file.filename, source.error());
      failure = std::string(kNotDownloaded);
    }
    result = std::unexpected(std::move(failure));
  } else {
    result = transfer_file(job, file, *source, staged, base, start);
  }
  if (!result) logging::warn(kTarget, "{}: {}", file.filename, result.error());
  return result;
}

}  // namespace

OrderedJson voice_progress_json(std::string_view file, std::uint64_t downloaded, std::uint64_t total,
                                std::uint64_t file_bytes, double seconds) {
  OrderedJson payload = OrderedJson::object();
  payload["file"] = file;
  payload["downloaded_bytes"] = downloaded;
  payload["total_bytes"] = total;
  // Without a total the percentage is 100, which avoids a division by zero; 524288 of 2097152
  // bytes gives 25.
  payload["percent"] = total > 0 ? 100.0 * static_cast<double>(downloaded) / static_cast<double>(total) : 100.0;
  // Counts units of 1048576 bytes per second for the current file alone: 10485760 bytes in 4 s
  // give 2.5.
  payload["speed_mbps"] = seconds > 0 ? static_cast<double>(file_bytes) / seconds / 1048576.0 : 0.0;
  return payload;
}

std::expected<void, std::string> download_voice_model(const VoiceTransfer& job) {
  std::uint64_t base = job.completed;
  for (const auto& file : job.entry.artifacts) {
    if (cancelled(job)) return std::unexpected("cancelled");
    const std::string_view name = artifact_file_name(file.filename);
    // An empty name would make the staged path the staging folder itself.
    if (name.empty()) return std::unexpected(fmt::format("invalid artifact path: {}", file.filename));
    if (auto fetched = fetch_file(job, file, job.staging / name, base); !fetched) return fetched;
    // Advances by the catalogue size, which a verified file has exactly. For Parakeet alone the
    // files start at 0, 652184014 and 661182300.
    base += file.size_bytes;
  }
  // The last point at which a cancel is heeded; the publishing below is not given the flag.
  if (cancelled(job)) return std::unexpected("cancelled");
  if (job.entry.export_dir) {
    // The record is written while the folder is still in staging, so the export is published
    // together with what is_voice_model_present later judges it by.
    if (auto written = write_parakeet_integrity(job.staging, job.entry, job.io.fs); !written) return written;
    return publish_parakeet_export(job.staging, job.models_dir / *job.entry.export_dir, job.entry, job.io.fs);
  }
  if (job.entry.artifacts.empty()) return std::unexpected(fmt::format("model {} has no artifacts", job.entry.id));
  // Only the first file is published, so an entry without an export_dir must consist of one file.
  // It is staged under its bare name and published under its relative one, as
  // "whisper/ggml-medium.en.bin".
  const auto& first = job.entry.artifacts.front();
  return publish_model_file(job.staging / artifact_file_name(first.filename), job.models_dir / first.filename, job.io.fs);
}

}  // namespace palisor::voice

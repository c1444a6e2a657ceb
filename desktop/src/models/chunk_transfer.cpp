#include "models/chunk_transfer.hpp"

#include "core/logging.hpp"
#include "http_client/proxy_failure.hpp"
#include "models/download_wait.hpp"
#include "models/part_manifest.hpp"

#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace palisor::models {
namespace {

constexpr std::string_view kChunkLogTarget = "palisor_lib::model_manager";
constexpr std::size_t kBufferBytes = 4 * 1024 * 1024;

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool visible_ascii(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  return true;
}

// The total of a Content-Range value ("bytes a-b/total").
std::optional<std::uint64_t> reported_total(const std::optional<std::string>& content_range) {
  if (!content_range || !visible_ascii(*content_range)) return std::nullopt;
  const auto slash = content_range->rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return parse_decimal(std::string_view(*content_range).substr(slash + 1));
}

// The first and last byte of a Content-Range value.
std::optional<std::pair<std::uint64_t, std::uint64_t>> reported_span(const std::optional<std::string>& content_range) {
  if (!content_range || !content_range->starts_with("bytes ")) return std::nullopt;
  std::string_view rest = std::string_view(*content_range).substr(6);
  const auto dash = rest.find('-');
  const auto slash = rest.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto first = parse_decimal(rest.substr(0, dash));
  auto last = parse_decimal(rest.substr(dash + 1, slash - dash - 1));
  if (!first || !last) return std::nullopt;
  return std::pair{*first, *last};
}

// One transfer's cells and its ticker, kept by whoever writes the last checkpoint: the transfer
// itself, or the settling job that outlives its answer.
struct RunningTransfer {
  explicit RunningTransfer(const std::vector<std::uint64_t>& written) : cells(written) {}
  RunningTransfer(const RunningTransfer&) = delete;
  RunningTransfer& operator=(const RunningTransfer&) = delete;
  ~RunningTransfer() {
    cells.stop_ticker();
    if (ticker.joinable()) ticker.join();
  }
  TransferCells cells;
  std::thread ticker;
};

struct ChunkContext {
  const ChunkJob& job;
  TransferCells& cells;
  ChunkSpan span;
  const IoPorts& io;
};

// Writes the buffer at the chunk's next offset; the counter moves only after the write.
std::expected<void, std::string> flush_chunk_buffer(ChunkContext& chunk, std::string& buffer) {
  if (buffer.empty()) return {};
  std::string bytes;
  bytes.swap(buffer);
  buffer.reserve(kBufferBytes);
  auto& counter = chunk.cells.chunk_written[chunk.span.index];
  std::uint64_t offset = chunk.span.start + counter.load();
  std::string_view rest = bytes;
  std::optional<std::string> failure;
  while (!rest.empty()) {
    auto put = chunk.io.fs.write_at(chunk.cells.part_file, offset, rest);
    if (!put) {
      failure = "seek_write failed: " + os_error_text(put.error());
      break;
    }
    if (*put == 0) {
      failure = "seek_write returned 0 bytes";
      break;
    }
    rest.remove_prefix(*put);
    offset += *put;
  }
  if (failure) {
    // Those bytes were counted as they came in but are not in the file; the next attempt asks
    // for them again. A write that got part of the way leaves the counter where it was.
    chunk.job.run_downloaded->fetch_sub(bytes.size());
    return std::unexpected(fmt::format("Write error in chunk {}: {}", chunk.span.index, *failure));
  }
  counter.fetch_add(bytes.size());
  return {};
}

// A failed attempt: its text, and whether the server fell under the stall floor.
struct AttemptError {
  std::string text;
  bool stalled = false;
};

// One attempt: success, or its error.
std::expected<void, AttemptError> chunk_attempt(ChunkContext& chunk) {
  const auto index = chunk.span.index;
  if (is_cancel_requested(*chunk.job.cancel)) return std::unexpected(AttemptError{std::string(kDownloadCancelled)});
  auto& counter = chunk.cells.chunk_written[index];
  const std::uint64_t written = counter.load();
  if (written >= chunk.span.length()) return {};
  const std::uint64_t from = chunk.span.start + written;
  auto transfer = chunk.job.client.get(chunk.job.url, {{"Range", fmt::format("bytes={}-{}", from, chunk.span.end)}});
  auto outcome = await_with_deadline(*transfer, chunk.job.request_timeout, *chunk.job.cancel, chunk.io.clock);
  if (std::holds_alternative<WaitCancelled>(outcome)) return std::unexpected(AttemptError{std::string(kDownloadCancelled)});
  if (std::holds_alternative<WaitTimedOut>(outcome))
    return std::unexpected(AttemptError{fmt::format("Chunk {} request got no response", index)});
  if (auto* error = std::get_if<http_client::HttpError>(&outcome))
    return std::unexpected(AttemptError{fmt::format("Chunk {} request failed: {}", index, error->text())});
  if (transfer->status() != 206)
    return std::unexpected(AttemptError{
        fmt::format("Chunk {} expected 206 Partial Content, got {} — server may not support Range requests", index,
                    http_client::status_text(transfer->status()))});
  // A range that does not start where asked, or runs past the chunk, would land on other bytes.
  const auto span = reported_span(transfer->header("content-range"));
  if (!span || span->first != from || span->second > chunk.span.end || span->second < span->first)
    return std::unexpected(AttemptError{fmt::format("Chunk {} got Content-Range {} for bytes {}-{}", index,
                                                    transfer->header("content-range").value_or("(none)"), from,
                                                    chunk.span.end)});

  std::string buffer;
  buffer.reserve(kBufferBytes);
  std::optional<std::string> loop_error;
  bool stalled = false;
  http_client::StallWatch watch(chunk.job.stall, chunk.io.clock.now_steady());
  while (true) {
    auto wait = await_body_item(*transfer, chunk.job.request_timeout, *chunk.job.cancel, chunk.io.clock, &watch);
    if (wait.end == BodyWait::End::Cancelled) {
      loop_error = std::string(kDownloadCancelled);
      break;
    }
    if (wait.end == BodyWait::End::TimedOut) {
      loop_error = fmt::format("Chunk {} stalled: no data for {}", index, short_duration(chunk.job.request_timeout));
      break;
    }
    if (wait.end == BodyWait::End::Stalled) {
      loop_error = fmt::format("Chunk {} stalled: the server stopped sending ({})", index,
                               http_client::stall_reading(chunk.job.stall));
      stalled = true;
      break;
    }
    auto* item = &wait.item;
    using Kind = http_client::Transfer::BodyItem::Kind;
    if (is_cancel_requested(*chunk.job.cancel)) {
      loop_error = std::string(kDownloadCancelled);
      break;
    }
    if (item->kind == Kind::End) break;
    if (item->kind == Kind::Failed) {
      loop_error = fmt::format("Stream error in chunk {}: {}", index, item->error.text());
      break;
    }
    // Nothing past the chunk's end is ever written: a piece that crosses it gives its bytes up to
    // the end, and the attempt stops there (those bytes are the chunk's own, so a server that
    // always sends too much still fills every chunk).
    const std::uint64_t have = counter.load() + buffer.size();
    if (have + item->data.size() > chunk.span.length()) {
      const auto inside = static_cast<std::size_t>(chunk.span.length() - have);
      chunk.job.run_downloaded->fetch_add(inside);
      buffer.append(item->data, 0, inside);
      loop_error = fmt::format("Stream error in chunk {}: the body runs past the requested range", index);
      break;
    }
    chunk.job.run_downloaded->fetch_add(item->data.size());
    buffer += item->data;
    if (buffer.size() >= kBufferBytes) {
      if (auto flushed = flush_chunk_buffer(chunk, buffer); !flushed) {
        loop_error = flushed.error();
        break;
      }
    }
  }
  auto last_flush = flush_chunk_buffer(chunk, buffer);
  if (loop_error) return std::unexpected(AttemptError{*loop_error, stalled});
  if (!last_flush) return std::unexpected(AttemptError{last_flush.error()});
  if (counter.load() == chunk.span.length()) return {};
  return std::unexpected(
      AttemptError{fmt::format("Chunk {} ended early: {} of {} bytes", index, counter.load(), chunk.span.length())});
}

std::expected<void, std::string> download_chunk(ChunkContext chunk) {
  std::uint32_t retries = 0;
  while (true) {
    const std::uint64_t attempt_start = chunk.cells.chunk_written[chunk.span.index].load();
    auto attempt = chunk_attempt(chunk);
    if (attempt) return {};
    const std::string& error = attempt.error().text;
    if (error.find("cancelled") != std::string::npos) return std::unexpected(error);
    // A server that trickles still adds a byte now and then: an attempt it stalled counts as
    // progress only when it brought a whole window's worth of the floor.
    const std::uint64_t gained = chunk.cells.chunk_written[chunk.span.index].load() - attempt_start;
    if (gained > 0 && (!attempt.error().stalled || gained >= chunk.job.stall.window_bytes())) {
      retries = 0;
    } else if (retries > 4) {
      logging::warn(kChunkLogTarget, "[model download] Chunk {} gave up after {} retries without progress: {}",
                    chunk.span.index, 5, error);
      if (attempt.error().stalled) return std::unexpected(std::string(kStalledDownload));
      return std::unexpected(disk_space_message(error));
    }
    logging::info(kChunkLogTarget, "[model download] Chunk {} will retry: {}", chunk.span.index, error);
    if (!sleep_unless_cancelled(chunk.job.retry_backoff * (1u << retries), *chunk.job.cancel, chunk.io.clock))
      return std::unexpected(std::string(kDownloadCancelled));
    ++retries;
  }
}

}  // namespace

ChunkSpan chunk_span(std::uint64_t index, std::uint64_t count, std::uint64_t total) {
  const std::uint64_t size = total / count;
  ChunkSpan span{index, index * size, (index + 1) * size - 1};
  if (index + 1 == count) span.end = total - 1;
  return span;
}

std::string disk_space_message(std::string_view error) {
  if (error.find("No space left on device") != std::string_view::npos ||
      error.find("not enough space on the disk") != std::string_view::npos)
    return "There isn't enough free disk space to download the AI model. Free up space, then retry the download.";
  return std::string(kGenericDownloadFailure);
}

std::expected<std::string, std::string> probe_range_support(const http_client::HttpClient& client,
                                                            const std::vector<std::string>& sources,
                                                            std::uint64_t expected_size, Poisonable<bool>& cancel,
                                                            clock::Duration deadline, clock::Clock& clock,
                                                            http_client::ProxyCache& proxies) {
  std::optional<http_client::ProxyFailure> first_failure;
  for (const auto& source : sources) {
    std::string reason;
    {
      auto transfer = client.get(source, {{"Range", "bytes=0-0"}});
      auto outcome = await_with_deadline(*transfer, deadline, cancel, clock);
      if (std::holds_alternative<WaitCancelled>(outcome)) return std::unexpected(std::string(kDownloadCancelled));
      if (std::holds_alternative<WaitTimedOut>(outcome)) {
        reason = "no response";
      } else if (auto* error = std::get_if<http_client::HttpError>(&outcome)) {
        reason = error->text();
        auto failure = http_client::proxy_failure_of(*error, proxies);
        if (failure && !first_failure) first_failure = failure;
      } else if (transfer->status() != 206) {
        reason = fmt::format("expected 206 Partial Content, got {}", http_client::status_text(transfer->status()));
      } else {
        const auto total = reported_total(transfer->header("content-range"));
        if (total == expected_size) return source;
        reason = fmt::format("expected a {} byte file, server reports {}", expected_size,
                             total ? fmt::format("Some({})", *total) : std::string("None"));
      }
    }
    if (reason.find("cancelled") != std::string::npos) return std::unexpected(reason);
    logging::warn(kChunkLogTarget, "[model download] source {} rejected: {}", source, reason);
  }
  if (first_failure) return std::unexpected(http_client::proxy_error_text(*first_failure));
  return std::unexpected(disk_space_message(""));
}

std::expected<void, std::string> run_chunk_tasks(const ChunkJob& job, const IoPorts& io) {
  auto run = std::make_shared<RunningTransfer>(job.written);
  TransferCells& cells = run->cells;
  fs::OpenOptions options;
  options.create = false;
  options.follow_links = false;
  auto file = io.fs.open(job.part_path, options);
  if (!file) return std::unexpected("Failed to open part file: " + os_error_text(file.error()));
  cells.part_file = std::move(*file);

  run->ticker = std::thread([&cells, ticker = job.ticker, downloaded = job.run_downloaded, &clock = io.clock,
                             &files = io.fs] { run_download_ticker(ticker, cells, *downloaded, clock, files); });
  const std::uint64_t count = job.written.size();
  std::vector<std::future<std::expected<void, std::string>>> tasks;
  for (std::uint64_t i = 0; i < count; ++i) {
    const ChunkSpan span = chunk_span(i, count, job.total);
    if (cells.chunk_written[i].load() >= span.length()) continue;
    tasks.push_back(std::async(std::launch::async, [&, span] { return download_chunk(ChunkContext{job, cells, span, io}); }));
  }
  bool cancelled = false;
  std::vector<std::string> errors;
  for (auto& task : tasks) {
    try {
      auto result = task.get();
      if (result) continue;
      if (result.error().find("cancelled") != std::string::npos) cancelled = true;
      else errors.push_back(result.error());
    } catch (const std::exception& failure) {
      errors.push_back(fmt::format("Task error: {}", failure.what()));
    }
  }
  cancelled = cancelled || is_cancel_requested(*job.cancel);
  cells.stop_ticker();
  // The ticker's last sample may hold bytes that a failed write took back since: publish the count
  // the run ended with.
  job.ticker.downloaded_cell->store(job.run_downloaded->load());

  if (!cancelled && errors.empty()) {
    run->ticker.join();
    if (auto synced = io.fs.sync_file(cells.part_file); !synced)
      return std::unexpected("Failed to sync file: " + os_error_text(synced.error()));
    // Every byte is on disk now: the checkpoint says so, so a check cut short or a failed move
    // into place resumes with every chunk complete.
    const PartManifest complete{job.total, cells.written_counts()};
    if (auto written = write_part_manifest(complete, job.ticker.checkpoint, io.fs); !written)
      logging::warn(kChunkLogTarget, "[model download] checkpoint failed: {}", written.error());
    return {};
  }
  // The flush of what the chunks wrote grows with the data not yet on disk, so it and the
  // checkpoint naming those bytes come after the answer where the job allows it; until then the
  // checkpoint on disk names only bytes flushed before.
  std::function<void()> settle = [run, total = job.total, checkpoint = job.ticker.checkpoint, &files = io.fs] {
    run->ticker.join();
    if (auto written = write_part_checkpoint(run->cells, total, checkpoint, files); !written)
      logging::warn(kChunkLogTarget, "[model download] checkpoint failed: {}", written.error());
  };
  if (job.settle_later) job.settle_later(std::move(settle));
  else settle();
  if (cancelled) return std::unexpected(std::string(kDownloadCancelled));
  std::string joined;
  for (const auto& error : errors) joined += (joined.empty() ? "" : "; ") + error;
  logging::warn(kChunkLogTarget, "[model download] {}", joined);
  for (const auto& error : errors)
    if (error.find("disk space") != std::string::npos) return std::unexpected(error);
  for (const auto& error : errors)
    if (error == kStalledDownload) return std::unexpected(error);
  return std::unexpected(std::string(kGenericDownloadFailure));
}

}  // namespace palisor::models

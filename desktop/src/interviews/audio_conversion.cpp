#include "interviews/audio_conversion.hpp"

#include "build_settings.hpp"
#include "core/io_ports.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/turn_queue.hpp"
#include "interviews/conversion_staging.hpp"
#include "interviews/interview_audio_removal.hpp"
#include "interviews/managed_folder.hpp"
#include "platform/process/child_process.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace palisor::interviews {
namespace {

namespace stdfs = std::filesystem;

std::string trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// One conversion at a time for each interview id, in the order they asked; a queued one holds no
// thread.
KeyedTurnQueues& id_turns() {
  static KeyedTurnQueues turns;
  return turns;
}

// What the checks before a conversion found: the source, the opened interviews folder and the
// names of the output.
struct PreparedConversion {
  stdfs::path source;
  stdfs::path folder;
  fs::File handle;
  std::string name;    // "interview_<id>.wav"
  stdfs::path output;  // folder / name
};

std::expected<PreparedConversion, std::string> prepare_conversion(const ConversionRequest& request,
                                                                  const stdfs::path& program_data_dir,
                                                                  fs::FsOps& fs) {
  const std::string& id = request.interview_id;
  if (!is_removable_audio_id(id)) return std::unexpected("invalid interview id: " + write_json(Json(id)));

  const stdfs::path app_data_dir(request.app_data_dir);
  if (!names_managed_folder(app_data_dir, program_data_dir)) {
    return std::unexpected(refused_app_data_dir(request.app_data_dir));
  }

  const stdfs::path source(request.src_path);
  if (!source.is_absolute()) return std::unexpected("source audio path is not absolute: " + request.src_path);
  std::error_code error;
  if (!stdfs::is_regular_file(source, error)) {
    return std::unexpected("source audio file not found: " + request.src_path);
  }

  const stdfs::path folder = app_data_dir.lexically_normal() / "interviews";
  const auto folder_failed = [](const fs::FsError& failure) {
    return std::unexpected("failed to create interviews dir: " + os_error_text(failure));
  };
  if (auto made = fs.create_folders(folder, 0700); !made) return folder_failed(made.error());
  auto handle = fs.open_folder(folder);
  if (!handle) return folder_failed(handle.error());

  std::string name = "interview_" + id + ".wav";
  stdfs::path output = folder / name;
  if (!utf8::is_valid(output.string())) return std::unexpected(std::string("non-UTF-8 output path"));
  return PreparedConversion{source, folder, std::move(*handle), std::move(name), std::move(output)};
}

// The conversion itself, run while the id's turn is held.
std::expected<std::string, std::string> run_conversion(PreparedConversion& prepared, const AudioConverter& converter,
                                                       fs::FsOps& fs, const ConversionKeep& keep) {
  const stdfs::path& source = prepared.source;
  const stdfs::path& folder = prepared.folder;
  fs::File* handle = &prepared.handle;
  const std::string& name = prepared.name;
  const stdfs::path& output = prepared.output;


  // Claimed before the file exists and held until it is renamed or removed, so a clean-up of
  // leftovers running meanwhile leaves it alone.
  const ClaimedTempName claim = claim_conversion_staging(name);
  const std::string& staging = claim.name();
  fs::OpenOptions create;
  create.exclusive = true;
  create.mode = 0600;
  auto staged = fs.open_at(*handle, staging, create);
  if (!staged) return std::unexpected("failed to create the staging file: " + os_error_text(staged.error()));
  (void)fs.close(*staged);
  const auto discard = [&] { (void)fs.remove_at(*handle, staging); };

  process::ChildRequest run{converter.program, converter_arguments(source, folder / staging, converter.output_cap),
                            converter.time_limit};
  auto outcome = process::run_child(run);
  if (!outcome) {
    discard();
    const fs::FsError failure{outcome.error().code, outcome.error().message};
    if (outcome.error().stage == process::ChildError::Stage::Start) {
      return std::unexpected("failed to run afconvert: " + os_error_text(failure));
    }
    return std::unexpected("afconvert failed to run: " + os_error_text(failure));
  }
  if (outcome->ending == process::ChildOutcome::Ending::TimedOut) {
    discard();
    logging::warn(kConversionLogTarget, "[interview audio] afconvert timed out after {}s",
                  std::chrono::duration_cast<std::chrono::seconds>(converter.time_limit).count());
    return std::unexpected(std::string(kTookTooLong));
  }
  if (outcome->ending != process::ChildOutcome::Ending::Exited || outcome->exit_status != 0) {
    discard();
    const std::string detail = utf8::is_valid(outcome->stderr_tail) ? trimmed(outcome->stderr_tail) : "";
    logging::warn(kConversionLogTarget, "[interview audio] afconvert failed: {}", detail);
    return std::unexpected(std::string(kCouldNotConvert));
  }

  // The complete recording is flushed, then takes the final name in one step.
  fs::OpenOptions reopen;
  reopen.read = true;
  reopen.write = false;
  reopen.create = false;
  auto written = fs.open_at(*handle, staging, reopen);
  if (written) {
    // The converter stops at the cap and still exits 0: a file that reached it is cut short.
    if (auto size = fs.file_metadata(*written); size && size->size >= converter.output_cap) {
      (void)fs.close(*written);
      discard();
      logging::warn(kConversionLogTarget, "[interview audio] afconvert output reached the limit of {} bytes",
                    converter.output_cap);
      return std::unexpected(std::string(kTooLarge));
    }
  }
  auto flushed = written ? fs.sync_file(*written) : std::unexpected(written.error());
  if (written) (void)fs.close(*written);
  // Its answer is taken first: a recording whose caller can no longer be told of it is not kept.
  if (flushed && keep && !keep()) {
    discard();
    logging::info(kConversionLogTarget, "[interview audio] the program is ending; the converted recording was not kept");
    return std::unexpected(std::string("the program is ending; the converted recording was not kept"));
  }
  auto renamed = flushed ? fs.rename_at(*handle, staging, name) : std::unexpected(flushed.error());
  if (!renamed) {
    discard();
    return std::unexpected("failed to store the converted audio: " + os_error_text(renamed.error()));
  }
  (void)fs.sync_folder(folder);
  return output.string();
}

}  // namespace

AudioConverter build_audio_converter() { return AudioConverter{stdfs::path(build::kFfmpegPath)}; }

std::vector<std::string> converter_arguments(const stdfs::path& source, const stdfs::path& output,
                                             std::uint64_t output_cap) {
  // Input and output are named through the file protocol only, so no path is read as an option or
  // as another protocol; only media demuxers may read the source, so a playlist or a list of other
  // files is refused rather than followed; "-fs" stops the writing at the cap.
  return {"-nostdin", "-hide_banner", "-loglevel", "error",
          "-protocol_whitelist", "file", "-format_whitelist", std::string(kSourceFormats),
          "-i", "file:" + source.string(),
          "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_f32le", "-f", "wav",
          "-fs", std::to_string(output_cap), "-y", "file:" + output.string()};
}

namespace {

// One conversion between its place in the id's queue and its end. Its checks and its turn come in
// either order; the conversion starts once both have come, and a failed check answers at once and
// gives the turn back as soon as it comes.
class QueuedConversion : public std::enable_shared_from_this<QueuedConversion> {
 public:
  QueuedConversion(Runtime& runtime, AudioConverter converter, ConversionDone done, std::string label, fs::FsOps& fs,
                   ConversionKeep keep)
      : runtime_(runtime), converter_(std::move(converter)), done_(std::move(done)), label_(std::move(label)),
        fs_(fs), keep_(std::move(keep)) {}

  void checked(std::expected<PreparedConversion, std::string> outcome) {
    if (!outcome) {
      std::optional<TurnQueue::Permit> turn;
      {
        std::lock_guard lock(mutex_);
        failed_ = true;
        turn = std::exchange(turn_, std::nullopt);
      }
      finish(std::unexpected(std::move(outcome.error())));
      return;
    }
    std::unique_lock lock(mutex_);
    prepared_ = std::move(*outcome);
    start_when_ready(lock);
  }

  // The program's stop refused the turn: the call is dropped unanswered, as at a refused job.
  void refused() {
    ConversionDone dropped;
    {
      std::lock_guard lock(mutex_);
      failed_ = true;
      dropped = std::exchange(done_, nullptr);
    }
  }

  void admitted(TurnQueue::Permit turn) {
    std::unique_lock lock(mutex_);
    if (failed_) {
      lock.unlock();
      return;  // the turn goes on to the next one
    }
    turn_ = std::move(turn);
    start_when_ready(lock);
  }

 private:
  void start_when_ready(std::unique_lock<std::mutex>& lock) {
    if (!prepared_ || !turn_) return;
    lock.unlock();
    auto self = shared_from_this();
    if (runtime_.spawn_blocking([self] { self->convert(); }, label_)) return;
    // Refused at an exit: the turn goes on, and this call is dropped unanswered.
    std::optional<TurnQueue::Permit> turn;
    ConversionDone dropped;
    {
      std::lock_guard relock(mutex_);
      turn = std::exchange(turn_, std::nullopt);
      dropped = std::exchange(done_, nullptr);
    }
  }

  void convert() {
    finish(run_conversion(*prepared_, converter_, fs_, keep_));
    std::optional<TurnQueue::Permit> turn;
    {
      std::lock_guard lock(mutex_);
      turn = std::exchange(turn_, std::nullopt);
    }
  }

  void finish(std::expected<std::string, std::string> answer) {
    ConversionDone done;
    {
      std::lock_guard lock(mutex_);
      done = std::exchange(done_, nullptr);
    }
    if (done) done(std::move(answer));
  }

  Runtime& runtime_;
  const AudioConverter converter_;
  ConversionDone done_;
  const std::string label_;
  fs::FsOps& fs_;
  const ConversionKeep keep_;
  std::mutex mutex_;
  bool failed_ = false;
  std::optional<PreparedConversion> prepared_;
  std::optional<TurnQueue::Permit> turn_;
};

}  // namespace

bool convert_interview_audio_in_turn(Runtime& runtime, ConversionRequest request, AudioConverter converter,
                                     stdfs::path program_data_dir, ConversionDone done, std::string label,
                                     fs::FsOps& fs, ConversionKeep keep) {
  auto run = std::make_shared<QueuedConversion>(runtime, std::move(converter), std::move(done), label, fs,
                                                std::move(keep));
  const std::string id = request.interview_id;
  auto checks = [run, request = std::move(request), program_data_dir = std::move(program_data_dir), &fs] {
    run->checked(prepare_conversion(request, program_data_dir, fs));
  };
  if (!runtime.spawn_blocking(std::move(checks), std::move(label))) return false;
  // The place in the id's queue is taken now, so conversions asked one after the other take their
  // turns in that order, whichever of their checks ends first.
  (void)id_turns().acquire(
      runtime, id, [run](TurnQueue::Permit turn) { run->admitted(std::move(turn)); }, [run](Refusal) { run->refused(); });
  return true;
}

}  // namespace palisor::interviews

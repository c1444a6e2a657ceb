#include "interviews/audio_conversion.hpp"

#include "build_settings.hpp"
#include "core/io_ports.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"
#include "interviews/conversion_staging.hpp"
#include "interviews/interview_audio_removal.hpp"
#include "interviews/managed_folder.hpp"
#include "platform/process/child_process.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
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

// One conversion at a time for each interview id: the holder of an id's turn keeps others waiting.
class IdTurns {
 public:
  class Turn {
   public:
    Turn(IdTurns& turns, std::string id) : turns_(turns), id_(std::move(id)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { turns_.release(id_); }

   private:
    IdTurns& turns_;
    std::string id_;
  };

  std::string acquire(std::string id) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_.contains(id); });
    busy_.emplace(id, true);
    return id;
  }

 private:
  void release(const std::string& id) {
    {
      std::lock_guard lock(mutex_);
      busy_.erase(id);
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, bool> busy_;
};

IdTurns& id_turns() {
  static IdTurns turns;
  return turns;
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

std::expected<std::string, std::string> convert_interview_audio(const ConversionRequest& request,
                                                                const AudioConverter& converter,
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

  const std::string name = "interview_" + id + ".wav";
  const stdfs::path output = folder / name;
  if (!utf8::is_valid(output.string())) return std::unexpected(std::string("non-UTF-8 output path"));

  IdTurns::Turn turn(id_turns(), id_turns().acquire(id));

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
  auto renamed = flushed ? fs.rename_at(*handle, staging, name) : std::unexpected(flushed.error());
  if (!renamed) {
    discard();
    return std::unexpected("failed to store the converted audio: " + os_error_text(renamed.error()));
  }
  (void)fs.sync_folder(folder);
  return output.string();
}

}  // namespace palisor::interviews

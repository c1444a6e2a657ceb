/*
 * Takes a dictation from Base64 text to a transcript or "no speech". The text is decoded, the WAV
 * is checked for format and loudness in place, and only a recording with enough loud windows is
 * written to a temporary file and handed to the transcriber. TempRecording owns that file through
 * every later path, so errors and answers alike end in its removal. The file name counter is
 * shared by the whole process and is atomic, so concurrent dictations draw different numbers.
 */
#include "voice/dictation.hpp"

#include "core/base64.hpp"
#include "core/logging.hpp"
#include "platform/process/process_liveness.hpp"
#include "voice/wav.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

namespace palisor::voice {
namespace {

constexpr std::string_view kLogTarget = "palisor_lib::dictation";
constexpr std::string_view kFormatText = "dictation audio must be a 16 kHz mono 16-bit WAV";

std::atomic<std::uint64_t> g_dictation_counter{0};

// The 16-bit little-endian samples of a data chunk, read in place.
struct Pcm16Bytes {
  std::span<const std::uint8_t> bytes;
  // An odd last byte is not counted, so an index below size() always has both its bytes.
  std::size_t size() const { return bytes.size() / 2; }
  std::int16_t operator[](std::size_t i) const {
    // The low byte comes first, and the cast to a signed type restores the sign: bytes 0x00 0x80
    // give 0x8000, which is -32768.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  }
};

// The energy of window `w` of `samples` (a span of samples or the bytes of a data chunk).
template <class Samples>
float window_energy(const Samples& samples, std::size_t w) {
  // A sum, not a mean, so the threshold is tied to the window length. A window of 480 samples at
  // 16384 gives 480 × 0.5² = 120. The caller must make sure the window is whole, as no bound is
  // checked here.
  float energy = 0.0F;
  for (std::size_t i = w * kSpeechWindowSamples; i < (w + 1) * kSpeechWindowSamples; ++i) {
    const float value = static_cast<float>(samples[i]) * (1.0F / 32768.0F);
    energy += value * value;
  }
  return energy;
}

// Shared by the sample span and the raw data bytes, so both are measured by the same arithmetic.
template <class Samples>
LoudWindow first_loud_window_in(const Samples& samples, float threshold) {
  const std::size_t windows = samples.size() / kSpeechWindowSamples;
  for (std::size_t w = 0; w < windows; ++w) {
    if (window_energy(samples, w) >= threshold) return {true, w};
  }
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> voice_temp_folder(const std::filesystem::path& data_dir,
                                                                    fs::FsOps& files) {
  const std::filesystem::path folder = data_dir / kVoiceTempFolderName;
  if (auto made = files.create_folders(folder, 0700); !made) {
    return std::unexpected(fmt::format("could not create {}: {}", folder.string(), made.error().message));
  }
  auto meta = files.link_metadata(folder);
  if (!meta) return std::unexpected(fmt::format("could not inspect {}: {}", folder.string(), meta.error().message));
  // Type and owner are checked before the mode is touched, so a link or another user's folder is
  // refused without being changed.
  if (meta->type != fs::FileType::Folder || meta->owner != process::own_user_id()) {
    return std::unexpected(fmt::format("{} is not a folder of this user", folder.string()));
  }
  // A folder that already existed may carry another mode, since the creation mode applies only to
  // new folders.
  if (meta->mode != 0700) {
    if (auto set = files.set_folder_mode(folder, 0700); !set) {
      return std::unexpected(fmt::format("could not restrict {}: {}", folder.string(), set.error().message));
    }
  }
  return folder;
}

fs::FsResult<fs::File> create_temp_recording(fs::FsOps& files, const std::filesystem::path& folder,
                                             std::string_view stem, std::atomic<std::uint64_t>& counter) {
  while (true) {
    // The number is used up even when the open fails, so no two callers try the same one. If the
    // name with 3 is taken, for example by a leftover file, the next pass takes a new number.
    const std::uint64_t n = counter.fetch_add(1);
    const std::filesystem::path path = folder / fmt::format("{}{}.wav", stem, n);
    auto file = files.open(path, fs::OpenOptions{.write = true, .create = true, .exclusive = true,
                                                 .follow_links = false, .mode = 0600});
    // Only a taken name is retried; any other error, such as a full disk, would repeat forever and
    // is returned at once.
    if (file || file.error().error_number() != EEXIST) return file;
  }
}

TempRecording::TempRecording(std::filesystem::path path, fs::FsOps& files, std::string_view tag,
                             std::string_view log_target)
    : path_(std::move(path)), files_(&files), tag_(tag), log_target_(log_target) {}

// Emptying the source's path passes on the duty to delete: the moved-from owner then does nothing
// when destroyed, and the file is removed once.
TempRecording::TempRecording(TempRecording&& other) noexcept
    : path_(std::exchange(other.path_, {})), files_(other.files_), tag_(other.tag_), log_target_(other.log_target_) {}

TempRecording::~TempRecording() {
  if (path_.empty()) return;
  auto removed = files_->remove(path_);
  if (!removed && removed.error().error_number() != ENOENT) {
    logging::warn(log_target_, "[{}] could not delete temp file {}: {}", tag_, path_.string(), removed.error().message);
  }
}

LoudWindow first_loud_window(std::span<const std::int16_t> samples, float threshold) {
  return first_loud_window_in(samples, threshold);
}

// Works from the cheapest test to the dearest: size, header, format, loudness, then the write.
// `bytes` must stay unchanged throughout, because the samples are a view into it and the same
// bytes go to the file.
DictationCheck check_dictation_wav(std::vector<std::uint8_t> bytes, const std::filesystem::path& temp_folder,
                                   fs::FsOps& files) {
  if (bytes.size() > kMaxDictationWavBytes) {
    return std::unexpected(fmt::format("dictation audio is too large ({} bytes)", bytes.size()));
  }
  auto layout = read_wav_header(bytes);
  if (!layout) {
    logging::warn(kLogTarget, "[dictation] WAV header rejected: {}", layout.error());
    return std::unexpected(std::string(kFormatText));
  }
  const WavFormat& format = layout->format;
  if (format.channels != 1 || format.sample_rate != 16000 || format.bits_per_sample != 16 ||
      format.kind != SampleKind::Int) {
    return std::unexpected(fmt::format("{} (got {} channel(s), {} Hz, {}-bit {})", kFormatText, format.channels,
                                       format.sample_rate, format.bits_per_sample,
                                       format.kind == SampleKind::Int ? "Int" : "Float"));
  }
  auto data = wav_data_i16(bytes, *layout);
  if (!data) return std::unexpected(fmt::format("failed to read dictation WAV: {}", data.error()));
  const Pcm16Bytes samples{*data};  // read in place: no second copy of the recording

  const std::size_t windows = samples.size() / kSpeechWindowSamples;
  std::size_t loud = 0;
  // Loud windows need not be adjacent. Seven windows of 480 samples at 16 kHz are 210 ms in total,
  // and counting stops at the seventh. A clip under 3360 samples has too few windows and counts as
  // no speech.
  for (std::size_t w = 0; w < windows && loud < kMinSpeechWindows; ++w) {
    if (window_energy(samples, w) >= kSpeechEnergyThreshold) ++loud;
  }
  if (loud < kMinSpeechWindows) return NoSpeech{};

  const std::string stem = fmt::format("{}{}_", kDictationTempPrefix, process::own_process_id());
  auto file = create_temp_recording(files, temp_folder, stem, g_dictation_counter);
  if (!file) return std::unexpected(fmt::format("failed to write temp recording: {}", file.error().message));
  // Takes ownership before the first byte is written, so a failed write or close also removes the
  // partial file.
  TempRecording recording(file->path(), files, "dictation", kLogTarget);
  auto wrote = files.write_all(*file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (wrote) {
    // A close can report a write error that came late, so the recording counts as written only
    // once it has succeeded.
    if (auto closed = files.close(*file); !closed) wrote = std::unexpected(std::move(closed.error()));
  }
  if (!wrote) return std::unexpected(fmt::format("failed to write temp recording: {}", wrote.error().message));

  // The count above does not keep the position, so a second scan finds it; at least seven loud
  // windows are known to exist. With 12 quiet windows first, the offset is 30 × 12 = 360 ms.
  const LoudWindow first = first_loud_window_in(samples, kSpeechEnergyThreshold);
  return DictationSpeech{std::move(recording), 30 * static_cast<std::uint64_t>(first.windows_before)};
}

std::chrono::nanoseconds dictation_time_limit(std::uint64_t duration_ms) {
  // The duration is the caller's claim, so it is capped before it can stretch the limit. 10000 ms
  // gives 30 + 2.5 = 32.5 s; anything from 305000 ms up gives 106.25 s.
  const auto counted = static_cast<double>(std::min<std::uint64_t>(duration_ms, 305000));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      dictation_limits(std::chrono::duration<double>(counted / 1000.0)).budget);
}

std::string dictation_result_json(const DictationResult& result) {
  nlohmann::ordered_json out;
  // The kind depends on whether a text is present, not on its length: an empty transcript is still
  // "text". The ordered object keeps "kind" first.
  out["kind"] = result.text ? "text" : "no_speech";
  if (result.text) out["text"] = *result.text;
  return out.dump();
}

// Each path calls `done` once or hands it to the transcriber's callback. The views in `request`
// are read only before this function returns; the callback keeps none of them.
void transcribe_dictation(const DictationRequest& request, const std::filesystem::path& temp_folder,
                          const ShortTranscriber& transcribe, std::function<void(DictationOutcome)> done,
                          fs::FsOps& files) {
  // Tested before decoding, so an oversized text costs no decoding. The limit is the padded Base64
  // length of the largest WAV: 9764096 bytes make 3254699 groups of 4 characters, 13018796 in all.
  if (request.data.size() > kMaxDictationBase64Len) {
    return done(std::unexpected(fmt::format("dictation audio is too large ({} base64 bytes)", request.data.size())));
  }
  auto bytes = base64::decode(request.data);
  if (!bytes) return done(std::unexpected("base64 decode failed: " + base64::described(bytes.error(), request.data)));

  DictationCheck check = [&]() -> DictationCheck {
    // An exception, such as a failed allocation, becomes an ordinary error text, so the caller
    // still gets an answer.
    try {
      return check_dictation_wav(std::move(*bytes), temp_folder, files);
    } catch (const std::exception& failure) {
      return std::unexpected(fmt::format("recording check task panicked: {}", failure.what()));
    }
  }();
  if (!check) {
    logging::warn(kLogTarget, "[dictation] recording rejected: {}", check.error());
    return done(std::unexpected(std::move(check.error())));
  }
  auto* speech = std::get_if<DictationSpeech>(&*check);
  logging::info(kLogTarget, "[dictation] recording began {} ms after the key press (mic {} ms); {} in a {} ms clip",
                request.start_delay_ms, request.mic_open_ms,
                speech ? fmt::format("speech starts at {} ms", speech->offset_ms) : std::string("no speech"),
                request.duration_ms);
  if (!speech) return done(DictationResult{});

  // The recording's owner is dropped after the Warn line and before the answer goes back.
  auto recording = std::make_shared<std::optional<TempRecording>>(std::move(speech->recording));
  // A copy, because the callback may run before `transcribe` returns and destroys the owner
  // together with its path.
  const std::filesystem::path path = (*recording)->path();
  // The callback shares ownership of the recording, which cannot be copied itself. If the callback
  // is dropped without being called, the file is removed with it.
  transcribe(path, request.model_dir, dictation_time_limit(request.duration_ms),
             [recording, done = std::move(done)](ShortOutcome transcript) {
               DictationOutcome outcome = DictationResult{};
               // Blank audio arrives as an error but is a normal result: the outcome keeps its
               // absent text and reads as no speech.
               if (!transcript && transcript.error() != kBlankAudio) {
                 logging::warn(kLogTarget, "[dictation] transcribe failed: {}", transcript.error());
                 outcome = std::unexpected(std::move(transcript.error()));
               } else if (transcript) {
                 outcome = DictationResult{std::move(transcript->text)};
               }
               recording->reset();
               done(std::move(outcome));
             });
}

}  // namespace palisor::voice

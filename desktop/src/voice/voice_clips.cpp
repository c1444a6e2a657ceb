/*
 * Turns one Base64 clip into text: size check, Base64 decoding, audio decoding into a temporary
 * WAV, then transcription through a port that answers by callback. The stages before the port run
 * on the calling thread and answer `done` directly when they fail. From the port on, the callback
 * owns the WAV and a copy of the timing. Failed and successful clips alike go through the timing
 * log before `done` is called.
 */
#include "voice/voice_clips.hpp"

#include "core/base64.hpp"
#include "core/io_ports.hpp"
#include "core/logging.hpp"
#include "voice/dictation.hpp"
#include "voice/dictation_sweep.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <utility>

namespace palisor::voice {
namespace {

constexpr std::string_view kClipLogTarget = "palisor_lib::voice_clip";

// An absent figure prints as "-", which keeps it distinct from a measured 0.
std::string figure(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : std::string("-");
}

// Whole milliseconds since `start`, the fraction dropped.
std::uint64_t ms_since(const clock::Clock& clock, clock::SteadyTime start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now_steady() - start);
  // A negative difference becomes 0; converted to unsigned as it stands, -1 would turn into
  // 18446744073709551615.
  return static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(elapsed.count(), 0));
}

void set_record(VoiceClipState& state, std::optional<VoiceClipRecord> record) {
  std::lock_guard lock(state.mutex);
  state.current = std::move(record);
}

}  // namespace

void log_voice_clip_timing(std::uint32_t clip_id, const VoiceClipTiming& t) {
  if (!logging::enabled(logging::Level::Info, kClipLogTarget)) return;
  // Two's-complement arithmetic: the voice program's figures may add up to more than the call.
  std::uint64_t overhead = t.sidecar_ms;
  // Overhead is the call's time less the reported parts: 900 ms with load 500, wav 20 and infer
  // 300 leaves 80. With infer 450 the unsigned value wraps, and the signed cast below prints -70.
  for (const auto& part : {t.model_load_ms, t.wav_load_ms, t.infer_ms}) {
    if (part) overhead -= *part;
  }
  logging::info(kClipLogTarget,
                "[voice_timing] clip={} engine={} gatt={} b64={} decode={} sidecar={} (load={} wav={} infer={} "
                "overhead={}) total={} ms",
                clip_id, t.engine.empty() ? std::string("?") : t.engine, figure(t.gatt_ms), t.b64_ms, t.decode_ms,
                t.sidecar_ms, figure(t.model_load_ms), figure(t.wav_load_ms), figure(t.infer_ms),
                static_cast<std::int64_t>(overhead), t.total_ms);
}

// One counter for the whole process, since clip numbers come from the caller and nothing here
// keeps them distinct.
std::atomic<std::uint64_t>& voice_clip_sequence() {
  static std::atomic<std::uint64_t> sequence{0};
  return sequence;
}

void process_voice_clip(const VoiceClipRequest& request, const std::filesystem::path& temp_folder,
                        VoiceClipState& state, const VoiceClipPorts& ports,
                        std::function<void(VoiceClipOutcome)> done) {
  const std::uint32_t clip = request.clip_id;
  const std::string entry = fmt::format("[voice_clip] process_voice_clip entered: clip_id={} data_len={} model_dir={}",
                                        clip, request.data.size(), request.model_dir);
  if (ports.diagnostics) {
    ports.diagnostics(entry);
  } else {
    write_stderr_line(entry);
  }
  const clock::SteadyTime started = ports.clock.now_steady();
  VoiceClipTiming timing;
  timing.gatt_ms = request.gatt_ms;
  // Stages not reached keep their initial figures in the log. The locals are captured by
  // reference, so this must not outlive the call.
  auto fail_before_transcription = [&](std::string error, bool warn) -> std::unexpected<std::string> {
    if (warn) logging::warn(kClipLogTarget, "[voice_clip] AAC decode failed (clip {}): {}", clip, error);
    timing.total_ms = ms_since(ports.clock, started);
    log_voice_clip_timing(clip, timing);
    return std::unexpected(std::move(error));
  };

  // Measured on the Base64 text, before anything is decoded; a length equal to the maximum passes.
  if (request.data.size() > kMaxVoiceClipBase64Len) {
    return done(fail_before_transcription(
        fmt::format("voice clip is too large ({} base64 bytes)", request.data.size()), false));
  }
  clock::SteadyTime stage = ports.clock.now_steady();
  auto bytes = base64::decode(request.data);
  if (!bytes) {
    return done(fail_before_transcription("base64 decode failed: " + base64::described(bytes.error(), request.data),
                                          false));
  }
  timing.b64_ms = ms_since(ports.clock, stage);
  // Restarted before the WAV is created, so `decode_ms` covers creating the file as well as
  // decoding into it.
  stage = ports.clock.now_steady();

  // The WAV's owner removes it on every road, a failed decoding included.
  auto file = create_temp_recording(ports.files, temp_folder, fmt::format("{}{}_", kVoiceClipTempPrefix, clip),
                                    voice_clip_sequence());
  if (!file) return done(fail_before_transcription("WAV create failed: " + file.error().message, true));
  std::optional<TempRecording> wav(std::in_place, file->path(), ports.files, "voice_clip", kClipLogTarget);
  (void)ports.files.close(*file);  // the decoder opens it again by its path
  // A std::exception from either decoder becomes an ordinary error, so `done` is still answered.
  std::expected<void, std::string> decoded = [&]() -> std::expected<void, std::string> {
    try {
      if (ports.decode) return ports.decode(*bytes, wav->path());
      return decode_voice_clip(*bytes, wav->path(), ports.files, ports.diagnostics);
    } catch (const std::exception& failure) {
      return std::unexpected(fmt::format("AAC decode task panicked: {}", failure.what()));
    }
  }();
  if (!decoded) return done(fail_before_transcription(std::move(decoded.error()), true));
  timing.decode_ms = ms_since(ports.clock, stage);

  set_record(state, VoiceClipRecord{wav->path(), clip});
  stage = ports.clock.now_steady();
  // ShortDone is a std::function and needs a copyable callable; through the shared pointer all
  // copies of the callback refer to one owner.
  auto owned = std::make_shared<std::optional<TempRecording>>(std::move(wav));
  // A copy, since the callback may run before `transcribe` returns and would then have reset the
  // owner.
  const std::filesystem::path path = (*owned)->path();
  // `state` is captured by reference: the caller must keep it alive until `done` has been called.
  ports.transcribe(path, request.model_dir,
                   [owned, &state, ports, timing, started, stage, clip, done = std::move(done)](
                       ShortOutcome transcript) mutable {
                     timing.sidecar_ms = ms_since(ports.clock, stage);
                     if (transcript) {
                       timing.engine = transcript->engine;
                       timing.model_load_ms = transcript->model_load_ms;
                       timing.wav_load_ms = transcript->wav_load_ms;
                       timing.infer_ms = transcript->infer_ms;
                     }
                     // Emptying the optional drops the WAV for every copy of the callback, before
                     // the event or the answer goes out.
                     owned->reset();
                     set_record(state, std::nullopt);
                     timing.total_ms = ms_since(ports.clock, started);
                     log_voice_clip_timing(clip, timing);

                     if (!transcript) {
                       logging::warn(kClipLogTarget, "[voice_clip] transcribe failed (clip {}): {}", clip,
                                     transcript.error());
                       return done(std::unexpected(std::move(transcript.error())));
                     }
                     // The payload copies the text before `done` moves it away, so the event goes
                     // first; a failed clip emits none.
                     OrderedJson payload;
                     payload["clip_id"] = clip;
                     payload["transcript"] = transcript->text;
                     if (ports.emit) ports.emit(payload);
                     done(std::move(transcript->text));
                   });
}

}  // namespace palisor::voice

#include "voice/voice_clip.hpp"

#include "child_io/line_text.hpp"
#include "core/logging.hpp"
#include "voice/voice_request.hpp"
#include "voice/voice_response.hpp"
#include "voice/voice_sidecar.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace palisor::voice {
namespace {

using namespace std::chrono_literals;

// The three ways an exchange loses its child, with their texts.
struct LostChild {
  const char* terminate_failed;  // "{}": the termination's error
  const char* respawning;        // "{}": the attempt counter
  const char* used_up;
};
constexpr LostChild kSendFailed{"Voice sidecar send failed; {}",
                                "[voice_clip] sidecar send failed — respawning (attempt {})",
                                "Voice sidecar not running after retries"};
constexpr LostChild kChannelGone{"Voice sidecar response channel unavailable; {}",
                                 "[voice_clip] response channel gone — respawning (attempt {})",
                                 "Voice sidecar response channel not available after retries"};
constexpr LostChild kClosed{"Voice sidecar closed unexpectedly; {}",
                            "[voice_clip] sidecar closed — respawning (attempt {})",
                            "Voice sidecar closed unexpectedly after retries"};
// A program that answered while no request waited: ended before the request is written.
constexpr LostChild kOutOfStep{"The voice program answered out of turn and was restarted. Try again.; {}",
                               "[voice_clip] sidecar answered while no request waited — respawning (attempt {})",
                               kOutOfTurn.data()};

constexpr int kAttempts = 3;

long long whole_seconds(clock::Duration duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

bool child_running(VoiceSidecarState& state) {
  std::lock_guard lock(state.stdin_mutex);
  return state.stdin.has_value();
}

bool send_line(VoiceSidecarState& state, std::string line) {
  std::lock_guard lock(state.stdin_mutex);
  return state.stdin && state.stdin->send(std::move(line));
}

std::string ended_out_of_turn(VoiceSidecarState& state, ResponseFence::Hold& fence, clock::Clock& clock) {
  auto terminated = terminate_voice_sidecar(state, fence, clock);
  if (!terminated) return fmt::format("{}; {}", kOutOfTurn, terminated.error());
  return std::string(kOutOfTurn);
}

// Waits for the "short_transcript" reply; a lost child answers nothing and sets `lost`. The
// answer of another request ends the child and answers kOutOfTurn.
std::expected<std::optional<ShortTranscript>, std::string> await_transcript(VoiceSidecarState& state,
                                                                            ResponseFence::Hold& fence,
                                                                            clock::Clock& clock,
                                                                            clock::SteadyTime deadline,
                                                                            ShortRequestLimits limits,
                                                                            const LostChild*& lost,
                                                                            std::optional<std::string>& error_answer) {
  for (;;) {
    const clock::Duration left = deadline - clock.now_steady();
    const bool limit_first = limits.reply_limit && *limits.reply_limit < left;
    const clock::Duration wait = limit_first ? *limits.reply_limit : std::max(left, clock::Duration::zero());
    auto next = wait > clock::Duration::zero() ? fence.receiver()->recv(clock, wait)
                                               : WaitOutcome<std::string>::timed_out();
    if (next.kind == WaitKind::Closed) {
      lost = &kClosed;
      return std::nullopt;
    }
    if (next.kind == WaitKind::TimedOut) {
      const long long seconds = whole_seconds(limit_first ? *limits.reply_limit : limits.budget);
      auto terminated = terminate_voice_sidecar(state, fence, clock);
      if (!terminated) return std::unexpected(fmt::format("Voice transcription timed out ({}s); {}", seconds, terminated.error()));
      return std::unexpected(fmt::format("Voice transcription timed out ({}s) — sidecar may be hung", seconds));
    }
    auto reply = read_voice_response(*next.item);
    if (!reply || !answers_a_request(*reply)) continue;
    if (auto* error = std::get_if<Error>(&*reply)) {
      error_answer = fmt::format("Transcription failed: {}", error->message);
      return std::nullopt;
    }
    if (auto* transcript = std::get_if<ShortTranscript>(&*reply)) return std::move(*transcript);
    report_out_of_turn(reply_tag(*reply), "instead of the short transcription's answer");
    return std::unexpected(ended_out_of_turn(state, fence, clock));
  }
}

}  // namespace

ShortRequestLimits voice_clip_limits() { return {30s, 55s}; }

ShortRequestLimits dictation_limits(std::chrono::duration<double> recording) {
  const double counted = std::clamp(recording.count(), 0.0, 305.0);
  const auto both = std::chrono::duration_cast<clock::Duration>(30s + std::chrono::duration<double>(counted / 4));
  return {both, both};
}

std::string trim_unicode_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  while (start < length) {
    std::int32_t at = start;
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = at;
  }
  std::int32_t end = length;
  while (end > start) {
    std::int32_t at = end;
    UChar32 c;
    U8_PREV(bytes, start, at, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = at;
  }
  return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

bool is_blank_transcript(std::string_view trimmed) {
  if (trimmed.empty()) return true;
  if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return false;
  return trimmed.substr(1, trimmed.size() - 2).find(']') == std::string_view::npos;
}

namespace {

// One short transcription on its way: what each step needs and what the attempts so far left.
struct ShortRequest {
  std::shared_ptr<VoiceSidecarState> state;
  std::shared_ptr<Runtime> runtime;  // shared: the request outlives no clock it reads
  std::string model_dir;
  ShortRequestLimits limits;
  clock::SteadyTime deadline;
  std::string line;  // the request line, with its line feed
  ShortDone done;
  int attempts = 0;
  std::optional<std::uint64_t> loaded_ms;  // set when this request loaded the model
};

void ask(const std::shared_ptr<ShortRequest>& request);

// A preload that ended a short transcription answers in the transcription's words: its own
// time-outs are the transcription's time-out of its whole budget; every other failure keeps its text.
std::string transcription_words(PreloadError preload_error, const ShortRequestLimits& limits) {
  const long long seconds = whole_seconds(limits.budget);
  std::string words;
  switch (preload_error.kind) {
    case PreloadFailure::FenceTimedOut:
      words = fmt::format("Voice transcription timed out ({}s) waiting for the response fence", seconds);
      break;
    case PreloadFailure::StartTimedOut:
    case PreloadFailure::ReplyTimedOut:
      words = fmt::format("Voice transcription timed out ({}s) — sidecar may be hung", seconds);
      break;
    case PreloadFailure::ProgramEnding:
    case PreloadFailure::Other:
      return std::move(preload_error.text);
  }
  logging::info(kAudioSidecarTarget, "[voice_clip] the model's load ended the transcription: {}", preload_error.text);
  return words;
}

// The transcription's exchange, the fence held: the answer, or nothing when the child was lost
// and ended and another attempt is due.
std::optional<ShortOutcome> transcribe_exchange(ShortRequest& request, ResponseFence::Hold& fence) {
  clock::Clock& clock = request.runtime->clock();
  VoiceSidecarState& state = *request.state;
  const LostChild* lost = nullptr;
  std::optional<ShortTranscript> transcript;
  std::optional<std::string> failed;  // an answer that is an error
  if (stray_before_request(fence)) {
    lost = &kOutOfStep;
  } else if (!send_line(state, request.line)) {
    lost = &kSendFailed;
  } else if (!fence.receiver()) {
    lost = &kChannelGone;
  } else {
    // A time-out and an answer out of turn have ended the child; an "error" answer keeps it.
    auto awaited = await_transcript(state, fence, clock, request.deadline, request.limits, lost, failed);
    if (!awaited) return std::unexpected(std::move(awaited.error()));
    transcript = std::move(*awaited);
  }
  if (lost != nullptr) {
    auto terminated = terminate_voice_sidecar(state, fence, clock);
    if (!terminated) return std::unexpected(fmt::format(fmt::runtime(lost->terminate_failed), terminated.error()));
    if (++request.attempts >= kAttempts) return std::unexpected(std::string(lost->used_up));
    voice_diagnostic(state.settings, fmt::format(fmt::runtime(lost->respawning), request.attempts));
    return std::nullopt;
  }
  // The answer is in: the exchange ends on the program's pong, so nothing it wrote for this
  // request is left for the next one; the wait for it stays within the request's budget.
  if (end_exchange(state, fence, clock, request.deadline) == Barrier::OutOfTurn) {
    return std::unexpected(ended_out_of_turn(state, fence, clock));
  }
  if (failed) return std::unexpected(std::move(*failed));

  ShortTranscription result;
  result.text = trim_unicode_space(transcript->text);
  if (is_blank_transcript(result.text)) return std::unexpected(std::string(kBlankAudio));
  result.model_load_ms = transcript->model_load_ms;
  if (request.loaded_ms && transcript->model_load_ms.value_or(0) == 0) result.model_load_ms = request.loaded_ms;
  result.duration_sec = transcript->duration_sec;
  result.wav_load_ms = transcript->wav_load_ms;
  result.infer_ms = transcript->infer_ms;
  result.engine = std::move(transcript->engine);
  return result;
}

// Waits for the fence and runs the exchange; a lost child sends the request back to `ask`.
void transcribe_in_turn(const std::shared_ptr<ShortRequest>& request) {
  request->state->fence.enter(
      *request->runtime, request->deadline,
      [request](ResponseFence::Hold held) {
        // The clock is held for the exchange's waits and a next attempt's: the program's end may
        // let go of its own.
        const std::shared_ptr<clock::Clock> clock_held = request->runtime->clock_share();
        std::optional<ShortOutcome> outcome = [&]() -> std::optional<ShortOutcome> {
          ResponseFence::Hold fence = std::move(held);  // released before the next step
          if (!clock_held) return std::unexpected(std::string(kProgramEnded));
          return transcribe_exchange(*request, fence);
        }();
        if (!outcome) return ask(request);
        request->done(std::move(*outcome));
      },
      [request](FenceRefusal refusal) {
        if (refusal != FenceRefusal::TimedOut) return request->done(std::unexpected(fence_refusal_text(refusal)));
        request->done(std::unexpected(fmt::format("Voice transcription timed out ({}s) waiting for the response fence",
                                                  whole_seconds(request->limits.budget))));
      });
}

// One attempt: the child started and loaded when none runs, then the transcription in its turn.
void ask(const std::shared_ptr<ShortRequest>& request) {
  if (child_running(*request->state)) return transcribe_in_turn(request);
  voice_sidecar_invoke(request->state, request->runtime, request->model_dir, request->deadline,
                       [request](PreloadOutcome loaded) {
                         if (loaded) {
                           request->loaded_ms = *loaded;
                           return transcribe_in_turn(request);
                         }
                         // The program's stop refuses every later attempt too: none is made.
                         if (loaded.error().kind != PreloadFailure::ProgramEnding &&
                             request->runtime->clock().now_steady() < request->deadline &&
                             ++request->attempts < kAttempts) {
                           voice_diagnostic(request->state->settings,
                                            fmt::format("[voice_clip] preload failed ({}) — retrying (attempt {})",
                                                        loaded.error().text, request->attempts));
                           return ask(request);
                         }
                         request->done(std::unexpected(transcription_words(loaded.error(), request->limits)));
                       });
}

}  // namespace

void voice_invoke_with_respawn(std::shared_ptr<VoiceSidecarState> state, std::shared_ptr<Runtime> runtime,
                               const std::filesystem::path& audio_path, std::string model_dir,
                               ShortRequestLimits limits, ShortDone done) {
  // Characters of the path that have no Unicode form become U+FFFD; the encoder cannot fail then.
  std::string line = serialize_voice_request(TranscribeShort{child_io::valid_utf8(audio_path.native()), model_dir,
                                                             std::string(kPreloadModelSize)}) + "\n";
  const clock::SteadyTime deadline = runtime->clock().now_steady() + limits.budget;
  ask(std::make_shared<ShortRequest>(ShortRequest{.state = std::move(state),
                                                  .runtime = std::move(runtime),
                                                  .model_dir = std::move(model_dir),
                                                  .limits = limits,
                                                  .deadline = deadline,
                                                  .line = std::move(line),
                                                  .done = std::move(done),
                                                  .attempts = 0,
                                                  .loaded_ms = std::nullopt}));
}

}  // namespace palisor::voice

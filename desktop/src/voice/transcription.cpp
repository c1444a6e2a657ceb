/*
 * Runs one transcription in a child process of its own and reports progress, the transcript or a
 * failure as app events. A run starts the child, stores it in the shared slot, awaits its hello,
 * sends the request, reads replies until a transcript or an error, and shuts the child down. The
 * slot `state.child`, guarded by its mutex, settles who ends a stored child: whoever takes it out
 * does so, either the run itself or cancel_transcription on another thread.
 */
#include "voice/transcription.hpp"

#include "sidecar/cpu_floor.hpp"
#include "sidecar/handshake.hpp"
#include "child_io/line_text.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "voice/voice_request.hpp"
#include "voice/voice_sidecar.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stop_token>
#include <utility>

namespace palisor::voice {
namespace {


// Writes the whole text to the pipe; the system's error text on failure.
std::expected<void, std::string> write_all(int fd, std::string_view text) {
  // A pipe may accept only part of the text: if 4 of 10 bytes are taken, the next pass writes the
  // remaining 6.
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EPIPE stands in for it.
    if (wrote <= 0) return std::unexpected(std::string(std::strerror(wrote < 0 ? errno : EPIPE)));
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

// Kills the child unless it has ended, and reaps it.
void kill_and_reap(process::LongLivedChild& child, clock::Clock& clock) {
  // If the kill fails, the wait is skipped: it has no time limit and could block forever on a
  // child that still runs.
  if (!child.try_wait() && !child.kill()) return;
  child.wait(clock, std::nullopt);
}

// "shutdown", then the child's exit within the settings' wait, else a kill.
void shut_down(process::LongLivedChild& child, int& stdin_fd, const VoiceSettings& settings, clock::Clock& clock) {
  if (stdin_fd >= 0) {
    (void)write_all(stdin_fd, serialize_voice_request(Shutdown{}) + "\n");
    ::close(stdin_fd);
    // The caller shares this variable by reference; -1 keeps transcribe_audio from closing the
    // same number again, when it might already belong to another file.
    stdin_fd = -1;
  }
  if (child.wait(clock, settings.shutdown_wait)) return;
  kill_and_reap(child, clock);
}

// Takes our child out of the slot; false when it is no longer there (cancelled).
bool take_own_child(AudioSidecarState& state, const std::shared_ptr<process::LongLivedChild>& child) {
  std::lock_guard lock(state.mutex);
  // Compared by identity, not just for emptiness: after a cancel, a later run may have put its own
  // child in the slot, and that one must stay.
  if (state.child != child) return false;
  state.child.reset();
  return true;
}

shell::OrderedJson segment_json(const Segment& segment) {
  shell::OrderedJson json;
  json["speaker_id"] = segment.speaker_id;
  json["label"] = segment.label;
  json["text"] = segment.text;
  json["start_sec"] = segment.start_sec;
  json["end_sec"] = segment.end_sec;
  return json;
}

shell::OrderedJson talk_time_json(const TalkTime& talk) {
  shell::OrderedJson json;
  json["speaker_id"] = talk.speaker_id;
  // A missing label is sent as null, so the key is present in either case.
  json["label"] = talk.label ? shell::OrderedJson(*talk.label) : shell::OrderedJson(nullptr);
  json["total_seconds"] = talk.total_seconds;
  json["percentage"] = talk.percentage;
  return json;
}

}  // namespace

bool store_transcription_child(AudioSidecarState& state, const std::shared_ptr<process::LongLivedChild>& child) {
  std::lock_guard lock(state.mutex);
  // An occupied slot is refused, not replaced, which limits each state to one stored transcription
  // at a time.
  if (state.child) return false;
  state.child = child;
  return true;
}

void emit_transcription_complete(const AppHandle& app, const Transcript& transcript) {
  shell::OrderedJson payload;
  payload["segments"] = shell::OrderedJson::array();
  for (const Segment& segment : transcript.segments) payload["segments"].push_back(segment_json(segment));
  payload["talk_time"] = shell::OrderedJson::array();
  for (const TalkTime& talk : transcript.talk_time) payload["talk_time"].push_back(talk_time_json(talk));
  payload["full_transcript"] = transcript.full_transcript;
  payload["total_duration_sec"] = transcript.total_duration_sec;
  (void)app.emit(std::string(kCompleteEvent), payload);
}

void emit_transcription_error(const AppHandle& app, std::string_view message) {
  shell::OrderedJson payload;
  payload["message"] = message;
  (void)app.emit(std::string(kErrorEvent), payload);
}

std::expected<void, std::string> drive_transcribe_frames(const AppHandle& app, child_io::LineSource& lines,
                                                         const VoiceSettings& settings) {
  for (;;) {
    auto next = child_io::recv_child_line(lines, app.runtime().clock(), std::nullopt);
    // No time limit is set, so a slow recording is not cut off; a child that ends, also through a
    // cancel, breaks the wait. An overlong line ends the run too.
    if (next.kind != WaitKind::Item || next.item->overlong) return std::unexpected(std::string(kStoppedEarly));
    auto reply = read_voice_response(next.item->text);
    if (!reply) {
      voice_diagnostic(settings, fmt::format("[audio_sidecar] parse error: {} (line: {})", reply.error(),
                                             child_io::first_chars(next.item->text, 200)));
      // A line that cannot be read is noted with at most its first 200 characters and skipped; it
      // does not fail the run.
      continue;
    }
    if (const auto* progress = std::get_if<Progress>(&*reply)) {
      shell::OrderedJson payload;
      payload["chunks_done"] = progress->chunks_done;
      payload["chunks_total"] = progress->chunks_total;
      (void)app.emit(std::string(kProgressEvent), payload);
    } else if (const auto* transcript = std::get_if<Transcript>(&*reply)) {
      emit_transcription_complete(app, *transcript);
      return {};
    } else if (const auto* error = std::get_if<Error>(&*reply)) {
      return std::unexpected(error->message);
    }
  }
}

std::expected<void, std::string> transcribe_audio(const AppHandle& app, AudioSidecarState& state,
                                                  const TranscriptionRequest& request) {
  const VoiceSettings& settings = state.settings;
  clock::Clock& clock = app.runtime().clock();
  auto started = start_voice_process(settings);
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<process::LongLivedChild> child = std::move(started->child);
  int stdin_fd = started->stdin;
  child_io::LineSource lines(started->stdout, child_io::kStdoutLineBound, kVoiceOverlongKeep, true,
                             child->end_signal());
  // Stderr is emptied alongside, since a child blocked on a full stderr pipe would stop answering
  // on stdout.
  start_stderr_drain(child->take_stderr(), child->end_signal());

  // Stored before the hello is awaited, so a cancel can reach a child that is still starting. When
  // refused, this run ends only its own child and emits no error event, as the other run goes on.
  if (!store_transcription_child(state, child)) {
    ::close(stdin_fd);
    kill_and_reap(*child, clock);
    return std::unexpected(std::string(kAlreadyRunning));
  }
  // The program's stop cancels the run as cancel_transcription does (at once when it was asked
  // already); the callback is gone before this function returns.
  const std::stop_callback cancel_at_stop(app.runtime().stop_token(), [&state, &clock] {
    // Relies on the child being stored already: with a stop asked for earlier, this runs during
    // registration and would find an empty slot otherwise.
    cancel_transcription(state, clock);
  });

  std::expected<void, std::string> run;
  auto hello = sidecar::await_sidecar_hello(lines, clock, settings.hello_timeout, kVoiceProgramName,
                                            kVoiceProtocolVersion,
                                            [&settings](std::string_view line) { voice_diagnostic(settings, line); });
  if (!hello) {
    run = std::unexpected(
        voice_start_failure_words(sidecar::explain_missing_handshake(hello.error(), *child, clock, settings.exit_wait)));
  } else {
    Transcribe transcribe{request.audio_path, request.model_dir, request.sortformer_path};
    run = write_all(stdin_fd, serialize_voice_request(transcribe) + "\n");
    // Replies are awaited only after the whole request was written; otherwise the unlimited wait
    // could be for an answer to a request the child never received.
    if (run) run = drive_transcribe_frames(app, lines, settings);
  }

  // Taking the child back settles the race with a cancel. If it is gone, the cancelling thread
  // kills and reaps it, so the orderly shutdown is skipped.
  const bool cancelled = !take_own_child(state, child);
  if (!cancelled) shut_down(*child, stdin_fd, settings, clock);
  // Still open only after a cancel, since shut_down closes it and sets -1.
  if (stdin_fd >= 0) ::close(stdin_fd);
  // A finished run wins over a late cancel: the transcript event has already gone out, so the
  // result stays a success.
  if (run) return {};
  // Returned before the error event is emitted, so a cancelled run is reported to its caller
  // alone.
  if (cancelled) return std::unexpected(std::string(kCancelled));
  emit_transcription_error(app, run.error());
  return run;
}

void cancel_transcription(AudioSidecarState& state, clock::Clock& clock) {
  std::shared_ptr<process::LongLivedChild> child;
  {
    std::lock_guard lock(state.mutex);
    child = std::move(state.child);
    state.child.reset();
  }
  // An empty slot means that no run has stored a child or that the child was already taken out to
  // be ended.
  if (!child) return;
  // Done after the lock is released, so take_own_child in the run is not held up while the child
  // is reaped.
  kill_and_reap(*child, clock);
}

}  // namespace palisor::voice

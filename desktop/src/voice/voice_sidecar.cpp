#include "voice/voice_sidecar.hpp"

#include "child_io/child_thread.hpp"
#include "child_io/stdin_writer.hpp"

#include "core/child_log_rate.hpp"
#include "core/logging.hpp"
#include "child_io/line_text.hpp"
#include "voice/voice_request.hpp"
#include "voice/voice_response.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace palisor::voice {
namespace {


// Runs the start operation on a thread of its own and waits for it until `deadline`; a start
// still running then is abandoned (its child killed, its result dropped), so the exchange on the
// fence's lane ends at its deadline whatever the start does. The start's thread shares the
// runtime, whose clock its hello wait reads.
std::optional<VoiceStartResult> run_start(VoiceSidecarState& state, const std::shared_ptr<Runtime>& runtime,
                                          clock::SteadyTime deadline) {
  clock::Clock& clock = runtime->clock();
  VoiceStartArgs args{&clock, state.settings, std::make_shared<StartWatch>()};
  auto [sender, receiver] = Channel<VoiceStartResult>::make();
  VoiceStartOperation operation = state.start();
  // A thread that cannot start drops the sender: the wait then ends at once, as abandoned.
  (void)child_io::start_child_thread("start palisor-audio", [operation = std::move(operation), args,
                                                             clock_held = runtime->clock_share(),
                                                             sender = std::move(sender)] {
    (void)sender.send(operation(args));
  });
  const clock::Duration left = deadline - clock.now_steady();
  if (left > clock::Duration::zero()) {
    auto outcome = receiver.recv(clock, left);
    if (outcome.kind == WaitKind::Item) return std::move(*outcome.item);
  }
  args.watch->abandon();
  return std::nullopt;
}

// Installs a started child: its three tasks, then the child slot, the receiver, the stdin sender.
void install(VoiceSidecarState& state, const std::shared_ptr<Runtime>& runtime, ResponseFence::Hold& fence,
             SpawnedVoiceSidecar spawned) {
  start_stderr_drain(std::exchange(spawned.stderr, -1), spawned.child->end_signal());
  auto [line_sender, line_receiver] = LineQueue::make();
  const VoiceSettings settings = state.settings;
  // The voice program's own tag and name: its records are not the inference program's. It keeps
  // no progress, so its writer reads no clock.
  child_io::start_stdin_writer(std::exchange(spawned.stdin, -1), std::move(line_receiver),
                               child_io::StdinWriterSetup{.child_name = std::string(kVoiceProgramName),
                                                          .tag = "[audio_sidecar] ",
                                                          .diagnostic =
                                                              [settings](std::string_view line) {
                                                                voice_diagnostic(settings, line);
                                                              },
                                                          .on_failure = nullptr,
                                                          .end = spawned.child->end_signal(),
                                                          .clock = nullptr});
  auto [reply_sender, reply_receiver] = ReplyLines::make();
  // A reader that cannot start drops its sender: the exchange then finds the queue closed.
  (void)child_io::start_child_thread(
      "stdout palisor-audio",
      [lines = spawned.stdout, replies = std::move(reply_sender), clock_held = runtime->clock_share()]() mutable {
        forward_voice_stdout(lines, std::move(replies), *clock_held);
      });
  {
    std::lock_guard lock(state.child_mutex);
    state.child = std::move(spawned.child);
  }
  fence.receiver() = std::move(reply_receiver);
  std::lock_guard lock(state.stdin_mutex);
  state.stdin = std::move(line_sender);
}

std::optional<LineQueue::Sender> copy_stdin(VoiceSidecarState& state) {
  std::lock_guard lock(state.stdin_mutex);
  return state.stdin;
}

std::string with_termination(std::string text, const std::expected<void, std::string>& terminated) {
  if (terminated) return text;
  return fmt::format("{}; {}", text, terminated.error());
}

// A preload's failure of a kind a caller may word its own way, or of any other kind.
std::unexpected<PreloadError> failed(PreloadFailure kind, std::string text) {
  return std::unexpected(PreloadError{kind, std::move(text)});
}
std::unexpected<PreloadError> failed(std::string text) { return failed(PreloadFailure::Other, std::move(text)); }

// The preload's exchange, the fence held: the steps after the wait for it.
PreloadOutcome preload_exchange(VoiceSidecarState& state, const std::shared_ptr<Runtime>& runtime,
                                ResponseFence::Hold& fence, std::string_view model_dir, clock::SteadyTime deadline) {
  clock::Clock& clock = runtime->clock();
  // A program that answered while no request waited is out of step: a fresh one is started.
  if (stray_before_request(fence)) {
    if (auto ended = terminate_voice_sidecar(state, fence, clock); !ended) {
      return failed(with_termination(std::string(kOutOfTurn), ended));
    }
  }
  if (!copy_stdin(state)) {
    if (auto cleared = terminate_voice_sidecar(state, fence, clock); !cleared) return failed(cleared.error());
    auto started = run_start(state, runtime, deadline);
    if (!started) {
      return failed(PreloadFailure::StartTimedOut, "Voice sidecar invocation timed out while starting the sidecar");
    }
    if (!*started) return failed(std::move(started->error()));
    install(state, runtime, fence, std::move(**started));
  }

  const std::string line = serialize_voice_request(Preload{std::string(model_dir), std::string(kPreloadModelSize)}) + "\n";
  auto sender = copy_stdin(state);
  if (!sender) return failed("Voice sidecar stdin not available");
  if (!sender->send(line)) {
    // The writer has ended with its child's input: the child is dead or deaf, so it goes.
    sender.reset();
    return failed(with_termination("Send error: channel closed", terminate_voice_sidecar(state, fence, clock)));
  }
  sender.reset();
  if (!fence.receiver()) return failed("Voice sidecar response channel not available");

  const clock::SteadyTime reply_deadline = std::min(deadline, clock.now_steady() + kPreloadReplyLimit);
  PreloadOutcome answer;
  for (;;) {
    const clock::Duration left = reply_deadline - clock.now_steady();
    auto next = left > clock::Duration::zero() ? fence.receiver()->recv(clock, left)
                                               : WaitOutcome<std::string>::timed_out();
    if (next.kind == WaitKind::TimedOut) {
      auto terminated = terminate_voice_sidecar(state, fence, clock);
      if (terminated) return failed(PreloadFailure::ReplyTimedOut, "Voice model preload timed out — sidecar may be hung");
      return failed(PreloadFailure::ReplyTimedOut, fmt::format("Voice model preload timed out; {}", terminated.error()));
    }
    if (next.kind == WaitKind::Closed) {
      return failed(with_termination("Voice sidecar closed unexpectedly", terminate_voice_sidecar(state, fence, clock)));
    }
    auto reply = read_voice_response(*next.item);
    if (!reply || !answers_a_request(*reply)) continue;
    if (const auto* ready = std::get_if<PreloadReady>(&*reply)) {
      answer = ready->load_time_ms;
    } else if (const auto* error = std::get_if<Error>(&*reply)) {
      answer = failed(fmt::format("Preload failed: {}", error->message));
    } else {
      // The answer of another request than this preload.
      report_out_of_turn(reply_tag(*reply), "instead of the preload's answer");
      return failed(with_termination(std::string(kOutOfTurn), terminate_voice_sidecar(state, fence, clock)));
    }
    break;
  }
  if (end_exchange(state, fence, clock, deadline) == Barrier::OutOfTurn) {
    return failed(with_termination(std::string(kOutOfTurn), terminate_voice_sidecar(state, fence, clock)));
  }
  return answer;
}

}  // namespace

void voice_sidecar_invoke(std::shared_ptr<VoiceSidecarState> state, std::shared_ptr<Runtime> runtime,
                          std::string model_dir, clock::SteadyTime deadline, PreloadDone done) {
  ResponseFence& fence = state->fence;
  Runtime& entered = *runtime;
  fence.enter(
      entered, deadline,
      [state, runtime = std::move(runtime), model_dir = std::move(model_dir), deadline, done](ResponseFence::Hold held) {
        // The clock is held for the exchange's waits: the program's end may let go of its own.
        const std::shared_ptr<clock::Clock> clock_held = runtime->clock_share();
        PreloadOutcome outcome = [&]() -> PreloadOutcome {
          ResponseFence::Hold fence_held = std::move(held);  // released before the answer
          if (!clock_held) return failed(PreloadFailure::ProgramEnding, std::string(kProgramEnded));
          return preload_exchange(*state, runtime, fence_held, model_dir, deadline);
        }();
        done(std::move(outcome));
      },
      [done](FenceRefusal refusal) {
        const PreloadFailure kind = refusal == FenceRefusal::TimedOut   ? PreloadFailure::FenceTimedOut
                                    : refusal == FenceRefusal::Stopping ? PreloadFailure::ProgramEnding
                                                                        : PreloadFailure::Other;
        done(failed(kind, fence_refusal_text(refusal)));
      });
}

std::expected<void, std::string> terminate_voice_sidecar(VoiceSidecarState& state, ResponseFence::Hold& fence,
                                                         clock::Clock& clock) {
  fence.receiver().reset();
  {
    std::optional<LineQueue::Sender> dropped;
    std::lock_guard lock(state.stdin_mutex);
    dropped = std::move(state.stdin);
    state.stdin.reset();
  }
  std::unique_ptr<process::LongLivedChild> child;
  {
    std::lock_guard lock(state.child_mutex);
    child = std::move(state.child);
  }
  if (!child) return {};
  auto put_back = [&] {
    std::lock_guard lock(state.child_mutex);
    state.child = std::move(child);
  };
  if (!child->try_wait()) {
    if (!child->kill()) {
      const std::string kill_error = std::strerror(errno);
      if (child->try_wait()) return {};
      put_back();
      return std::unexpected(fmt::format("failed to terminate voice sidecar: {}", kill_error));
    }
  }
  child->wait(clock, std::nullopt);
  return {};
}

bool answers_a_request(const Response& reply) {
  return std::holds_alternative<PreloadReady>(reply) || std::holds_alternative<ShortTranscript>(reply) ||
         std::holds_alternative<Error>(reply) || std::holds_alternative<Transcript>(reply);
}

std::string_view reply_tag(const Response& reply) {
  static constexpr std::string_view kReplyTags[] = {"hello",         "pong",             "ok",       "error",
                                                    "preload_ready", "short_transcript", "progress", "transcript"};
  return kReplyTags[reply.index()];
}

void report_out_of_turn(std::string_view tag, std::string_view when) {
  logging::warn(kAudioSidecarTarget,
                "[audio_sidecar] palisor-audio wrote a \"{}\" reply {}: it answers no request now in the exchange, "
                "so the program is ended and the next request starts it anew",
                tag, when);
}

bool stray_before_request(ResponseFence::Hold& fence) {
  if (!fence.receiver()) return false;
  std::string stray;
  std::size_t count = 0;
  while (auto line = fence.receiver()->try_recv()) {
    ++count;
    if (!stray.empty()) continue;
    if (auto reply = read_voice_response(*line); reply && answers_a_request(*reply)) stray = reply_tag(*reply);
  }
  // Lines pushed out at the queue's bound while none read them count as well.
  count += fence.receiver()->discard_unclaimed();
  if (count > 0) {
    logging::info(kAudioSidecarTarget, "[audio_sidecar] replies discarded before the request (none awaited them): {}",
                  count);
  }
  if (stray.empty()) return false;
  report_out_of_turn(stray, "while no request waited");
  return true;
}

Barrier end_exchange(VoiceSidecarState& state, ResponseFence::Hold& fence, clock::Clock& clock,
                     clock::SteadyTime deadline) {
  const auto ended = [&] {
    (void)terminate_voice_sidecar(state, fence, clock);
    return Barrier::Ended;
  };
  const clock::SteadyTime until = std::min(deadline, clock.now_steady() + kBarrierLimit);
  // No time left for a pong: the program may still write for this request, so it goes.
  if (until <= clock.now_steady()) return ended();
  auto sender = copy_stdin(state);
  if (!sender || !fence.receiver() || !sender->send(serialize_voice_request(Ping{}) + "\n")) return ended();
  sender.reset();
  for (;;) {
    const clock::Duration left = until - clock.now_steady();
    auto next = left > clock::Duration::zero() ? fence.receiver()->recv(clock, left)
                                               : WaitOutcome<std::string>::timed_out();
    if (next.kind != WaitKind::Item) return ended();
    auto reply = read_voice_response(*next.item);
    if (!reply) continue;
    if (std::holds_alternative<Pong>(*reply)) return Barrier::Clean;
    if (answers_a_request(*reply)) {
      report_out_of_turn(reply_tag(*reply), "after the answer of the request in the exchange");
      return Barrier::OutOfTurn;
    }
  }
}

void forward_voice_stdout(const std::shared_ptr<child_io::LineSource>& lines, ReplyLines::Sender replies,
                          clock::Clock& clock) {
  for (;;) {
    auto next = child_io::recv_child_line(*lines, clock, std::nullopt);
    if (next.kind != WaitKind::Item || next.item->overlong) return;
    const std::size_t weight = next.item->text.size();
    const Delivery delivery = replies.push_out_oldest(std::move(next.item->text), weight);
    if (delivery == Delivery::Refused) return;
    if (delivery == Delivery::FirstOverflow) {
      logging::warn(kAudioSidecarTarget,
                    "[audio_sidecar] replies of palisor-audio pass the reply queue's bound ({} lines, {} MiB): the "
                    "oldest are dropped",
                    sidecar::kReplyQueueItems, sidecar::kReplyQueueBytes / (1024 * 1024));
    }
  }
}

namespace {

// A report of the voice program's lines that the rate left out (Warn, past the rate).
void write_voice_left_out(std::string_view text) {
  if (!logging::enabled(logging::Level::Warn, kVoiceProgramName)) return;
  logging::write_admitted(logging::Level::Warn, kVoiceProgramName, text);
}

}  // namespace

child_io::StderrSink voice_stderr_sink(clock::Clock& clock) {
  // The child's lines enter the log at the log's rate for a child, one rate per start; the rest
  // are counted.
  auto rate = std::make_shared<ChildLogRate>();
  return child_io::StderrSink{
      .form = child_io::StderrForm::AsWritten,
      .line =
          [&clock, rate](const child_io::StderrLine& line) {
            const std::string text = child_io::valid_utf8(line.text);
            const bool gpu_warning = text.size() >= 5 && text.starts_with("[gpu]") &&
                                     text.find("whisper on Vulkan device") == std::string::npos;
            write_child_record(*rate, clock.now_steady(), ChildRecord::Chatter,
                               gpu_warning ? logging::Level::Warn : logging::Level::Info, kVoiceProgramName, text,
                               write_voice_left_out);
          },
      .ended = [rate] { report_child_left_out(*rate, write_voice_left_out); },
  };
}

void start_stderr_drain(int fd, process::EndSignal end) {
  (void)child_io::start_stderr_reader("stderr palisor-audio", fd, voice_stderr_sink(clock::system_clock()),
                                      std::move(end));
}

}  // namespace palisor::voice

// The resident voice sidecar: the preload exchange that starts the child when none runs
// (`voice_sidecar_invoke`), its termination, and the tasks that serve a started child (its
// standard output into the reply queue, its standard error into the log), each on a thread of
// its own (child_io). A request waits for the response fence holding no thread; its exchange
// runs on the fence's lane and answers from there.
#pragma once

#include "core/runtime.hpp"
#include "child_io/line_source.hpp"
#include "child_io/stderr_reader.hpp"
#include "voice/voice_response.hpp"
#include "voice/voice_sidecar_state.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace palisor::voice {

inline constexpr std::string_view kPreloadModelSize = "small.en";
inline constexpr clock::Duration kPreloadReplyLimit = std::chrono::seconds(45);
inline constexpr clock::Duration kPreloadCommandLimit = std::chrono::seconds(55);
inline constexpr std::string_view kAudioSidecarTarget = "palisor_lib::audio_sidecar";

// What kind of failure ended a preload, told where it is made: a caller that answers in its own
// words chooses them by the kind, and the text stands for the rest.
enum class PreloadFailure {
  FenceTimedOut,  // its deadline passed while it waited for the fence
  StartTimedOut,  // its deadline passed while the program started
  ReplyTimedOut,  // no reply came before its reply deadline
  ProgramEnding,  // the program's stop came first (kProgramEnded)
  Other,          // every other failure, in its own text
};
struct PreloadError {
  PreloadFailure kind = PreloadFailure::Other;
  std::string text;
  bool operator==(const PreloadError&) const = default;
};
using PreloadOutcome = std::expected<std::uint64_t, PreloadError>;
using PreloadDone = std::function<void(PreloadOutcome)>;

// What a request is answered when the program wrote a reply that cannot be the answer of the
// request now in the exchange: the program was ended, and the next request starts it anew.
inline constexpr std::string_view kOutOfTurn = "The voice program answered out of turn and was restarted. Try again.";
// The longest wait for the "pong" that ends each exchange once its answer has come (within what
// is left of the request's own deadline).
inline constexpr clock::Duration kBarrierLimit = std::chrono::seconds(5);

// Starts the child when none runs, sends "preload" with `model_dir` and "small.en" and answers
// the reply's load_time_ms through `done` (once, from the fence's lane or, after a time-out in
// line, a worker of `runtime`; the fence is free again by then). `deadline` bounds the fence wait
// and the start; the reply is awaited until the earlier of it and kPreloadReplyLimit after
// sending. The exchange and the child's threads share `runtime`, and hold a share of its clock
// (Runtime::clock_share) while they run, whenever the program lets go of its own hold.
void voice_sidecar_invoke(std::shared_ptr<VoiceSidecarState> state, std::shared_ptr<Runtime> runtime,
                          std::string model_dir, clock::SteadyTime deadline, PreloadDone done);

// Empties the three slots and ends the child (kill, then reap). Call it holding the fence.
std::expected<void, std::string> terminate_voice_sidecar(VoiceSidecarState& state, ResponseFence::Hold& fence,
                                                         clock::Clock& clock);

// Whether a reply answers some request ("preload_ready", "short_transcript", "error",
// "transcript"); "hello", "pong", "ok" and "progress" answer none and are passed over wherever
// they come.
bool answers_a_request(const Response& reply);
// The reply's tag, for the records.
std::string_view reply_tag(const Response& reply);

// One Warn record for a reply the program wrote out of turn ("when" says where it came).
void report_out_of_turn(std::string_view tag, std::string_view when);

// Before each preload and short transcription, the fence held: drops the replies queued while no
// request waited (one Info record with their count) and answers whether one of them answered a
// request (one Warn record then). Such a program is out of step with its requests: the caller
// ends it before it writes its request.
bool stray_before_request(ResponseFence::Hold& fence);

// Ends each exchange once its answer has come: writes "ping" and reads until "pong", at most
// kBarrierLimit and never past the request's `deadline` (the program answers in order, so its
// pong follows whatever it wrote for the request). Replies of no request are passed over. A reply
// that answers a request before the pong is a second answer: one Warn record and OutOfTurn (the
// caller ends the child and answers kOutOfTurn). No pong in time (none at all once the deadline
// has passed), a closed queue or a failed write end the child here (the answer in hand stands):
// Ended.
enum class Barrier { Clean, OutOfTurn, Ended };
Barrier end_exchange(VoiceSidecarState& state, ResponseFence::Hold& fence, clock::Clock& clock,
                     clock::SteadyTime deadline);

// Puts every stdout line of the child into the bounded reply queue, undecoded, in order (one Warn
// when the queue first pushes out unread lines); ends at the end of the output, a read failure
// (also a line that is not UTF-8 or over 64 MiB) or when the receiver is gone. Blocks until then.
void forward_voice_stdout(const std::shared_ptr<child_io::LineSource>& lines, ReplyLines::Sender replies,
                          clock::Clock& clock);

// The sink of the child's standard error (child_io/stderr_reader) that copies it into the log,
// target "palisor-audio": each line as written, cut to 4 KiB, ill-formed UTF-8 as U+FFFD; "[gpu]…"
// lines without "whisper on Vulkan device" at Warn, every other line at Info; the lines pass a
// rate of their own on `clock` (one per sink, so one per start), the counts it leaves out reported
// with the next window's first line and at the end of the stream.
child_io::StderrSink voice_stderr_sink(clock::Clock& clock);

// Reads the child's standard error (owning `fd`) into voice_stderr_sink on the system clock, on a
// thread of its own, until the stream ends or the child has ended (`end`) and its last lines are
// read; nothing for fd -1.
void start_stderr_drain(int fd, process::EndSignal end);

}  // namespace palisor::voice

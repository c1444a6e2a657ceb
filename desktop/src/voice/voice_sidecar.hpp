// The resident voice sidecar: the preload exchange that starts the child when none runs
// (`voice_sidecar_invoke`), its termination, and the tasks that serve a started child (its
// standard output into the reply queue, its standard error into the log), each on a thread of
// its own (child_io). A request waits for the response fence holding no thread; its exchange
// runs on the fence's lane and answers from there.
#pragma once

#include "core/runtime.hpp"
#include "child_io/line_source.hpp"
#include "child_io/stderr_reader.hpp"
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

using PreloadOutcome = std::expected<std::uint64_t, std::string>;
using PreloadDone = std::function<void(PreloadOutcome)>;

// Starts the child when none runs, sends "preload" with `model_dir` and "small.en" and answers
// the reply's load_time_ms through `done` (once, from the fence's lane or, after a time-out in
// line, a worker of `runtime`; the fence is free again by then). `deadline` bounds the fence wait
// and the start; the reply is awaited until the earlier of it and kPreloadReplyLimit after
// sending. `runtime` must outlive the exchange (the program ends the lane's threads first).
void voice_sidecar_invoke(std::shared_ptr<VoiceSidecarState> state, Runtime& runtime, std::string model_dir,
                          clock::SteadyTime deadline, PreloadDone done);

// Empties the three slots and ends the child (kill, then reap). Call it holding the fence.
std::expected<void, std::string> terminate_voice_sidecar(VoiceSidecarState& state, ResponseFence::Hold& fence,
                                                         clock::Clock& clock);

// Drops the replies queued while no request waited (one Info record with their count), so that
// none answers the request about to be written. Call it holding the fence, before each request.
void discard_unclaimed_replies(ResponseFence::Hold& fence);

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

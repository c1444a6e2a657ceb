#include "sidecar/sidecar_supervisor.hpp"

#include "core/overloaded.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "db/state.hpp"
#include "models/adapter_archive.hpp"
#include "sidecar/cpu_floor.hpp"
#include "sidecar/generation_admission.hpp"
#include "child_io/child_thread.hpp"
#include "child_io/line_source.hpp"
#include "child_io/stderr_reader.hpp"
#include "child_io/stdin_writer.hpp"
#include "sidecar/handshake.hpp"
#include "child_io/line_text.hpp"
#include "sidecar/sidecar_binary.hpp"
#include "sidecar/sidecar_state.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <bit>
#include <chrono>

namespace palisor::sidecar {
namespace {

using namespace std::chrono_literals;
using models::SidecarRuntime;

constexpr std::string_view kProgramName = "palisor-infer";
constexpr std::uint8_t kProtocolVersion = 1;
constexpr std::string_view kManagerTarget = "palisor_lib::sidecar_manager";
// How much of an overlong stdout line is kept to quote it.
constexpr std::size_t kOverlongKeep = 1024;

child_io::DiagnosticSink sink_of(const SidecarProcessState& state) {
  return [&state](std::string_view line) { diagnostic_line(state, line); };
}

std::string_view phase_name(ProgressPhase phase) {
  switch (phase) {
    case ProgressPhase::Load: return "load";
    case ProgressPhase::Prefill: return "prefill";
    case ProgressPhase::Generate: return "generate";
  }
  return "load";
}

std::string runtime_option_text(std::optional<SidecarRuntime> runtime) {
  return runtime ? fmt::format("Some({})", models::runtime_text(*runtime)) : std::string("None");
}

// What the reader task keeps of one child.
struct ReaderInput {
  AppHandle app;
  std::shared_ptr<SidecarProcessState> state;
  std::shared_ptr<child_io::LineSource> stdout_lines;
  ReplyChannel::Sender replies;
  std::uint64_t generation;
};

void handle_cpu_fallback(SidecarProcessState& state, std::uint64_t generation) {
  std::lock_guard lock(state.process_mutex);
  if (state.process.generation != generation || state.process.run_state != SidecarRunState::Running ||
      state.process.runtime != SidecarRuntime::LlamaCpp) {
    return;
  }
  state.cpu_fallback_seen.store(true);
  std::lock_guard hello(state.hello_mutex);
  state.selected_backend = "CPU";
  state.gpu = false;
  state.device.reset();
}

void auto_restart_sidecar(const AppHandle& app, SidecarRuntime runtime);

// Into the reply queue, weighed by the line it came from; a receiver that is gone drops it.
void route_reply(const ReplyChannel::Sender& replies, SidecarMessage message, std::size_t weight) {
  if (replies.push_out_oldest(std::move(message), weight) == Delivery::FirstOverflow) {
    logging::warn(kManagerTarget,
                  "[sidecar] replies of palisor-infer pass the reply queue's bound ({} lines, {} MiB): the oldest are "
                  "dropped",
                  kReplyQueueItems, kReplyQueueBytes / (1024 * 1024));
  }
}

void close_handling(const ReaderInput& in) {
  SidecarProcessState& state = *in.state;
  diagnostic_line(state, "[palisor-infer] stdout closed");
  std::shared_ptr<process::LongLivedChild> child;
  std::uint64_t live = 0;
  SidecarRunState run_state;
  {
    std::lock_guard lock(state.process_mutex);
    live = state.process.generation;
    run_state = state.process.run_state;
    child = state.process.child;
  }
  if (live != in.generation) {
    diagnostic_line(state, fmt::format("[sidecar] stdout-close ignored: stale reader (generation {} vs live {})",
                                       in.generation, live));
    return;
  }
  // A stop, a restart, a start in progress or a time-out is responsible for the child.
  if (run_state != SidecarRunState::Running) return;
  std::string exit_info;
  if (!child) {
    exit_info = "process already cleaned up";
  } else {
    // The output ends a moment before the child can be reaped: a short real wait for its status.
    const auto code = child->wait(clock::system_clock(), 250ms);
    exit_info = code ? explain_exit_status(*code, false) : std::string("unknown exit");
  }
  const std::vector<std::string> lines = state.stderr_tail->lines();
  std::string section;
  if (!lines.empty()) {
    section = "\nLast stderr:\n";
    for (std::size_t i = 0; i < lines.size(); ++i) section += (i ? "\n" : "") + lines[i];
  }
  diagnostic_line(state, fmt::format("[sidecar] crash detected: {}{}", exit_info, section));
  std::string published;
  const auto kept = sanitized_stderr_tail(lines);
  for (std::size_t i = 0; i < kept.size(); ++i) published += (i ? "\n" : "") + kept[i];
  OrderedJson report;
  report["exit_info"] = exit_info;
  report["stderr_tail"] = published;
  in.app.emit("sidecar-crash-report", report);

  std::optional<SidecarRuntime> runtime;
  {
    std::lock_guard lock(state.process_mutex);
    runtime = state.process.runtime;
  }
  clear_sidecar_process(state, &in.app.runtime());
  std::optional<std::uint64_t> cooldown;
  {
    std::lock_guard lock(state.crash_mutex);
    cooldown = count_crash(state.crash_history, in.app.runtime().clock().now_steady());
  }
  if (!cooldown) {
    set_sidecar_state(state, in.app, SidecarRunState::Crashed, fmt::format("Crash: {}", exit_info), true);
    const SidecarRuntime restart_with = runtime.value_or(SidecarRuntime::LlamaCpp);
    auto_restart_sidecar(in.app, restart_with);  // waits in the start queue holding no thread
  } else {
    set_sidecar_state(state, in.app, SidecarRunState::Cooldown, fmt::format("Circuit breaker tripped: {}", exit_info),
                      true);
  }
}

void read_sidecar_stdout(const ReaderInput& in) {
  SidecarProcessState& state = *in.state;
  clock::Clock& clock = in.app.runtime().clock();
  std::uint32_t token_count = 0;
  bool timing = false;  // a token came since the last final reply
  clock::SteadyTime first_token_at{};
  for (;;) {
    auto outcome = child_io::recv_child_line(*in.stdout_lines, clock, std::nullopt);
    if (outcome.kind != WaitKind::Item) break;
    std::expected<SidecarMessage, std::string> message;
    std::string trimmed;
    if (outcome.item->overlong) {
      trimmed = child_io::valid_utf8(outcome.item->text);
      message = std::unexpected(fmt::format("line longer than {} bytes", child_io::kStdoutLineBound));
    } else {
      trimmed = std::string(child_io::trim_white_space(outcome.item->text));
      if (trimmed.empty()) continue;
      message = parse_sidecar_message(trimmed);
    }
    if (!message) {
      diagnostic_line(state, fmt::format("[palisor-infer stdout] parse error: {} — raw: {}", message.error(), trimmed));
      std::string malformed =
          fmt::format("Malformed sidecar output: {} — raw: {}", message.error(), child_io::first_chars(trimmed, 200));
      const std::size_t weight = malformed.size();
      route_reply(in.replies, Error{std::move(malformed)}, weight);
      continue;
    }
    if (std::holds_alternative<CpuFallback>(*message)) {
      handle_cpu_fallback(state, in.generation);
      continue;
    }
    std::visit(Overloaded{
                   [&](const Token&) {
                     ++token_count;
                     if (!timing) {
                       timing = true;
                       first_token_at = clock.now_steady();
                     }
                   },
                   [&](const Done&) {
                     if (timing) {
                       const auto elapsed = clock.now_steady() - first_token_at;
                       const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
                       const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
                       const float seconds =
                           static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
                       if (seconds > 0 && token_count > 0) {
                         state.tokens_per_sec_bits.store(std::bit_cast<std::uint32_t>(token_count / seconds));
                       }
                     }
                     timing = false;
                     token_count = 0;
                   },
                   [&](const Response&) {
                     timing = false;
                     token_count = 0;
                   },
                   [&](const Error&) {
                     timing = false;
                     token_count = 0;
                   },
                   [](const auto&) {},
               },
               *message);
    if (const auto* token = std::get_if<Token>(&*message)) {
      std::optional<std::string> request;
      {
        std::lock_guard lock(state.stream_mutex);
        request = state.stream_request_id;
      }
      if (request) {
        OrderedJson payload;
        payload["request_id"] = *request;
        payload["text"] = token->text;
        in.app.emit("llm-token", payload);
      }
    }
    if (const auto* progress = std::get_if<Progress>(&*message)) {
      if (std::optional<std::string> request = progress_request_id(state)) {
        OrderedJson payload;
        payload["request_id"] = *request;
        payload["phase"] = phase_name(progress->phase);
        payload["tokens"] = progress->tokens;
        payload["elapsed_ms"] = progress->elapsed_ms;
        in.app.emit("llm-progress", payload);
      }
    }
    route_reply(in.replies, std::move(*message), trimmed.size());
  }
  close_handling(in);
}

void auto_restart_sidecar(const AppHandle& app, SidecarRuntime runtime) {
  start_inference_sidecar(app, runtime, [app](std::expected<void, std::string> result) {
    auto state = app.try_state<SidecarProcessState>();
    if (!state) return;
    if (result) {
      diagnostic_line(*state, "[sidecar] auto-restart succeeded");
      return;
    }
    diagnostic_line(*state, fmt::format("[sidecar] auto-restart failed: {}", result.error()));
    set_sidecar_state(*state, app, SidecarRunState::Stopped, fmt::format("Auto-restart failed: {}", result.error()),
                      true);
  });
}

// The user text of a failed handshake, and the detail logged with it.
std::pair<std::string, std::string> handshake_texts(const HandshakeError& error) {
  using Kind = HandshakeError::Kind;
  const std::string message = handshake_failure_message(error);
  switch (error.kind) {
    case Kind::TimedOut:
      return {std::string(kGenericStartFailure),
              fmt::format("[sidecar:{}] no handshake within {}s", error.program, error.seconds)};
    case Kind::ProgramError:
      return {std::string(kGenericStartFailure), message};
    case Kind::ExitedEarly:
      if (error.exit_code == 0xC000001Du) return {std::string(kFloorText), std::string(kFloorText)};
      {
        std::string user = fmt::format("The AI engine couldn't start: {}.",
                                       explain_exit_status(static_cast<std::int32_t>(error.exit_code), true));
        return {user, user};
      }
    default:
      return {message, message};
  }
}

}  // namespace

std::optional<std::uint64_t> count_crash(CrashRecord& record, clock::SteadyTime now) {
  record.crash_times.push_back(now);
  std::erase_if(record.crash_times, [&](clock::SteadyTime at) { return at < now - 60s; });
  if (record.crash_times.size() < 3) return std::nullopt;
  std::uint64_t length = 30;
  if (record.last_cooldown_start) {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - *record.last_cooldown_start);
    if (since.count() < 300) length = std::min<std::uint64_t>(2 * record.last_cooldown_secs, 120);
  }
  record.cooldown_until = now + std::chrono::seconds(length);
  record.last_cooldown_secs = length;
  record.last_cooldown_start = now;
  return length;
}

std::expected<SpawnedSidecar, std::string> spawn_sidecar_process(
    const std::filesystem::path& program, std::string_view name, bool pipe_stderr, bool kill_on_drop,
    std::optional<std::pair<std::string, std::string>> env) {
  process::LongLivedRequest request;
  request.program = program;
  request.env = std::move(env);
  request.pipe_stderr = pipe_stderr;
  request.kill_on_drop = kill_on_drop;
  auto child = process::spawn_long_lived(request);
  if (!child) return std::unexpected(fmt::format("Failed to spawn {}: {}", name, child.error().message));
  SpawnedSidecar spawned;
  spawned.stdin = (*child)->take_stdin();
  spawned.stdout = (*child)->take_stdout();
  spawned.child = std::move(*child);
  return spawned;
}

void ensure_sidecar_running(const AppHandle& app, SidecarRuntime runtime, StartDone done, std::string label) {
  auto state = app.try_state<SidecarProcessState>();
  if (!state) return done(std::unexpected(std::string(kNotRunning)));
  {
    std::lock_guard lock(state->crash_mutex);
    const auto until = state->crash_history.cooldown_until;
    if (until && app.runtime().clock().now_steady() < *until) {
      return done(std::unexpected(std::string(kCooldownRefusal)));
    }
  }
  start_inference_sidecar(app, runtime, std::move(done), std::move(label));
}

namespace {

// Whether the program runs with `runtime` now: a start for it has nothing to do.
bool runs_with(SidecarProcessState& state, SidecarRuntime runtime) {
  std::lock_guard lock(state.process_mutex);
  return state.process.run_state == SidecarRunState::Running && state.process.runtime == runtime;
}

// A start in its turn; its caller holds the start permit throughout. `epoch` is the stop counter
// read when the start was asked, before it waited its turn: a stop after that moment, also one
// made while another start held the permit, overrules this start, and so does the program's stop.
std::expected<void, std::string> start_in_turn(const AppHandle& app, const std::shared_ptr<SidecarProcessState>& state_ptr,
                                               SidecarRuntime runtime, std::uint64_t epoch) {
  SidecarProcessState& state = *state_ptr;
  clock::Clock& clock = app.runtime().clock();
  const auto stopped = [&] { return state.stop_epoch.load() != epoch || app.runtime().stop_requested(); };

  bool switching = false;
  if (runs_with(state, runtime)) return {};
  if (stopped()) {
    diagnostic_line(state, "[sidecar] stopped while this start waited; not starting");
    return std::unexpected(std::string(kStoppedDuringStart));
  }
  {
    std::lock_guard lock(state.process_mutex);
    if (state.process.run_state == SidecarRunState::Running && state.process.runtime != runtime) {
      switching = true;
      diagnostic_line(state, fmt::format("[sidecar] runtime switch in start: {} -> {}",
                                         runtime_option_text(state.process.runtime), models::runtime_text(runtime)));
    }
  }
  if (switching) {
    set_sidecar_state(state, app, SidecarRunState::Stopped, "Switching runtime", false);
    clear_sidecar_process(state, &app.runtime());
  }
  set_sidecar_state(state, app, SidecarRunState::Starting, "Starting sidecar", false);

  auto fail = [&](std::string_view detail, std::string user) -> std::expected<void, std::string> {
    logging::warn(kManagerTarget, "[sidecar] spawn failed: {}", detail);
    set_sidecar_state(state, app, SidecarRunState::Stopped, user, true);
    return std::unexpected(std::move(user));
  };

  auto floor = cpu_meets_floor(state.settings.feature_missing ? state.settings.feature_missing : cpu_feature_missing);
  if (!floor) return fail(floor.error(), floor.error());
  auto program = resolve_sidecar_binary(static_cast<SidecarKind>(runtime), state.settings.program_folder);
  if (!program) return fail(program.error(), std::string(kGenericStartFailure));
  diagnostic_line(state, fmt::format("[sidecar] spawning ({}): {}", models::runtime_text(runtime), program->string()));
  remove_sidecar_pid(state);
  // Only the instance lock's holder clears what abruptly ended runs left in the adapter work
  // folder: a copy that runs without the lock may be beside one whose generation uses an adapter there.
  if (db::holds_instance_lock(app)) {
    models::clear_adapter_work_dir(
        IoPorts{.env = state.settings.data_env ? state.settings.data_env : fs::process_environment()});
  }

  const bool cpu_only = runtime == SidecarRuntime::LlamaCpp && state.cpu_fallback_seen.load();
  auto spawned = spawn_sidecar_process(*program, kProgramName, true, false,
                                       std::pair<std::string, std::string>("PALISOR_INFER_SESSION_CPU",
                                                                           cpu_only ? "1" : "0"));
  if (!spawned) return fail(spawned.error(), std::string(kGenericStartFailure));
  std::shared_ptr<process::LongLivedChild> child = std::move(spawned->child);

  state.stderr_tail->clear();
  // The reader keeps the state alive, which its diagnostics go through.
  (void)child_io::start_stderr_reader(
      "stderr palisor-infer", child->take_stderr(),
      inference_stderr_sink(state.stderr_tail, [state_ptr](std::string_view line) { diagnostic_line(*state_ptr, line); }),
      child->end_signal());
  auto source = std::make_shared<child_io::LineSource>(spawned->stdout, child_io::kStdoutLineBound, kOverlongKeep,
                                                       false, child->end_signal());
  auto hello = await_sidecar_hello(*source, clock, state.settings.hello_timeout, kProgramName, kProtocolVersion,
                                   sink_of(state));
  if (!hello) {
    const HandshakeError error = explain_missing_handshake(hello.error(), *child, clock, state.settings.exit_wait);
    child->kill();
    child->wait(clock::system_clock(), std::nullopt);
    ::close(spawned->stdin);
    auto [user, detail] = handshake_texts(error);
    return fail(detail, user);
  }

  state.pid.store(static_cast<std::uint32_t>(child->pid()));
  {
    std::lock_guard lock(state.hello_mutex);
    state.selected_backend = hello->selected_backend;
    state.gpu = hello->gpu;
    state.device = hello->device;
  }
  auto [reply_sender, reply_receiver] = ReplyChannel::make();
  auto [line_sender, line_receiver] = LineChannel::make();
  std::uint64_t generation = 0;
  bool installed = false;
  {
    // The check and the installation are one step: a stop that comes later finds the child in the
    // record and takes it (its reply channel with it, so the ping below is not left waiting).
    std::lock_guard lock(state.process_mutex);
    if (!stopped()) {
      state.process.child = child;
      state.process.stdin.emplace(line_sender);
      state.process.reply_sender.emplace(reply_sender);
      state.process.reply_receiver.emplace(std::move(reply_receiver));
      generation = ++state.process.generation;
      installed = true;
    }
  }
  if (!installed) {
    diagnostic_line(state, "[sidecar] stopped during start; discarding the new child");
    child->kill();
    child->wait(clock::system_clock(), std::nullopt);
    ::close(spawned->stdin);
    set_sidecar_state(state, app, SidecarRunState::Stopped, "Stopped", true);
    return std::unexpected(std::string(kStoppedDuringStart));
  }
  { auto dropped = std::move(line_sender); }  // the record's copy is the queue's only sender
  write_sidecar_pid(state, static_cast<std::uint32_t>(child->pid()));
  child_io::start_stdin_writer(
      spawned->stdin, std::move(line_receiver),
      child_io::StdinWriterSetup{.child_name = std::string(kProgramName),
                                 .tag = "[sidecar] ",
                                 .diagnostic = sink_of(state),
                                 .on_failure = [state_ptr, generation] { clear_sidecar_stdin(*state_ptr, generation); },
                                 .end = child->end_signal(),
                                 .clock = &clock});
  {
    ReaderInput input{app, state_ptr, source, reply_sender, generation};
    { auto dropped = std::move(reply_sender); }
    (void)child_io::start_child_thread("stdout palisor-infer", [input = std::move(input)] { read_sidecar_stdout(input); });
  }
  diagnostic_line(state, "[sidecar] started successfully");

  if (auto sent = serialize_sidecar_request(state, PingRequest{}); !sent) {
    diagnostic_line(state, fmt::format("[sidecar] failed to send ping: {}", sent.error()));
    clear_sidecar_process(state, &app.runtime());
    std::string user = "Couldn't contact the AI engine. Try starting it again.";
    set_sidecar_state(state, app, SidecarRunState::Stopped, user, true);
    return std::unexpected(user);
  }
  enum class Ping { Pong, Closed, TimedOut } ping = Ping::Closed;
  if (auto receiver = take_reply_receiver(state)) {
    const clock::SteadyTime deadline = clock.now_steady() + state.settings.ping_timeout;
    for (;;) {
      auto next = receiver->recv(clock, deadline - clock.now_steady());
      if (next.kind == WaitKind::Closed) break;
      if (next.kind == WaitKind::TimedOut) {
        ping = Ping::TimedOut;
        break;
      }
      if (std::holds_alternative<Pong>(*next.item)) {
        ping = Ping::Pong;
        break;
      }
    }
    if (ping == Ping::Pong) return_reply_receiver(state, std::move(*receiver));
  }
  if (ping == Ping::TimedOut) {
    diagnostic_line(state, fmt::format("[sidecar] ping/pong timed out after {}s",
                                       std::chrono::duration_cast<std::chrono::seconds>(state.settings.ping_timeout)
                                           .count()));
    clear_sidecar_process(state, &app.runtime());
    std::string user = "The AI engine timed out while starting. Try starting it again.";
    set_sidecar_state(state, app, SidecarRunState::Stopped, user, true);
    return std::unexpected(user);
  }
  if (ping == Ping::Closed) {
    diagnostic_line(state, "[sidecar] ping/pong failed: Channel closed before pong");
    clear_sidecar_process(state, &app.runtime());
    set_sidecar_state(state, app, SidecarRunState::Stopped, kGenericStartFailure, true);
    return std::unexpected(std::string(kGenericStartFailure));
  }
  if (stopped()) {
    diagnostic_line(state, "[sidecar] stopped during start; discarding the new child");
    clear_sidecar_process(state, &app.runtime());
    set_sidecar_state(state, app, SidecarRunState::Stopped, "Stopped", true);
    return std::unexpected(std::string(kStoppedDuringStart));
  }
  {
    std::lock_guard lock(state.process_mutex);
    state.process.runtime = runtime;
  }
  set_sidecar_state(state, app, SidecarRunState::Running, "Ready", true);
  diagnostic_line(state, "[sidecar] ping/pong handshake succeeded");
  return {};
}

}  // namespace

// A start asked and not yet answered. Callers that ask for the same runtime while it is pending
// (and no stop came since it was asked) join it and take its answer; its job owns it, so a start
// the runtime refuses drops its joiners with its own caller.
struct PendingStart {
  SidecarRuntime runtime = SidecarRuntime::LlamaCpp;
  std::uint64_t epoch = 0;
  bool answered = false;  // guarded by SidecarProcessState::pending_start_mutex, as `joined`
  std::vector<std::pair<StartDone, std::string>> joined;  // each caller's answer and job label
};

namespace {

// Joins the pending start when `may_join` and it is for `runtime`, asked at `epoch` and not yet
// answered (`done` and `label` are taken then, and null is answered); else makes this call's start
// the pending one and answers it.
std::shared_ptr<PendingStart> join_or_pend(SidecarProcessState& state, SidecarRuntime runtime, std::uint64_t epoch,
                                           bool may_join, StartDone& done, std::string& label) {
  std::lock_guard lock(state.pending_start_mutex);
  if (may_join) {
    auto pending = state.pending_start.lock();
    if (pending && !pending->answered && pending->runtime == runtime && pending->epoch == epoch) {
      pending->joined.emplace_back(std::move(done), std::move(label));
      return nullptr;
    }
  }
  auto fresh = std::make_shared<PendingStart>();
  fresh->runtime = runtime;
  fresh->epoch = epoch;
  state.pending_start = fresh;
  return fresh;
}

// The pending start's answer to its joiners, each on a job of its own: what a caller does next
// (a count, a generation) runs beside the others'. A job the runtime refuses drops its answer.
void answer_joiners(const AppHandle& app, SidecarProcessState& state, PendingStart& pending,
                    const std::expected<void, std::string>& answer) {
  std::vector<std::pair<StartDone, std::string>> joined;
  {
    std::lock_guard lock(state.pending_start_mutex);
    pending.answered = true;
    joined = std::move(pending.joined);
  }
  for (auto& [done, label] : joined) {
    (void)app.runtime().spawn_blocking([done = std::move(done), answer] { done(answer); }, label);
  }
}

}  // namespace

void start_inference_sidecar(const AppHandle& app, SidecarRuntime runtime, StartDone done, std::string label) {
  auto state = app.try_state<SidecarProcessState>();
  if (!state) return done(std::unexpected(std::string(kNotRunning)));
  const std::uint64_t epoch = state->stop_epoch.load();
  // The program's stop closes the queue: the starts waiting then, and every later one, are refused;
  // a program that runs already, with no start in progress, still answers that it runs.
  state->start_queue->close_at_stop(app.runtime());
  if (state->start_queue->closed() && !state->start_queue->held() && runs_with(*state, runtime)) return done({});
  std::optional<TurnQueue::Permit> permit = state->start_queue->try_acquire();
  if (permit && runs_with(*state, runtime)) {
    // Running already, and no start in progress or waiting: answered here, without a job.
    permit->release();
    return done({});
  }
  auto pending = join_or_pend(*state, runtime, epoch, !permit, done, label);
  if (!pending) {
    diagnostic_line(*state, "[sidecar] start waits for the start in progress and takes its answer");
    return;
  }
  StartDone refused = done;  // the answer when the program's stop refuses the wait
  auto begin = [app, state, pending, done = std::move(done), label = std::move(label)](TurnQueue::Permit permit) {
    auto held = std::make_shared<std::optional<TurnQueue::Permit>>(std::move(permit));
    // Refused at an exit: the permit goes on to the next start, and `done` is dropped with the
    // joiners.
    (void)app.runtime().spawn_blocking(
        [app, state, pending, done, held] {
          auto started = start_in_turn(app, state, pending->runtime, pending->epoch);
          // Who asks from now on starts anew (or finds the program running); then the next start
          // goes on while this one's callers use the program.
          answer_joiners(app, *state, *pending, started);
          held->reset();
          done(std::move(started));
        },
        label);
  };
  if (permit) return begin(std::move(*permit));
  if (!state->start_queue->closed()) diagnostic_line(*state, "[sidecar] start waits for the start in progress");
  state->start_queue->acquire(std::move(begin), [state, pending, refused = std::move(refused)](Refusal) {
    diagnostic_line(*state, "[sidecar] stopped while this start waited; not starting");
    // Those who joined this start take its answer here, on the stopping thread: the pools take no
    // more jobs once the program stops.
    std::vector<std::pair<StartDone, std::string>> joined;
    {
      std::lock_guard lock(state->pending_start_mutex);
      pending->answered = true;
      joined = std::move(pending->joined);
    }
    const std::expected<void, std::string> stopped = std::unexpected(std::string(kStoppedDuringStart));
    for (auto& [joiner, label] : joined) joiner(stopped);
    refused(stopped);
  });
}

}  // namespace palisor::sidecar

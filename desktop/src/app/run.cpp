// The run sequence: configuration on its own 8 MiB thread, the identity check, the process
// identity, single-instance enforcement (a second start hands over and ends), the log sink, the
// state objects, the dispatcher and the shell's handlers, the build of the application with the
// set-up step (its failure path), the panic hook, the shell's event loop, and the end within its
// bound (app_exit/bounded_end): an exit or a restart.
#include "app/run.hpp"

#include "core/app_handle.hpp"
#include "core/app_identity.hpp"
#include "app/command_line.hpp"
#include "app/embedded_assets.hpp"
#include "app/program_command_table.hpp"
#include "app/second_launch.hpp"
#include "app/shell_services.hpp"
#include "app/start_failure.hpp"
#include "app_exit/bounded_end.hpp"
#include "app_exit/commands.hpp"
#include "app_exit/ending_copy.hpp"
#include "app_exit/exit_coordinator.hpp"
#include "app_exit/signal_exit.hpp"
#include "backup/passphrase_copy.hpp"
#include "child_io/child_thread.hpp"
#include "core/config.hpp"
#include "core/dispatcher.hpp"
#include "core/log_file.hpp"
#include "core/logging.hpp"
#include "core/panic.hpp"
#include "core/runtime.hpp"
#include "bundle_transfer/receiver.hpp"
#include "companion/ble_bridge_state.hpp"
#include "companion/bundle_channel.hpp"
#include "bundle_transfer/landed_inbox_ports.hpp"
#include "menu/app_menu.hpp"
#include "menu/menu_events.hpp"
#include "models/download_state.hpp"
#include "models/fetch_state.hpp"
#include "platform/clock/clock.hpp"
#include "db/keychain.hpp"
#include "platform/credentials/secret_service_store.hpp"
#include "platform/fs/fs_ops.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/termination_signals.hpp"
#include "platform/shell/gtk_shell_module.hpp"
#include "platform/shell/headless_shell.hpp"
#include "platform/shell/single_instance.hpp"
#include "prompts/pack_store.hpp"
#include "serving_request/serving_requests.hpp"
#include "sidecar/sidecar_process_state.hpp"
#include "sidecar/generation_admission.hpp"
#include "startup/recovery_window.hpp"
#include "startup/setup_app.hpp"
#include "updater/pending_update.hpp"
#include "voice/audio_download_state.hpp"
#include "voice/audio_sidecar_state.hpp"
#include "voice/voice_clip_state.hpp"
#include "voice/voice_sidecar_state.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace palisor {

namespace {

constexpr std::size_t kConfigStackBytes = 8388608;  // 8 MiB
constexpr int kExitConfigFailed = 101;
constexpr int kExitStartFailed = 1;
constexpr int kExitNoDesktopShell = 2;

void print_error_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// The configuration as its thread left it: a context, or the fact that building it failed.
struct ConfigJob {
  std::optional<config::AppContext> context;
  bool failed = false;
};

void* build_config(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  try {
    // The table is constant data of the program: the pointer owns nothing.
    job->context.emplace(config::generated_context(
        std::shared_ptr<const config::AssetTable>(std::shared_ptr<void>(), &app::embedded_assets())));
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

// Builds the configuration on a thread with an 8 MiB stack and waits for it; answers the exit
// code when the program must stop.
std::expected<config::AppContext, int> configuration() {
  ConfigJob job;
  pthread_attr_t attr;
  pthread_t thread;
  bool created = pthread_attr_init(&attr) == 0;
  if (created) {
    created = pthread_attr_setstacksize(&attr, kConfigStackBytes) == 0 &&
              pthread_create(&thread, &attr, build_config, &job) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!created) {
    print_error_line("unable to create thread with 8MiB stack");
    return std::unexpected(kExitConfigFailed);
  }
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) {
    print_error_line("[palisor] the generated application configuration panicked during its creation");
    return std::unexpected(kExitConfigFailed);
  }
  return std::move(*job.context);
}

// Opens the log file in the application's log folder and installs it as the process sink;
// answers the failure text of the log set-up.
std::expected<void, std::string> set_up_logging(const config::AppContext& context, clock::Clock& clock) {
  auto folder = app_identity::app_log_dir();
  if (!folder) return std::unexpected(folder.error());
  logging::LogFileOptions options;
  options.folder = *folder;
  options.product_name = context.identity.product_name;
  auto file = logging::LogFile::open(fs::real_fs(), clock, options);
  if (!file) {
    return std::unexpected(fmt::format("could not open the log file in the log directory {}: {}",
                                       folder->string(), file.error().message));
  }
  logging::install(*file, logging::program_filter(), &clock);
  return {};
}

// The state objects that exist from the start, in their order.
void register_start_state(StateRegistry& registry) {
  registry.manage(std::make_shared<SidecarProcessState>());
  registry.manage(std::make_shared<models::DownloadState>());
  registry.manage(std::make_shared<models::AdapterFetchState>());
  registry.manage(std::make_shared<models::PackFetchState>());
  registry.manage(std::make_shared<AudioDownloadState>());
  registry.manage(std::make_shared<AudioSidecarState>());
  registry.manage(std::make_shared<VoiceSidecarState>());
  auto bridge = std::make_shared<BleBridgeState>();
  bridge->landed_inbox = bundle_transfer::program_landed_inbox();
  registry.manage(std::move(bridge));
  registry.manage(std::make_shared<VoiceClipState>());
  registry.manage(std::make_shared<PendingUpdate>());
  registry.manage(std::make_shared<PackStore>());
  registry.manage(std::make_shared<ServingRequests>());
}

// The shell's handlers; a panic in a hook is reported and the loop goes on. `on_exit_taken` runs
// on the thread that takes an exit, the moment it takes it; `on_exit_allowed` the moment an exit
// is allowed, before the children are stopped; `on_exit_decided` hears every decision.
shell::ShellHandlers handlers_for(const Dispatcher& dispatcher, const AppHandle& app,
                                  std::function<void(bool)> on_exit_taken,
                                  std::function<void(const shell::ExitRequest&)> on_exit_allowed,
                                  std::function<void(bool)> on_exit_decided) {
  shell::ShellHandlers handlers;
  handlers.invoke = dispatcher.handler();
  handlers.exit_taken = [on_exit_taken = std::move(on_exit_taken)](bool restart) {
    run_guarded([&] { on_exit_taken(restart); });
  };
  handlers.exit_role = &app_exit::command_exit_role;
  handlers.warn = [](const std::string& message) { logging::warn("palisor_lib", "{}", message); };
  handlers.page_load = [app](const std::string& window, shell::PageLoadPhase phase) {
    run_guarded([&] { reset_serving_requests_on_load(app.state(), window, phase); });
    run_guarded([&] { sidecar::reset_generation_queues_on_load(app.state(), window, phase); });
  };
  handlers.menu_event = [app](const std::string& id) { run_guarded([&] { menu::handle_menu_event(app, id); }); };
  handlers.exit_requested = [app, on_exit_allowed = std::move(on_exit_allowed),
                             on_exit_decided = std::move(on_exit_decided)](const shell::ExitRequest& request) {
    bool allowed = true;
    run_guarded([&] {
      allowed = app_exit::handle_exit_requested(app, request, app_exit::process_exit_flags(), [&] {
        if (on_exit_allowed) run_guarded([&] { on_exit_allowed(request); });
      });
    });
    if (on_exit_decided) run_guarded([&] { on_exit_decided(allowed); });
    return allowed;
  };
  return handlers;
}

// How run_with ended: the exit code, or a restart of the program.
using RunEnd = app_exit::EndChoice;

// The program's command table, with a test program's own commands.
CommandTable command_table(const RunOptions& options) {
  CommandTable table = program_command_table();
  if (!options.extra_commands) return table;
  std::vector<command::CommandSpec> all(table.commands().begin(), table.commands().end());
  for (command::CommandSpec& extra : options.extra_commands()) all.push_back(std::move(extra));
  return CommandTable(std::move(all));
}

// What a start that handed its launch over says on standard error: the running copy takes the
// launch, and a headless start reads none of its input, so the calls sent to it stay unanswered.
std::string handover_notice(bool headless) {
  return headless ? "palisor: Palisor is already running for this data folder; this start handed its launch over to "
                    "it and ends without reading its input, so no call sent to this start is answered"
                  : "palisor: Palisor is already running for this data folder; this start handed its launch over to "
                    "it, whose window comes to the front";
}

// What a start does after asking for a running copy of its data folder.
enum class StartRole {
  HandedOver,  // a running copy took the launch: this start ends
  First,       // nobody took it: this start goes on as the first copy
  GaveUp,      // a copy that is ending, or that does not answer, held the lock past the wait: this
               // start shows why, without running beside it
};
struct StartDecision {
  StartRole role = StartRole::First;
  startup::EarlierCopy earlier = startup::EarlierCopy::None;  // GaveUp: what held the lock
};

// The second start's side of single-instance enforcement. A copy that is ending takes no launch,
// and one that does not answer (a copy whose hung thread holds it past its end) takes none either:
// this start waits for its lock and takes it itself (`taken` then holds it), or hands over to the
// start that took it first, so that of the starts waiting when it lets go one becomes first and the
// others hand over to it.
StartDecision hand_over_or_wait(const shell::SingleInstancePlace& place, const std::vector<std::string>& args,
                                shell::TakenLock& taken) {
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  const shell::Handover handover{args, error ? "" : cwd.string()};
  const auto wait_seconds = std::chrono::duration_cast<std::chrono::seconds>(app_exit::kEndingCopyWait).count();
  bool delivered = false;
  switch (const shell::HandoverResult result = shell::hand_over_to_running_copy(place, handover)) {
    case shell::HandoverResult::Delivered:
      delivered = true;
      break;
    case shell::HandoverResult::Ending:
    case shell::HandoverResult::Unanswered: {
      const bool ending = result == shell::HandoverResult::Ending;
      print_error_line(ending ? fmt::format("palisor: the copy of Palisor that is ending for this data folder still "
                                            "holds it; this start waits up to {} s for it to end",
                                            wait_seconds)
                              : fmt::format("palisor: the copy of Palisor that holds this data folder does not "
                                            "answer; this start waits up to {} s for it to answer or end",
                                            wait_seconds));
      shell::EndingCopyWait waited = shell::wait_for_ending_copy(place, handover, app_exit::kEndingCopyWait);
      if (waited.outcome == shell::EndingCopyOutcome::TimedOut) {
        print_error_line(ending ? fmt::format("palisor: the copy of Palisor that is ending for this data folder "
                                              "still runs after {} s; this start shows why in its window and opens "
                                              "nothing beside it",
                                              wait_seconds)
                                : fmt::format("palisor: the copy of Palisor that holds this data folder did not "
                                              "answer within {} s; this start shows why in its window and opens "
                                              "nothing beside it",
                                              wait_seconds));
        return {StartRole::GaveUp, ending ? startup::EarlierCopy::StillEnding : startup::EarlierCopy::Silent};
      }
      delivered = waited.outcome == shell::EndingCopyOutcome::Delivered;
      taken = std::move(waited.lock);
      break;
    }
    case shell::HandoverResult::NoRunningCopy:
    case shell::HandoverResult::NotAcknowledged:
      break;
  }
  if (!delivered) return {};
  std::fputs("{\"handed_over\":true}\n", stdout);
  std::fflush(stdout);
  print_error_line(handover_notice(std::find(args.begin(), args.end(), "--headless") != args.end()));
  return {StartRole::HandedOver};
}

RunEnd run_with(const std::vector<std::string>& args, const RunOptions& options, char** argv) {
  // Help, version and the check of a wrapper's arguments are answered before anything is read or made.
  const app::CommandLine command = app::read_command_line(args);
  switch (command.request) {
    case app::CommandLineRequest::Help:
      std::fputs(app::help_text().c_str(), stdout);
      return {0};
    case app::CommandLineRequest::Version:
      std::fputs(app::version_text().c_str(), stdout);
      return {0};
    case app::CommandLineRequest::CheckArguments:
      return {app::read_command_line(command.checked).request == app::CommandLineRequest::Start ? 0 : 1};
    case app::CommandLineRequest::Start:
    case app::CommandLineRequest::Refused:
      break;
  }

  auto context = configuration();
  if (!context) return {context.error()};
  if (options.adjust_context) options.adjust_context(*context);
  const std::string identifier = context->identity.identifier;
  if (app_identity::is_dev_identifier(identifier)) {
    print_error_line(fmt::format(
        "[palisor] Release builds can't run as {}: the dev database key is compiled out of them. Configure the "
        "build with another identifier than the development one (PALISOR_IDENTIFIER={}).",
        identifier, identifier));
    return {kExitStartFailed};
  }
  app_identity::set_identity(identifier);

  // Single instance first: a second start hands over whatever its arguments, and only the first
  // copy refuses options it does not know. Nothing is created before the options are known good.
  const auto data_dir = app_identity::app_data_dir();
  std::optional<shell::SingleInstancePlace> place;
  if (data_dir) place = shell::single_instance_place(identifier, *data_dir);
  shell::TakenLock taken_lock;
  // A start that an ending copy kept waiting past the wait runs only to say so: it takes neither
  // lock beside that copy and shows the recovery window with its words.
  startup::EarlierCopy earlier = startup::EarlierCopy::None;
  if (place) {
    const StartDecision decided = hand_over_or_wait(*place, args, taken_lock);
    if (decided.role == StartRole::HandedOver) return {0};
    earlier = decided.earlier;
  }
  constexpr const char* kStillHeld = "the copy that is ending, or does not answer, still holds the single-instance "
                                     "lock after the wait";

  // "--headless" is the one option of a start; anything else is refused before anything starts.
  if (command.request == app::CommandLineRequest::Refused) {
    print_error_line(std::string(app::kUsageLine));
    return {kExitNoDesktopShell};
  }
  const bool headless = command.headless;
  // The window's libraries come with its module, loaded only for a window: a headless start maps none.
  std::optional<shell::GtkShellModule> window_module;
  if (!headless) {
    auto loaded = shell::GtkShellModule::load();
    if (!loaded) {
      print_error_line("palisor: " + loaded.error() + "; start it with --headless");
      return {kExitNoDesktopShell};
    }
    if (!loaded->display_available()) {
      print_error_line("palisor: no display can be opened for the desktop window; start it with --headless");
      return {kExitNoDesktopShell};
    }
    window_module = *loaded;
  }

  // The first copy takes handovers from now on; before the application exists they are kept.
  auto relay = std::make_shared<SecondLaunchRelay>();
  std::unique_ptr<shell::SingleInstanceHolder> instance_holder;
  std::optional<std::string> instance_failure;
  if (earlier != startup::EarlierCopy::None) instance_failure = kStillHeld;
  for (int attempt = 0; place && earlier == startup::EarlierCopy::None && attempt < 2 && !instance_holder; ++attempt) {
    auto held = shell::SingleInstanceHolder::hold(
        *place, [relay](shell::Handover handover) { relay->arrived(std::move(handover.args), std::move(handover.cwd)); },
        std::move(taken_lock));
    if (held) {
      instance_holder = std::move(*held);
    } else if (held.error().held_elsewhere) {
      // Another start became first between the two steps: hand over to it after all.
      const StartDecision decided = hand_over_or_wait(*place, args, taken_lock);
      if (decided.role == StartRole::HandedOver) return {0};
      earlier = decided.earlier;
      instance_failure = decided.role == StartRole::GaveUp
                             ? kStillHeld
                             : "another copy holds the single-instance lock but did not take the launch";
    } else {
      instance_failure = held.error().text;
      break;
    }
  }

  auto shared_context = std::make_shared<const config::AppContext>(std::move(*context));
  auto clock = std::make_shared<clock::SystemClock>();
  const auto logging_ready = set_up_logging(*shared_context, *clock);
  // The log sink and the panic hook refer to this run's clock and shell: take them out again
  // before those end, on every way out.
  struct Uninstall {
    ~Uninstall() {
      set_panic_hook(nullptr);
      logging::install(nullptr, logging::Filter{});
    }
  } uninstall;
  // Once the end begins the process ends within its bound, whatever still holds the main thread.
  app_exit::EndGuard end_guard(*clock, argv);
  // A backup or export the end cuts off leaves nothing beside the user's file.
  app_exit::set_last_step(+[] { (void)backup::remove_cut_copies(); });

  // The pages' scopes lie below the data folder; when it cannot be found the set-up step says so
  // and no path is in scope.
  shell::ShellServices services =
      app::shell_services(*shared_context, data_dir ? std::optional(*data_dir) : std::nullopt);
  const std::shared_ptr<shell::FsScope> fs_scope = services.fs_scope;
  std::shared_ptr<shell::ShellPort> shell;
  if (headless) {
    shell = std::make_shared<shell::HeadlessShell>(STDIN_FILENO, STDOUT_FILENO, std::move(services),
                                                   app_exit::kExitOutputWait);
  } else {
    auto window_shell = window_module->create_shell(std::move(services));
    if (!window_shell) {
      print_error_line("palisor: the desktop window cannot be opened: " + window_shell.error() + "; start it with --headless");
      return {kExitNoDesktopShell};
    }
    shell = std::move(*window_shell);
  }
  auto registry = std::make_shared<StateRegistry>();
  // Given in a share, the clock can be held by a thread that shares the runtime for its waits (the
  // voice program's exchanges) after this function has let go of it.
  auto runtime = std::make_shared<Runtime>(std::shared_ptr<clock::Clock>(clock));
  AppHandle app(registry, shell, runtime, shared_context, fs_scope);
  register_start_state(*registry);
  if (auto bridge = registry->get<BleBridgeState>()) {
    bridge->bundle_channel.handler = bundle_transfer::program_bundle_handler(app);
    bridge->bundle_channel.ticker_clock = &runtime->clock();
  }
  const Dispatcher dispatcher(std::make_shared<const CommandTable>(command_table(options)), app);
  // The guard names what still runs if it ends the process, the command that holds the main
  // thread first; it stops reading the runtime before the runtime goes.
  end_guard.name_running_jobs([&runtime = *runtime, dispatcher] {
    std::vector<std::string> running;
    if (auto held = dispatcher.running_at_once()) running.push_back(*held + ", which holds the main thread");
    for (std::string& job : runtime.running_jobs()) running.push_back(std::move(job));
    return running;
  });
  struct ForgetRuntime {
    app_exit::EndGuard& guard;
    ~ForgetRuntime() { guard.name_running_jobs({}); }
  } forget_runtime{end_guard};
  // Once an exit is allowed a later start no longer hands its launch to this ending copy (before
  // anything is stopped, so no launch is taken by a copy that is going), and the bound begins.
  shell::SingleInstanceHolder* const holder = instance_holder.get();
  const auto stop_taking_launches = [holder] {
    if (holder != nullptr) holder->begin_ending();
  };
  // A later start that finds this copy's locks held is told that it is ending (not for a restart,
  // whose new image holds them next); noted before later starts are told so by the holder, once:
  // by the end on the main thread or, while a command holds that thread, by the end the guard
  // forces, on a thread of its own (so the note holds what it uses).
  const auto noted_ending = std::make_shared<std::atomic<bool>>(false);
  const auto note_ending = [app, noted_ending](bool restart) {
    if (restart || noted_ending->exchange(true)) return;
    app_exit::note_ending(app, fs::real_fs());
  };
  end_guard.before_forced_end([note_ending](const app_exit::EndChoice& end) { note_ending(end.restart); });
  struct ForgetNote {
    app_exit::EndGuard& guard;
    ~ForgetNote() { guard.before_forced_end({}); }
  } forget_note{end_guard};
  // A logout, `kill` or Ctrl+C asks the same exit as the shell's own request.
  std::unique_ptr<process::TerminationSignalWatch> signal_watch;
  const auto signal_exit = app_exit::SignalExit::make(app, [&signal_watch] {
    if (signal_watch) signal_watch->forget();
  });
  // The bound counts from the moment an exit is taken, on whichever thread takes it (a signal, the
  // input's reader, the coordinator of quit_app, a watchdog), so a command that holds the main
  // thread cannot hold the end; an exit refused then takes the bound off again. An exit taken while
  // the set-up step holds the main thread asks the program's stop at once, so the set-up's wait for
  // a person (the keyring's password prompt) ends with it.
  std::atomic<bool> setting_up{true};
  shell->set_handlers(handlers_for(
      dispatcher, app,
      [&](bool restart) {
        if (app_exit::exit_refused_now(app)) return;
        end_guard.choose(RunEnd{0, restart});
        end_guard.arm();
        if (setting_up.load()) runtime->request_stop();
      },
      [&](const shell::ExitRequest& request) {
        note_ending(request.restart);
        stop_taking_launches();
        end_guard.choose(RunEnd{request.code.value_or(0), request.restart});
        end_guard.arm();
      },
      [signal_exit, &end_guard](bool allowed) {
        if (!allowed) end_guard.disarm();
        signal_exit->decided(allowed);
      }));
  // The handlers hold the application handle, which holds the shell: drop them on the way out.
  // So does the bundle receiver's handler, kept in the bridge state of the registry.
  struct DropHandlers {
    shell::ShellPort& shell;
    SecondLaunchRelay& relay;
    std::shared_ptr<BleBridgeState> bridge;
    ~DropHandlers() {
      relay.disconnect();
      shell.set_handlers({});
      if (bridge) companion::stop_bundle_worker(*bridge);
    }
  } drop_handlers{*shell, *relay, registry->get<BleBridgeState>()};
  relay->connect(app);

  // Building the application: the log sink, then the set-up step, which opens the main window or
  // the recovery window.
  if (!logging_ready) return {start_failed(*shell, logging_ready.error())};
  logging::info("palisor_lib", "[app] {} {} starting with the {} shell", shared_context->identity.product_name,
                shared_context->identity.version, headless ? "headless" : "GTK");
  if (instance_failure) logging::warn("palisor_lib", "[app] single-instance handling is off: {}", *instance_failure);
  // Two different signals close together (a logout's SIGTERM and SIGHUP) are one exit; a repeat
  // of the same one ends the program at once, by that signal. The watch starts before the set-up
  // step opens a window, so a signal sent once the window is announced is never taken by the
  // default disposition; one sent during the set-up is acted on as the event loop begins.
  signal_watch = process::TerminationSignalWatch::start([weak = std::weak_ptr<app_exit::SignalExit>(signal_exit)](int number) {
    if (auto alive = weak.lock()) alive->received(number);
  });
  credentials::SecretServiceStore key_store(db::keyring_log("database key store"));
  credentials::StoreUntilStop key_store_until_stop(key_store, runtime->stop_token());
  const startup::StartupPorts ports{key_store_until_stop};
  if (auto menu = menu::install_app_menu(app, shell->menus()); !menu) return {start_failed(*shell, menu.error())};
  const auto set_up = startup::setup_app(app, ports, earlier);
  setting_up.store(false);
  if (!set_up) return {start_failed(*shell, set_up.error())};

  // An event that cannot be sent is dropped: the panic's log record is the report.
  install_panic_hook([app](std::string_view event, const Json& payload) {
    (void)app.emit(std::string(event), payload);
  });

  if (options.on_ready) run_guarded([&] { options.on_ready(app); });

  const int code = shell->run_event_loop();
  note_ending(shell->restart_requested());
  stop_taking_launches();
  // A loop ended by the end of its input raised no exit-requested event: the bound begins here.
  end_guard.choose(RunEnd{code, shell->restart_requested()});
  end_guard.arm();
  const auto left = [&] { return end_guard.left(); };
  // A loop ended by the end of the input raised no exit-requested event: the children's shutdown
  // begins here then (a second call does nothing); the helper gets its grace within the bound.
  const bool bundle_worker_ended = app_exit::finish_children_shutdown(app, left());
  // The inference child ends with the program: its reader must not take that for a crash.
  if (auto inference = app.try_state<SidecarProcessState>()) {
    std::lock_guard lock(inference->process_mutex);
    inference->process.run_state = sidecar::SidecarRunState::Stopped;
  }
  // The children go first (their whole groups), so the tasks waiting on them end and the runtime
  // stops at once; the instance lock goes with the state objects as this function returns.
  process::end_all_children();
  // The resident voice program's line queue closes, so its stdin writer ends with the child.
  if (auto voice = app.try_state<VoiceSidecarState>()) {
    std::lock_guard lock(voice->stdin_mutex);
    voice->stdin.reset();
  }
  // The threads of the children's pipes end with their children; they go before the state they
  // use does.
  if (!child_io::wait_for_child_threads(std::min<clock::Duration>(std::chrono::seconds(2), left()))) {
    logging::warn("palisor_lib", "[app] {} threads of child programs' pipes still run at exit",
                  child_io::running_child_threads());
  }
  const RunEnd end{code, shell->restart_requested()};
  std::vector<std::string> still_running =
      runtime->shutdown_within(std::max<clock::Duration>(left(), app_exit::kLeastJobWait));
  if (!bundle_worker_ended) still_running.emplace_back("the companion's bundle receiver");
  if (!still_running.empty()) {
    logging::warn("palisor_lib", "[app] the program {} with {} still running: {}",
                  end.restart ? "starts again" : "ends", still_running.size() == 1 ? "one job" : fmt::format("{} jobs", still_running.size()),
                  fmt::join(still_running, "; "));
    // Where nothing of this process uses the databases any more, a later start opens them now,
    // while those jobs hold the process.
    if (app_exit::let_go_of_databases(app, fs::real_fs())) instance_holder.reset();
    app_exit::end_now(end, argv);
  }
  // The databases, the instance lock and the log close as this function returns; the note that
  // this copy is ending goes before them, so no later start reads it.
  if (noted_ending->load()) app_exit::forget_ending(app, fs::real_fs());
  return end;
}

}  // namespace

int run(int argc, char** argv) { return run(argc, argv, RunOptions{}); }

int run(int argc, char** argv, const RunOptions& options) {
  // The arguments after the program's own name.
  const RunEnd end =
      run_with(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0)), options, argv);
  if (!end.restart) return end.code;
  app_exit::start_again(argv);
  return app_exit::kRestartFailedCode;
}

}  // namespace palisor

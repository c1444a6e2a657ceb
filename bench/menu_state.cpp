// set_menu_state with 1,000 to 8,000 recent students, each call through the program's dispatcher
// with its whole command table. Each call alternates between two lists of the same length, so
// each rebuilds the whole Recent Students submenu; the recent entries are shown.
// - In the desktop window's shell: the GTK module, loaded as the program loads it, with one
//   window; timed from the call until the main loop has nothing left to do (the window's bar
//   drawn again and its shortcuts rebound). Once with the bar shown, once with the bar taken off
//   as the set-up step leaves it (the shortcuts alone). It needs a display: scripts/bench runs it
//   under xvfb-run when none is set.
// - In the built program `palisor --headless`: timed from the call line written to its reply
//   read, the change lines written before it included.
// Doubling the students should about double each time (the fitted complexity is printed).
#include "app/program_command_table.hpp"
#include "app/shell_services.hpp"
#include "bench/phase.hpp"
#include "bench/program_child.hpp"
#include "core/app_handle.hpp"
#include "core/command_table.hpp"
#include "core/config.hpp"
#include "core/dispatcher.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "menu/app_menu.hpp"
#include "platform/clock/clock.hpp"
#include "platform/shell/gtk_shell_module.hpp"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

namespace stdfs = std::filesystem;
using palisor::Json;

// The command's arguments: the recent entries shown, `students` students named "<prefix> <i>".
Json menu_state_args(std::int64_t students, std::string_view prefix) {
  Json list = Json::array();
  for (std::int64_t i = 0; i < students; ++i) {
    list.push_back(Json{{"id", std::to_string(100000 + i)}, {"name", std::string(prefix) + " " + std::to_string(i)}});
  }
  return Json{{"state",
               {{"navigationLocked", false},
                {"exportAvailable", true},
                {"recentAvailable", true},
                {"hasLastSession", true},
                {"recentStudents", std::move(list)},
                {"aiAvailable", true},
                {"aiEnabled", false}}}};
}

stdfs::path make_temp_folder() {
  std::string pattern = (stdfs::temp_directory_path() / "palisor-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Turns the default main context until nothing is left to dispatch.
void settle() {
  for (int i = 0; i < 1'000'000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// The GTK shell with the program's menu installed, one window and the program's dispatcher.
class GtkWorld {
 public:
  // The world of one variant, made at its first use; none (with the reason) without a display.
  static GtkWorld* get(bool bar_shown, std::string& why) {
    static std::unique_ptr<GtkWorld> worlds[2];
    static std::string failures[2];
    const int slot = bar_shown ? 1 : 0;
    if (!worlds[slot] && failures[slot].empty()) {
      try {
        worlds[slot].reset(new GtkWorld(bar_shown));
      } catch (const std::exception& error) {
        failures[slot] = error.what();
      }
    }
    why = failures[slot];
    return worlds[slot].get();
  }

  ~GtkWorld() {
    shell_->set_handlers({});
    runtime_->shutdown();
  }

  // One call of set_menu_state, until the loop settled; answers its seconds.
  double apply(const Json& args) {
    palisor::shell::IpcCall call;
    call.command = "set_menu_state";
    call.payload = args;  // copied before the clock starts
    call.window = "main";
    std::optional<palisor::shell::CallAnswer> answer;
    call.reply = [&answer](palisor::shell::CallAnswer a) { answer = std::move(a); };
    const auto start = std::chrono::steady_clock::now();
    dispatcher_->invoke_handler(std::move(call));
    settle();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!answer || !answer->ok) throw std::runtime_error("set_menu_state failed: " + (answer ? answer->value.dump() : "no answer"));
    return seconds;
  }

 private:
  explicit GtkWorld(bool bar_shown) : root_(make_temp_folder()) {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      stdfs::create_directories(root_ / name);
      ::setenv(name, (root_ / name).c_str(), 1);
    }
    palisor::bench::phase(bar_shown ? "opening a GTK window with the menu bar" : "opening a GTK window, menu bar taken off");
    auto module = palisor::shell::GtkShellModule::load(stdfs::path(PALISOR_GTK_SHELL_MODULE_DIR));
    if (!module) throw std::runtime_error(module.error());
    if (!module->display_available()) throw std::runtime_error("no display: run it under xvfb-run (scripts/bench does)");
    context_ = std::make_shared<const palisor::config::AppContext>(palisor::config::generated_context());
    auto made = module->create_shell(palisor::app::shell_services(*context_, root_ / "data"));
    if (!made) throw std::runtime_error(made.error());
    shell_ = std::move(*made);
    registry_ = std::make_shared<palisor::StateRegistry>();
    runtime_ = std::make_shared<palisor::Runtime>(clock_);
    app_.emplace(registry_, shell_, runtime_, context_);
    dispatcher_.emplace(std::make_shared<const palisor::CommandTable>(palisor::program_command_table()), *app_);
    palisor::shell::ShellHandlers handlers;
    handlers.invoke = dispatcher_->handler();
    shell_->set_handlers(std::move(handlers));
    if (auto installed = palisor::menu::install_app_menu(*app_, shell_->menus()); !installed) {
      throw std::runtime_error(installed.error());
    }
    if (!bar_shown && !shell_->remove_menu()) throw std::runtime_error("the menu bar could not be taken off");
    palisor::shell::WindowSpec main;
    main.label = "main";
    main.page = "index.html";
    main.title = "Palisor";
    main.width = 1200;
    main.height = 800;
    if (auto opened = shell_->create_window(main); !opened) throw std::runtime_error(opened.error());
    // The page loads and the window is mapped before anything is timed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
    palisor::bench::phase("measuring");
  }

  stdfs::path root_;
  palisor::clock::SystemClock clock_;
  std::shared_ptr<const palisor::config::AppContext> context_;
  std::shared_ptr<palisor::shell::ShellPort> shell_;
  std::shared_ptr<palisor::StateRegistry> registry_;
  std::shared_ptr<palisor::Runtime> runtime_;
  std::optional<palisor::AppHandle> app_;
  std::optional<palisor::Dispatcher> dispatcher_;
};

void run_gtk(benchmark::State& state, bool bar_shown) {
  std::string why;
  GtkWorld* world = GtkWorld::get(bar_shown, why);
  if (world == nullptr) {
    state.SkipWithError(why.c_str());
    return;
  }
  const Json lists[2] = {menu_state_args(state.range(0), "Student"), menu_state_args(state.range(0), "Pupil")};
  std::size_t n = 0;
  for (auto _ : state) state.SetIterationTime(world->apply(lists[n++ % 2]));
  state.SetComplexityN(state.range(0));
}

void BM_SetMenuStateGtkWithBar(benchmark::State& state) { run_gtk(state, true); }
void BM_SetMenuStateGtkShortcutsOnly(benchmark::State& state) { run_gtk(state, false); }

// The built program on its headless shell, with a private Secret Service for its database key.
class HeadlessWorld {
 public:
  static HeadlessWorld& get() {
    static HeadlessWorld world;
    return world;
  }

  // One call line of set_menu_state; answers the seconds until its reply was read.
  double apply(const Json& args) {
    const std::string id = std::to_string(++calls_);
    const std::string line = R"({"call":)" + id + R"(,"window":"main","cmd":"set_menu_state","args":)" +
                             palisor::write_json(args) + "}\n";
    const std::string reply = R"({"reply":)" + id + ",";
    const auto start = std::chrono::steady_clock::now();
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(program_->in, rest.data(), rest.size());
      if (n <= 0) throw std::runtime_error("the program stopped reading");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    const std::string answer = next_line_starting(reply);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (answer != reply + R"("ok":null})") throw std::runtime_error("set_menu_state failed: " + answer);
    return seconds;
  }

 private:
  HeadlessWorld() : root_(make_temp_folder()) {
    secret_service_ = std::make_unique<palisor::bench::PrivateSecretService>(root_);
    palisor::bench::phase("starting palisor --headless");
    program_ = std::make_unique<palisor::bench::Child>(
        std::vector<std::string>{palisor::bench::program_path().string(), "--headless"},
        palisor::bench::environment_with(
            {{"XDG_DATA_HOME", (root_ / "data").string()}, {"XDG_STATE_HOME", (root_ / "state").string()}}));
    if (next_line_starting(R"({"window_created":"main")").empty()) throw std::runtime_error("no main window");
    palisor::bench::phase("measuring");
  }
  ~HeadlessWorld() {
    rusage usage{};
    program_->finish(usage);
    program_.reset();
    secret_service_.reset();
    std::error_code ignored;
    stdfs::remove_all(root_, ignored);
  }

  // Reads the output until a line starts with `prefix`; answers that line (empty at the end of
  // the output). What follows it stays buffered for the next read.
  std::string next_line_starting(std::string_view prefix) {
    char chunk[1 << 16];
    for (;;) {
      for (std::size_t end; (end = buffer_.find('\n', scanned_)) != std::string::npos;) {
        const std::string_view line = std::string_view(buffer_).substr(scanned_, end - scanned_);
        scanned_ = end + 1;
        if (line.starts_with(prefix)) {
          std::string found(line);
          buffer_.erase(0, scanned_);
          scanned_ = 0;
          return found;
        }
      }
      buffer_.erase(0, scanned_);
      scanned_ = 0;
      const ssize_t n = ::read(program_->out, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  stdfs::path root_;
  std::unique_ptr<palisor::bench::PrivateSecretService> secret_service_;
  std::unique_ptr<palisor::bench::Child> program_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  std::int64_t calls_ = 0;
};

void BM_SetMenuStateHeadless(benchmark::State& state) {
  HeadlessWorld& world = HeadlessWorld::get();
  const Json lists[2] = {menu_state_args(state.range(0), "Student"), menu_state_args(state.range(0), "Pupil")};
  std::size_t n = 0;
  for (auto _ : state) state.SetIterationTime(world.apply(lists[n++ % 2]));
  state.SetComplexityN(state.range(0));
}

#define PALISOR_MENU_SIZES \
  Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->Complexity(benchmark::oN)->UseManualTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_SetMenuStateGtkWithBar)->PALISOR_MENU_SIZES;
BENCHMARK(BM_SetMenuStateGtkShortcutsOnly)->PALISOR_MENU_SIZES;
BENCHMARK(BM_SetMenuStateHeadless)->PALISOR_MENU_SIZES;

}  // namespace

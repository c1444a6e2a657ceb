// The recovery window's page (web/recovery.html) in the desktop window, with the program's own
// pages, commands and start-up in this process: a first launch makes a passphrase backup with the
// program's backup command; the database is then damaged, so the next launch opens the recovery
// window. The test plays the person: the open dialog through the shell's seam, clicks and typing
// in the page. A damaged backup's refusal and a wrong passphrase are shown on the page; the real
// backup restores and the program goes on into its main window with the backup's records. Each
// step's picture is kept in $PALISOR_TEST_ARTEFACTS. Tab goes round the page's controls only, and the
// file chooser starts in the snapshots folder. Both windows show their page's own background from
// the first frame the X server holds, 100 ms after each window maps.
#include "app/embedded_assets.hpp"
#include "app/program_command_table.hpp"
#include "app/shell_services.hpp"
#include "core/app_handle.hpp"
#include "core/config.hpp"
#include "core/dispatcher.hpp"
#include "core/runtime.hpp"
#include "db/key_slot.hpp"
#include "gtk_page_driver.hpp"
#include "memory_credential_store.hpp"
#include "platform/clock/clock.hpp"
#include "platform/shell/gtk_shell_module.hpp"
#include "restore/pending_restore.hpp"
#include "startup/setup_app.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;
using shell::Json;

const std::string kBackupPassphrase = "correct horse battery staple";

// One run of the program in this process over the desktop window's shell: its state, runtime,
// dispatcher and set-up step, as run() composes them; every command's answer is kept.
class ProgramRun {
 public:
  struct Answer {
    std::string command;
    shell::CallAnswer answer;
  };

  ProgramRun(const shell::GtkShellModule& module, const stdfs::path& data_home, credentials::CredentialStore& store,
             std::function<void(shell::ShownDialog)> dialogs)
      : clock_(std::make_shared<clock::SystemClock>()) {
    auto context = std::make_shared<const config::AppContext>(config::generated_context(
        std::shared_ptr<const config::AssetTable>(std::shared_ptr<void>(), &app::embedded_assets())));
    shell::ShellServices services = app::shell_services(*context, data_home / context->identity.identifier);
    auto fs_scope = services.fs_scope;
    shell::GtkShellOptions options;
    options.answer_dialog = std::move(dialogs);
    auto made = module.create_shell(std::move(services), options);
    if (!made) throw std::runtime_error(made.error());
    shell_ = std::move(*made);
    registry_ = std::make_shared<StateRegistry>();
    runtime_ = std::make_shared<Runtime>(*clock_);
    app_ = std::make_unique<AppHandle>(registry_, shell_, runtime_, context, fs_scope);
    dispatcher_ = std::make_unique<Dispatcher>(std::make_shared<const CommandTable>(program_command_table()), *app_);
    shell::ShellHandlers handlers;
    handlers.invoke = [this, program = dispatcher_->handler()](shell::IpcCall&& call) {
      auto reply = call.reply;
      call.reply = [this, command = call.command, reply](shell::CallAnswer answer) {
        {
          std::lock_guard lock(mutex_);  // tasks answer from the runtime's threads
          answers_.push_back({command, answer});
        }
        reply(std::move(answer));
      };
      return program(std::move(call));
    };
    shell_->set_handlers(std::move(handlers));
    const fs::EnvLookup env = [home = data_home.string()](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_DATA_HOME") return home;
      return std::nullopt;
    };
    auto set_up = startup::setup_app(*app_, startup::StartupPorts(store, fs::real_fs(), env));
    if (!set_up) throw std::runtime_error(set_up.error());
  }

  ~ProgramRun() {
    shell_->set_handlers({});
    runtime_->shutdown();
    dispatcher_.reset();
    app_.reset();
    registry_.reset();  // the databases and the instance lock
    shell_.reset();     // its windows
    db::clear_cached_database_key(true);
    (void)restore::discard_pending_restore();
  }

  shell::ShellPort& shell() { return *shell_; }
  StateRegistry& registry() { return *registry_; }
  // The last answer of `command`, if it was answered.
  std::optional<shell::CallAnswer> last_answer(const std::string& command) const {
    std::lock_guard lock(mutex_);
    for (auto it = answers_.rbegin(); it != answers_.rend(); ++it) {
      if (it->command == command) return it->answer;
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<clock::SystemClock> clock_;
  std::shared_ptr<shell::ShellPort> shell_;
  std::shared_ptr<StateRegistry> registry_;
  std::shared_ptr<Runtime> runtime_;
  std::unique_ptr<AppHandle> app_;
  std::unique_ptr<Dispatcher> dispatcher_;
  mutable std::mutex mutex_;
  std::vector<Answer> answers_;  // guarded by mutex_
};

// The picture the X server holds of the next window titled "Palisor" to map, taken 100 ms after
// it mapped.
class FirstFrame {
 public:
  // Watches the top-level "Palisor" window that has not mapped yet.
  FirstFrame() {
    GList* windows = gtk_window_list_toplevels();
    for (GList* at = windows; at != nullptr; at = at->next) {
      GtkWidget* window = GTK_WIDGET(at->data);
      if (!gtk_widget_get_mapped(window) && g_strcmp0(gtk_window_get_title(GTK_WINDOW(window)), "Palisor") == 0) {
        window_ = window;
      }
    }
    g_list_free(windows);
    EXPECT_NE(window_, nullptr) << "no unmapped Palisor window";
    if (window_ != nullptr) handler_ = g_signal_connect(window_, "map-event", G_CALLBACK(&FirstFrame::on_map), this);
  }
  ~FirstFrame() {
    if (timeout_ != 0) g_source_remove(timeout_);
    if (picture_ != nullptr) g_object_unref(picture_);
  }
  FirstFrame(const FirstFrame&) = delete;
  FirstFrame& operator=(const FirstFrame&) = delete;

  // Waits for the picture; null when the window never mapped.
  GdkPixbuf* picture() {
    EXPECT_TRUE(testing::pump_until([&] { return picture_ != nullptr; })) << "the window did not map";
    return picture_;
  }

 private:
  static gboolean on_map(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* self = static_cast<FirstFrame*>(data);
    g_signal_handler_disconnect(window, self->handler_);
    self->timeout_ = g_timeout_add(100, &FirstFrame::take, self);
    return FALSE;
  }
  static gboolean take(gpointer data) {
    auto* self = static_cast<FirstFrame*>(data);
    self->timeout_ = 0;
    GdkWindow* area = gtk_widget_get_window(self->window_);
    self->picture_ = gdk_pixbuf_get_from_window(area, 0, 0, gdk_window_get_width(area), gdk_window_get_height(area));
    return G_SOURCE_REMOVE;
  }

  GtkWidget* window_ = nullptr;
  gulong handler_ = 0;
  guint timeout_ = 0;
  GdkPixbuf* picture_ = nullptr;
};

// "#rrggbb" of one pixel of a picture.
std::string pixel_colour(GdkPixbuf* picture, int x, int y) {
  const guchar* pixel = gdk_pixbuf_get_pixels(picture) + y * gdk_pixbuf_get_rowstride(picture) +
                        x * gdk_pixbuf_get_n_channels(picture);
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", pixel[0], pixel[1], pixel[2]);
  return text;
}

// "#rrggbb" of the page's own background as CSS computes it (its root's, else its body's, else the
// web view's white).
std::string page_colour(WebKitWebView* view) {
  const Json colour = testing::run_in_page(
      view,
      "const clear = (c) => c === 'transparent' || /^rgba\\(.*,\\s*0\\)$/.test(c);"
      "const of = (e) => getComputedStyle(e).backgroundColor;"
      "const c = [of(document.documentElement), of(document.body)].find((x) => !clear(x)) ?? 'rgb(255, 255, 255)';"
      "const [r, g, b] = c.match(/\\d+/g).map(Number);"
      "return '#' + [r, g, b].map((n) => n.toString(16).padStart(2, '0')).join('');");
  return colour.is_string() ? colour.get<std::string>() : "";
}

class RecoveryPageTest : public ::testing::Test {
 protected:
  testing::TempDir temp;
  testing::MemoryCredentialStore store;
  std::deque<shell::ShownDialog> dialogs;
  int step = 0;

  stdfs::path data_home() const { return temp / "data-home"; }
  stdfs::path data_dir() const { return data_home() / "com.palisor.app"; }

  void SetUp() override {
    db::clear_cached_database_key(true);
    stdfs::create_directories(data_home());
    stdfs::create_directories(temp / "usb");
  }

  std::unique_ptr<ProgramRun> launch() {
    auto module = shell::GtkShellModule::load(stdfs::path(PALISOR_GTK_SHELL_MODULE_DIR));
    EXPECT_TRUE(module) << module.error();
    if (!module) return nullptr;
    return std::make_unique<ProgramRun>(*module, data_home(), store,
                                        [this](shell::ShownDialog d) { dialogs.push_back(std::move(d)); });
  }

  // Waits for the page of `page` to have loaded its script's first answer.
  static WebKitWebView* loaded(const std::string& page) {
    WebKitWebView* view = nullptr;
    EXPECT_TRUE(testing::pump_until([&] {
      view = testing::web_view_showing(page);
      return view != nullptr && !webkit_web_view_is_loading(view);
    })) << page;
    return view;
  }

  // Keeps the window's picture as the next step's.
  void picture(WebKitWebView* view, const std::string& what) {
    const char* artefacts = std::getenv("PALISOR_TEST_ARTEFACTS");
    const stdfs::path folder = artefacts != nullptr ? stdfs::path(artefacts) : temp.path();
    stdfs::create_directories(folder);
    const stdfs::path png = folder / ("recovery-" + std::to_string(++step) + "-" + what + ".png");
    EXPECT_TRUE(testing::save_snapshot(view, png)) << png;
  }

  // Runs `script` in the page until `until` (a JavaScript expression) holds.
  static void act(WebKitWebView* view, const std::string& script, const std::string& until) {
    testing::run_in_page(view, script);
    bool holds = false;
    EXPECT_TRUE(testing::pump_until([&] {
      holds = testing::run_in_page(view, "return Boolean(" + until + ");") == true;
      return holds;
    })) << until;
  }

  static Json page_state(WebKitWebView* view) {
    return testing::run_in_page(view,
                                "const t = (id) => document.getElementById(id);"
                                "const shown = (id) => !t(id).hidden && !t(id).closest('[hidden]');"
                                "return { title: t('title').textContent, message: t('message').textContent,"
                                " error: shown('error') ? t('error').textContent : null,"
                                " unlock: shown('unlock') ? t('unlock-message').textContent : null,"
                                " preview: shown('preview') ? t('preview-text').textContent : null,"
                                " choose: shown('choose'), focused: document.activeElement?.id ?? null };");
  }

  // The person picks `file` in the open dialog the page asks for, which starts in the snapshots
  // folder of the failure record.
  void choose_in_dialog(WebKitWebView* view, const stdfs::path& file) {
    testing::run_in_page(view, "document.getElementById('choose').click();");
    ASSERT_TRUE(testing::pump_until([&] { return !dialogs.empty(); }));
    EXPECT_EQ(dialogs.front().op, "dialog.open");
    EXPECT_EQ(dialogs.front().window, "recovery");
    EXPECT_STREQ(gtk_native_dialog_get_title(GTK_NATIVE_DIALOG(dialogs.front().dialog)), "Choose a backup file");
    // The chooser takes its folder once it has looked the folder up, a turn of the loop later.
    gchar* folder = nullptr;
    testing::pump_until([&] {
      g_free(folder);
      folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialogs.front().dialog));
      return folder != nullptr;
    });
    EXPECT_EQ(folder != nullptr ? stdfs::path(folder) : stdfs::path(), data_dir() / "snapshots");
    g_free(folder);
    dialogs.front().answer(file.string());
    dialogs.pop_front();
  }
};

TEST_F(RecoveryPageTest, APassphraseBackupIsRestoredFromThePageAndTheMainWindowOpensWithItsRecords) {
  const stdfs::path backup = temp / "usb/palisor-backup.palisor";
  {
    // The first launch keeps one student and saves a passphrase backup with the program's command.
    auto first = launch();
    ASSERT_TRUE(first);
    WebKitWebView* main = loaded("index.html");
    ASSERT_NE(main, nullptr);
    const Json made = testing::run_in_page(
        main,
        "const { invoke } = await import('/palisor.js');"
        "await invoke('create_student', { id: 's1', name: 'Ada Lovelace', isDemo: false });"
        "await invoke('backup_database', { path, passphrase });"
        "return (await invoke('list_students', {})).map((s) => s.name);",
        {{"path", backup.string()}, {"passphrase", kBackupPassphrase}});
    ASSERT_EQ(made, Json::array({"Ada Lovelace"}));
  }
  ASSERT_TRUE(stdfs::exists(backup));
  // The program's own backups live in the snapshots folder, where the file chooser starts.
  stdfs::create_directories(data_dir() / "snapshots");
  // The live file is damaged; a copy of the backup whose pages after the first are damaged too.
  std::ofstream(data_dir() / "palisor.db", std::ios::binary | std::ios::trunc) << std::string(8192, '\x5a');
  const stdfs::path damaged = temp / "usb/damaged-backup.palisor";
  {
    std::string bytes;
    std::ifstream in(backup, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_GT(bytes.size(), 8192u);
    for (std::size_t i = 4096; i < bytes.size(); ++i) bytes[i] = '\x5a';
    std::ofstream(damaged, std::ios::binary) << bytes;
  }

  auto second = launch();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->shell().window_labels(), std::vector<std::string>{"recovery"});
  WebKitWebView* page = loaded("recovery.html");
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(testing::pump_until([&] { return second->last_answer("startup_failure").has_value(); }));
  act(page, "", "document.getElementById('message').textContent !== ''");
  Json state = page_state(page);
  const std::optional<shell::CallAnswer> failure = second->last_answer("startup_failure");
  ASSERT_TRUE(failure->ok);
  EXPECT_EQ(state["title"], failure->value["title"]);
  EXPECT_EQ(state["message"], failure->value["message"]);
  EXPECT_EQ(failure->value["restoreMayHelp"], true);
  // The chooser is the first control, and has the keyboard focus.
  EXPECT_EQ(state["focused"], "choose");
  EXPECT_EQ(testing::run_in_page(page,
                                 "return [...document.querySelectorAll('button, input, select, textarea, a[href]')]"
                                 ".find((e) => e.offsetParent !== null)?.id;"),
            "choose");
  picture(page, "failure");

  // Tab and Shift+Tab go round the two controls shown, with no stop outside them.
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(page));
  gtk_widget_grab_focus(GTK_WIDGET(page));
  const auto focused_after = [&](GdkModifierType mods, const std::string& before) {
    testing::press_key(window, GDK_KEY_Tab, mods);
    std::string now = before;
    testing::pump_until([&] {
      now = testing::run_in_page(page, "return document.activeElement?.id ?? '';").get<std::string>();
      return now != before;
    });
    return now;
  };
  std::vector<std::string> stops;
  std::string at = "choose";
  for (int press = 0; press < 4; ++press) stops.push_back(at = focused_after(GdkModifierType{}, at));
  for (int press = 0; press < 2; ++press) stops.push_back(at = focused_after(GDK_SHIFT_MASK, at));
  EXPECT_EQ(stops, (std::vector<std::string>{"quit", "choose", "quit", "choose", "quit", "choose"}));

  // The damaged backup: it asks for the passphrase, then its refusal is shown.
  choose_in_dialog(page, damaged);
  act(page, "", "!document.getElementById('unlock').hidden");
  const std::string type_passphrase = "document.getElementById('passphrase').value = " + Json(kBackupPassphrase).dump() +
                                      "; document.getElementById('unlock-button').click();";
  act(page, type_passphrase, "!document.getElementById('error').hidden");
  state = page_state(page);
  const std::optional<shell::CallAnswer> refusal = second->last_answer("startup_unlock_restore");
  ASSERT_TRUE(refusal.has_value());
  ASSERT_FALSE(refusal->ok);
  EXPECT_EQ(state["error"], refusal->value["message"]);
  EXPECT_TRUE(state["preview"].is_null());
  EXPECT_TRUE(state["unlock"].is_null());
  EXPECT_EQ(state["focused"], "choose");
  picture(page, "damaged-backup-refused");

  // The real backup: the preview asks for the passphrase.
  choose_in_dialog(page, backup);
  act(page, "", "!document.getElementById('unlock').hidden && document.getElementById('error').hidden");
  state = page_state(page);
  const std::optional<shell::CallAnswer> asked = second->last_answer("startup_preview_restore");
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->value["kind"], "passphraseRequired");
  EXPECT_EQ(state["unlock"], asked->value["message"]);
  EXPECT_EQ(state["focused"], "passphrase");
  picture(page, "passphrase-asked");

  // A wrong passphrase: its refusal, and the form stays for another try.
  act(page, "document.getElementById('passphrase').value = 'wrong horse'; document.getElementById('unlock-button').click();",
      "!document.getElementById('error').hidden");
  state = page_state(page);
  EXPECT_EQ(state["error"], second->last_answer("startup_unlock_restore")->value["message"]);
  EXPECT_EQ(second->last_answer("startup_unlock_restore")->value["kind"], "cannotOpen");
  EXPECT_FALSE(state["unlock"].is_null());
  EXPECT_EQ(testing::run_in_page(page, "return document.getElementById('passphrase').value;"), "");
  picture(page, "wrong-passphrase");

  // The right one: the preview of what the backup holds.
  act(page, type_passphrase, "!document.getElementById('preview').hidden");
  state = page_state(page);
  EXPECT_TRUE(state["error"].is_null());
  EXPECT_EQ(state["preview"],
            "This backup holds 1 student and 0 sessions. Restoring it replaces the records Palisor could not open; "
            "that file is set aside first.");
  EXPECT_EQ(state["focused"], "confirm");
  picture(page, "preview");

  // Confirmed: the recovery window gives way to the main window, with the backup's records.
  testing::run_in_page(page, "document.getElementById('confirm').click();");
  ASSERT_TRUE(testing::pump_until([&] { return second->shell().window_labels() == std::vector<std::string>{"main"}; }));
  ASSERT_TRUE(testing::pump_until([&] { return second->last_answer("startup_confirm_restore").has_value(); }));
  EXPECT_TRUE(second->last_answer("startup_confirm_restore")->ok);
  WebKitWebView* main = loaded("index.html");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(testing::run_in_page(main,
                                 "const { invoke } = await import('/palisor.js');"
                                 "return (await invoke('list_students', {})).map((s) => s.name);"),
            Json::array({"Ada Lovelace"}));
  picture(main, "main-window");
}

// The main window and the recovery window show their page's background in the first frame the X
// server holds (100 ms after the window mapped), never the theme's light grey: the corners of the
// web view's area, and its middle below the text.
TEST_F(RecoveryPageTest, EachWindowShowsItsPagesBackgroundFromItsFirstFrame) {
  const auto check = [&](GdkPixbuf* picture, WebKitWebView* view, const std::string& what) {
    ASSERT_NE(picture, nullptr);
    const std::string expected = page_colour(view);
    const int width = gdk_pixbuf_get_width(picture);
    const int height = gdk_pixbuf_get_height(picture);
    const std::vector<std::pair<int, int>> points = {{4, height - 4}, {width - 4, height - 4}, {width / 2, height - 24}};
    for (const auto& [x, y] : points) {
      EXPECT_EQ(pixel_colour(picture, x, y), expected) << what << " at " << x << "," << y;
    }
    std::printf("[ colours  ] %s: first frame %s, page %s\n", what.c_str(),
                pixel_colour(picture, width / 2, height - 24).c_str(), expected.c_str());
    const char* artefacts = std::getenv("PALISOR_TEST_ARTEFACTS");
    const stdfs::path folder = artefacts != nullptr ? stdfs::path(artefacts) : temp.path();
    stdfs::create_directories(folder);
    EXPECT_TRUE(gdk_pixbuf_save(picture, (folder / ("first-frame-" + what + ".png")).c_str(), "png", nullptr, nullptr));
  };
  {
    auto first = launch();
    ASSERT_TRUE(first);
    FirstFrame frame;
    GdkPixbuf* picture = frame.picture();
    check(picture, loaded("index.html"), "main");
  }
  std::ofstream(data_dir() / "palisor.db", std::ios::binary | std::ios::trunc) << std::string(8192, '\x5a');
  auto second = launch();
  ASSERT_TRUE(second);
  FirstFrame frame;
  GdkPixbuf* picture = frame.picture();
  check(picture, loaded("recovery.html"), "recovery");
}

}  // namespace
}  // namespace palisor

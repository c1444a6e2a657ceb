// The GTK shell on a real display (CTest runs this suite under xvfb-run): windows with WebKit web
// views showing the pages of tests/fixtures/web, commands over the ipc scheme, events, the
// program's content security policy, permission requests with WebKit's mock capture devices,
// the webview settings, navigation, assets with ranges and close requests.
#include "app/shell_services.hpp"
#include "capture_sink.hpp"
#include "core/app_handle.hpp"
#include "core/command_table.hpp"
#include "core/config.hpp"
#include "core/dispatcher.hpp"
#include "core/runtime.hpp"
#include "gtk_page_driver.hpp"
#include "memory_scan.hpp"
#include "menu/app_menu.hpp"
#include "menu/commands.hpp"
#include "menu/menu_events.hpp"
#include "platform/clock/clock.hpp"
#include "platform/shell/gtk_shell_module.hpp"
#include "startup/title_menus.hpp"
#include "temp_dir.hpp"
#include "webview_permissions/webview_permissions.hpp"
#include "webview_settings/webview_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;
using shell::Json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A loopback site of another origin: a page to frame, a page to navigate to, and the addresses
// its pages (or ours) must never reach.
class OtherSite {
 public:
  OtherSite() {
    server_.Get("/frame.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><script>"
          "fetch('ipc://localhost/secret',{method:'POST',body:'{}',headers:{'Content-Type':'text/plain'}})"
          ".then(r=>r.text().then(t=>parent.postMessage({status:r.status,text:t},'*')))"
          ".catch(e=>parent.postMessage({error:String(e)},'*'));"
          "</script>",
          "text/html");
    });
    server_.Get("/foreign.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><script>fetch('/ran');</script>", "text/html");
    });
    server_.Get("/ran", [this](const httplib::Request&, httplib::Response& res) {
      ++ran_;
      res.set_content("", "text/plain");
    });
    server_.Get("/unlisted", [this](const httplib::Request&, httplib::Response& res) {
      ++unlisted_;
      res.set_content("reached", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~OtherSite() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  int ran() const { return ran_; }
  int unlisted() const { return unlisted_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> ran_{0}, unlisted_{0};
};

// One figure of this process's /proc/self/status in KiB: VmRSS (resident now) or VmHWM (the peak
// since the last reset_peak_resident()).
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Report {
  std::string window;
  Json values;
};

class GtkShellTest : public ::testing::Test {
 protected:
  testing::TempDir temp;
  OtherSite site;
  testing::ScopedCapture capture;
  std::shared_ptr<shell::ShellPort> shell;
  std::vector<Report> reports;
  std::vector<std::string> commands;  // every command the dispatcher was handed
  std::vector<shell::ExitRequest> exit_requests;

  void SetUp() override {
    auto module = shell::GtkShellModule::load(stdfs::path(PALISOR_GTK_SHELL_MODULE_DIR));
    ASSERT_TRUE(module) << module.error();
    ASSERT_TRUE(module->display_available()) << "this suite needs a display (CTest runs it under xvfb-run)";
    config::AppContext context = config::generated_context(std::shared_ptr<const config::AssetTable>(
        std::shared_ptr<void>(), &testing::gtk_shell_assets()));
    // The test admits frames of its loopback site, and nothing else of it; its page may read
    // assets (the program's pages only play them).
    for (config::CspDirective& d : context.security.csp) {
      if (d.name == "frame-src") d.sources.push_back("http://127.0.0.1:" + std::to_string(site.port()));
      if (d.name == "connect-src") d.sources.push_back("asset:");
    }
    shell::GtkShellOptions options;
    options.mock_capture_devices = true;
    auto made = module->create_shell(app::shell_services(context, temp / "data"), options);
    ASSERT_TRUE(made) << made.error();
    shell = std::move(*made);
    shell::ShellHandlers handlers;
    handlers.invoke = [this](shell::IpcCall&& call) { return invoke(std::move(call)); };
    handlers.exit_requested = [this](const shell::ExitRequest& request) {
      exit_requests.push_back(request);
      return true;
    };
    shell->set_handlers(std::move(handlers));
  }

  void TearDown() override { shell.reset(); }

  bool invoke(shell::IpcCall&& call) {
    commands.push_back(call.command);
    if (call.command == "report") {
      reports.push_back({call.window, std::get<Json>(call.payload)});
      call.reply({true, nullptr});
      return true;
    }
    if (call.command == "echo") {
      shell::OrderedJson answer;
      if (const Json* args = std::get_if<Json>(&call.payload)) {
        answer["json"] = *args;
      } else {
        answer["bytes"] = std::get<shell::Bytes>(call.payload);
      }
      auto path = call.headers.find("x-export-path");
      answer["exportPath"] = path == call.headers.end() ? shell::OrderedJson(nullptr) : shell::OrderedJson(path->second);
      answer["window"] = call.window;
      // Answered from another thread, as a task's reply is.
      std::thread([reply = call.reply, answer] { reply({true, answer}); }).detach();
      return true;
    }
    if (call.command == "fail") {
      call.reply({false, "it failed"});
      return true;
    }
    // As a command that takes a passphrase does: what holds it is wiped once read.
    if (call.command == "take_passphrase") {
      Json* args = std::get_if<Json>(&call.payload);
      const bool given = args != nullptr && args->contains("passphrase") && args->at("passphrase").is_string();
      if (given) {
        auto& text = args->at("passphrase").get_ref<std::string&>();
        taken_passphrase_bytes = text.size();
        OPENSSL_cleanse(text.data(), text.capacity());
      }
      call.reply({given, nullptr});
      return true;
    }
    if (call.command == "take_raw") {
      auto* bytes = std::get_if<shell::Bytes>(&call.payload);
      if (bytes != nullptr) OPENSSL_cleanse(bytes->data(), bytes->size());
      call.reply({bytes != nullptr, nullptr});
      return true;
    }
    return false;
  }

  std::size_t taken_passphrase_bytes = 0;

  bool pump_until(const std::function<bool()>& done) { return testing::pump_until(done); }

  const Report* find_report(const std::string& name, const std::string& window = "main") {
    for (const Report& r : reports) {
      if (r.window == window && r.values.value("t", "") == name) return &r;
    }
    return nullptr;
  }

  Json wait_report(const std::string& name, const std::string& window = "main") {
    EXPECT_TRUE(pump_until([&] { return find_report(name, window) != nullptr || find_report("error", window) != nullptr; }))
        << "no report " << name << " from " << window;
    if (const Report* error = find_report("error", window)) ADD_FAILURE() << error->values.dump();
    const Report* r = find_report(name, window);
    return r == nullptr ? Json() : r->values;
  }

  void open(const std::string& label, const std::string& page) {
    shell::WindowSpec spec;
    spec.label = label;
    spec.page = page;
    spec.title = "Palisor " + label;
    spec.width = 800;
    spec.height = 600;
    spec.min_width = 400;
    spec.min_height = 300;
    ASSERT_TRUE(shell->create_window(spec).has_value());
  }

  std::string query(const std::string& scenario) {
    return "index.html?t=" + scenario + "&port=" + std::to_string(site.port());
  }

  // The web view of the window with this label, found through GTK's own list of windows.
  static WebKitWebView* web_view_of(const std::string& label) {
    WebKitWebView* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it != nullptr; it = it->next) {
      const char* title = gtk_window_get_title(GTK_WINDOW(it->data));
      if (title == nullptr || title != "Palisor " + label) continue;
      GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(it->data))));
      for (GList* c = children; c != nullptr; c = c->next) {
        if (WEBKIT_IS_WEB_VIEW(c->data)) found = WEBKIT_WEB_VIEW(c->data);
      }
      g_list_free(children);
    }
    g_list_free(all);
    return found;
  }

  // Runs `body` as an async function in the page of the window, with `arguments` as its named
  // values; answers what it returns, as JSON.
  Json run_in_page(const std::string& label, const std::string& body, const std::map<std::string, std::string>& arguments) {
    return testing::run_in_page(web_view_of(label), body, arguments);
  }

  // The menu bar above the window's web view, or null.
  static GtkWidget* menubar_of(const std::string& label) {
    WebKitWebView* view = web_view_of(label);
    if (view == nullptr) return nullptr;
    GtkWidget* bar = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(GTK_WIDGET(view))));
    for (GList* c = children; c != nullptr; c = c->next) {
      if (GTK_IS_MENU_BAR(c->data)) bar = GTK_WIDGET(c->data);
    }
    g_list_free(children);
    return bar;
  }
};

TEST_F(GtkShellTest, CommandsGoBothWaysAndEventsReachThePage) {
  open("main", query("roundtrip"));
  const Json seen = wait_report("roundtrip");
  EXPECT_EQ(seen["json"], Json::parse(R"({"json":{"n":1,"text":"hé"},"exportPath":null,"window":"main"})"));
  EXPECT_EQ(seen["raw"], Json::parse(R"({"bytes":[0,1,2,255],"exportPath":"/tmp/out.pdf","window":"main"})"));
  EXPECT_EQ(seen["failed"], "it failed");
  EXPECT_EQ(seen["missing"], shell::command_not_found_text("no_such_command"));

  ASSERT_TRUE(shell->emit("ping", shell::OrderedJson{{"n", 7}}, "main").has_value());
  EXPECT_EQ(wait_report("event")["payload"], Json::parse(R"({"n":7})"));

  // The main window as the user sees it, kept with the test's output.
  const char* artefacts = std::getenv("PALISOR_TEST_ARTEFACTS");
  const stdfs::path folder = artefacts != nullptr ? stdfs::path(artefacts) : temp.path();
  stdfs::create_directories(folder);
  const stdfs::path png = folder / "gtk-main-window.png";
  ASSERT_TRUE(testing::save_snapshot(web_view_of("main"), png));
  EXPECT_GT(stdfs::file_size(png), 0u);
}

TEST_F(GtkShellTest, AFramedPageOfAnotherSiteIsRefusedBeforeTheDispatcher) {
  open("main", query("frame"));
  const Json seen = wait_report("frame");
  EXPECT_EQ(seen["data"]["status"], 403) << seen.dump();
  EXPECT_THAT(commands, ::testing::Not(Contains("secret")));
}

TEST_F(GtkShellTest, ThePagesPolicyIsEnforced) {
  open("main", query("policy"));
  const Json seen = wait_report("policy");
  EXPECT_EQ(seen["inline"], false);
  EXPECT_EQ(seen["worker"], 42);
  EXPECT_EQ(seen["wasm"], 42);
  EXPECT_EQ(seen["unlisted"], "blocked");
  EXPECT_EQ(site.unlisted(), 0);
  EXPECT_THAT(seen["violations"].get<std::vector<std::string>>(), ::testing::IsSupersetOf({"script-src-elem", "connect-src"}));
}

TEST_F(GtkShellTest, OnlyTheMainWindowsPageGetsTheMicrophoneWithoutAPrompt) {
  open("main", query("media"));
  install_webview_permissions(*shell, "main", app_origins());
  apply_webview_settings(*shell, "main");
  const Json main = wait_report("media");
  EXPECT_EQ(main["audio"], "granted");
  EXPECT_NE(main["video"], "granted");
  EXPECT_NE(main["geolocation"], "granted");
  EXPECT_THAT(capture.sink().messages(logging::Level::Warn, "palisor_lib::webview_permissions"),
              ElementsAre(HasSubstr("webview permissions: no profile permission API, stored microphone decision left as is: ")));

  // The recovery window gets the settings only: no handler answers its requests.
  open("recovery", query("media"));
  apply_webview_settings(*shell, "recovery");
  const Json recovery = wait_report("media", "recovery");
  EXPECT_NE(recovery["audio"], "granted");
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, "palisor_lib::webview_permissions").size(), 1u);
}

TEST_F(GtkShellTest, SettingsRemoveTheDropTargetAndAGoneWebViewWritesOneRecord) {
  open("main", query("ready"));
  WebKitWebView* view = web_view_of("main");
  ASSERT_NE(view, nullptr);
  ASSERT_NE(gtk_drag_dest_get_target_list(GTK_WIDGET(view)), nullptr);
  apply_webview_settings(*shell, "main");
  EXPECT_EQ(gtk_drag_dest_get_target_list(GTK_WIDGET(view)), nullptr);
  EXPECT_TRUE(capture.sink().records().empty());

  open("second", query("ready"));
  shell->close_window("second");
  apply_webview_settings(*shell, "second");
  std::vector<std::string> records;
  for (const logging::Record& r : capture.sink().records()) records.push_back(r.message);
  EXPECT_THAT(records, ElementsAre("webview settings: could not reach the webview: no open window has that label"));
}

TEST_F(GtkShellTest, ANavigationAwayFromOurPagesIsRefused) {
  open("main", query("navigate"));
  const Json seen = wait_report("still-here");
  EXPECT_THAT(seen["href"].get<std::string>(), ::testing::StartsWith("palisor://localhost/index.html"));
  EXPECT_EQ(site.ran(), 0);
  EXPECT_THAT(webkit_web_view_get_uri(web_view_of("main")), ::testing::StartsWith("palisor://localhost/"));
}

TEST_F(GtkShellTest, AssetsOfTheScopeAnswerRanges) {
  const stdfs::path folder = temp / "data" / "palisor-data" / "interviews";
  stdfs::create_directories(folder);
  std::ofstream(folder / "clip.bin") << "0123456789";
  open("main", query("asset") + "&path=" + (folder / "clip.bin").string());
  const Json seen = wait_report("asset");
  EXPECT_EQ(seen["partStatus"], 206);
  EXPECT_EQ(seen["partRange"], "bytes 2-5/10");
  EXPECT_EQ(seen["part"], "2345");
  EXPECT_EQ(seen["wholeStatus"], 200);
  EXPECT_EQ(seen["whole"], "0123456789");
}

TEST_F(GtkShellTest, ARangeOfALargeAssetReadsOnlyItsBytesAndAddsLittleMemory) {
  const stdfs::path folder = temp / "data" / "palisor-data" / "interviews";
  stdfs::create_directories(folder);
  std::ofstream(folder / "clip.bin") << "0123456789";
  // A 300 MB recording, sparse but for a mark at its middle.
  const stdfs::path recording = folder / "long.webm";
  {
    std::ofstream out(recording, std::ios::binary);
    out.seekp(150'000'000);
    out << "MARK";
  }
  stdfs::resize_file(recording, 300'000'000);
  open("main", query("asset") + "&path=" + (folder / "clip.bin").string());
  wait_report("asset");

  // The page reads the answer as it comes and keeps only its length and first bytes.
  const std::string fetch_range = R"(
    const answer = await fetch(`asset://localhost/${encodeURIComponent(path)}`, { headers: { Range: range } });
    const reader = answer.body.getReader();
    let length = 0, head = "";
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (head.length < 4) head += String.fromCharCode(...value.slice(0, 4 - head.length));
      length += value.length;
    }
    return { status: answer.status, range: answer.headers.get("Content-Range"), length, head };)";
  struct Case {
    std::string range;
    Json expected;
    bool seek;  // the program's memory is measured around it
  };
  const Case cases[] = {
      // Seeks: open-ended ranges, each answered with its first 4 MiB.
      {"bytes=150000000-",
       {{"status", 206}, {"range", "bytes 150000000-154194303/300000000"}, {"length", 4194304}, {"head", "MARK"}}, true},
      {"bytes=145805700-",
       {{"status", 206}, {"range", "bytes 145805700-150000003/300000000"}, {"length", 4194304}, {"head", std::string(4, '\0')}},
       true},
      // 100 MB asked at once: every byte, read from the file as WebKit takes it. (WebKit itself
      // may hold what its web process has not taken yet, so the memory is not ours to bound.)
      {"bytes=150000000-249999999",
       {{"status", 206}, {"range", "bytes 150000000-249999999/300000000"}, {"length", 100000000}, {"head", "MARK"}}, false},
      {"bytes=300000000-", {{"status", 416}, {"range", "bytes */300000000"}, {"length", 0}, {"head", ""}}, false},
  };
  for (const Case& c : cases) {
    reset_peak_resident();
    const long before = status_kib("VmRSS");
    const Json seen = run_in_page("main", fetch_range, {{"path", recording.string()}, {"range", c.range}});
    const long peak = status_kib("VmHWM");
    EXPECT_EQ(seen, c.expected) << c.range;
    if (c.seek) {
      EXPECT_LT(peak - before, 16 * 1024) << c.range << ": the program grew by " << (peak - before) << " KiB";
    }
  }
}

TEST_F(GtkShellTest, APassphraseSentThroughTheWindowLeavesNoCopyOfTheShellsInItsProcess) {
  open("main", query("idle"));
  wait_report("ready");
  // The shell's buffers come from the C library's heap and lie on the stack; WebKit keeps copies
  // of each request's body (the message that brought it, the request's form data) in its own
  // allocator's mappings, out of the shell's reach, so the heap and the stack are what is
  // searched. A body of 40 KB outgrows the shell's first buffers; the command wipes what it took.
  // The page gets the passphrase masked and unmasks it itself, so this process never holds it
  // but as the page sends it.
  struct Case {
    std::string name, command, content_type;
  };
  const Case cases[] = {
      {"a JSON body", "take_passphrase", "application/json"},
      {"a raw body", "take_raw", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    std::string secret = testing::random_secret();
    const std::string hidden = testing::masked(secret);
    OPENSSL_cleanse(secret.data(), secret.capacity());
    testing::MemoryScan scan(hidden);
    ASSERT_EQ(scan.traces(testing::ScanScope::HeapAndStack), 0u) << c.name;
    const Json status = run_in_page(
        "main",
        "const passphrase = Array.from(hidden, (c) => String.fromCharCode(c.charCodeAt(0) ^ mask)).join('');"
        "const body = JSON.stringify({ passphrase, padding: 'x'.repeat(40000) });"
        "const answer = await fetch(`ipc://localhost/${command}`, { method: 'POST', headers: { 'Content-Type': type }, body });"
        "return answer.status;",
        {{"hidden", hidden}, {"mask", std::to_string(testing::kScanMask)}, {"command", c.command}, {"type", c.content_type}});
    EXPECT_EQ(status, 200) << c.name;
    EXPECT_EQ(scan.traces(testing::ScanScope::HeapAndStack), 0u) << c.name << ": the shell left a copy of the passphrase";
    if (c.command == "take_passphrase") {
      EXPECT_EQ(taken_passphrase_bytes, hidden.size());  // the command had it whole
    }
  }
}

TEST_F(GtkShellTest, AFileReadThroughTheWindowIsAnsweredFromOneCopyOfItsBase64) {
  const stdfs::path folder = temp / "data" / "palisor-data" / "exports";
  stdfs::create_directories(folder);
  const stdfs::path file = folder / "large.bin";
  constexpr std::size_t kFileBytes = 48u << 20;  // 64 MiB of Base64
  std::ofstream(file, std::ios::binary).close();
  stdfs::resize_file(file, kFileBytes);
  open("main", query("idle"));
  wait_report("ready");
  reset_peak_resident();
  const long before = status_kib("VmRSS");
  const Json length = run_in_page("main",
                                  "const { shellOp } = await import('/palisor.js');"
                                  "return (await shellOp('fs.read_file', { path })).length;",
                                  {{"path", file.string()}});
  const long peak = status_kib("VmHWM");
  EXPECT_EQ(length, kFileBytes / 3 * 4);
  // The file's bytes and their Base64 exist at once while it is encoded (1.75 times the Base64);
  // the answer then goes out from that Base64 itself. Each copy of the answer (its JSON text, a
  // buffer for the scheme) would add the Base64's size again.
  const long base64_kib = static_cast<long>(kFileBytes / 3 * 4 / 1024);
  EXPECT_LT(peak - before, base64_kib * 5 / 2) << "the window's process grew by " << (peak - before) << " KiB";
}

TEST_F(GtkShellTest, WindowRequestsCloseGuardsAndTheLastWindowAskingToExit) {
  open("main", query("ready"));
  EXPECT_THAT(shell->window_labels(), ElementsAre("main"));
  EXPECT_TRUE(shell->unminimize_window("main").has_value());
  EXPECT_TRUE(shell->show_window("main").has_value());
  EXPECT_TRUE(shell->focus_window("main").has_value());
  EXPECT_EQ(shell->focus_window("nowhere").error(), "no open window has that label");
  shell::WindowSpec again;
  again.label = "main";
  EXPECT_FALSE(shell->create_window(again).has_value());

  int asked = 0;
  bool allow = false;
  shell->on_close_requested("main", [&] {
    ++asked;
    return allow;
  });
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(web_view_of("main"))));
  gtk_window_close(window);
  ASSERT_TRUE(pump_until([&] { return asked == 1; }));
  EXPECT_THAT(shell->window_labels(), ElementsAre("main"));
  EXPECT_TRUE(exit_requests.empty());

  allow = true;
  gtk_window_close(window);
  ASSERT_TRUE(pump_until([&] { return shell->window_labels().empty(); }));
  ASSERT_EQ(exit_requests.size(), 1u);
  EXPECT_FALSE(exit_requests[0].code.has_value());
  EXPECT_EQ(shell->run_event_loop(), 0);
  EXPECT_FALSE(shell->restart_requested());
}

// What GTK draws of one menu: "<label>|<accelerator>|<flags>" a line, submenus indented.
void describe_menu(GtkWidget* shell, int depth, std::vector<std::string>& out) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c != nullptr; c = c->next) {
    GtkWidget* item = GTK_WIDGET(c->data);
    std::string line(static_cast<std::size_t>(depth) * 2, ' ');
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      out.push_back(line + "---");
      continue;
    }
    line += gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    guint key = 0;
    GdkModifierType mods{};
    if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(item)); label != nullptr && GTK_IS_ACCEL_LABEL(label)) {
      gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &mods);
    }
    if (key != 0) {
      gchar* name = gtk_accelerator_get_label(key, mods);
      line += std::string("|") + name;
      g_free(name);
    }
    if (!gtk_widget_get_sensitive(item)) line += "|disabled";
    if (GTK_IS_CHECK_MENU_ITEM(item)) line += gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) ? "|on" : "|off";
    out.push_back(line);
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) describe_menu(sub, depth + 1, out);
  }
  g_list_free(children);
}

TEST_F(GtkShellTest, TheDrawnMenuFollowsTheModelAndPopupsOpenWhereAsked) {
  std::vector<std::string> events;
  shell::ShellHandlers handlers;
  handlers.invoke = [this](shell::IpcCall&& call) { return invoke(std::move(call)); };
  handlers.menu_event = [&](const std::string& id) { events.push_back("menu:" + id); };
  shell->set_handlers(std::move(handlers));
  shell::MenuFacility& m = shell->menus();
  auto item = *m.create_item({"new", "&New && more", true, "CmdOrCtrl+N"});
  auto check = *m.create_check_item({"grid", "Show &grid", true, "CmdOrCtrl+Shift+G"}, true);
  auto off = *m.create_item({"print", "Print_it", false, std::nullopt});
  auto file = *m.create_submenu("file", "&File", true, {item, check, *m.create_separator(), off});
  auto edit = *m.create_submenu("edit", "&Edit", true, {*m.create_standard_item(shell::StandardEditItem::Copy)});
  auto menu = *m.create_app_menu({file, edit});
  open("main", query("ready"));
  ASSERT_TRUE(shell->install_app_menu(menu).has_value());

  std::vector<std::string> drawn;
  describe_menu(menubar_of("main"), 0, drawn);
  EXPECT_THAT(drawn, ElementsAre("_File", "  _New & more|Ctrl+N", "  Show _grid|Shift+Ctrl+G|on", "  ---",
                                 "  Print__it|disabled", "_Edit", "  _Copy|Ctrl+C"));

  // A change of the model is drawn again once the loop turns; a window opened later gets the bar.
  ASSERT_TRUE(m.set_enabled(off, true).has_value());
  ASSERT_TRUE(m.remove(file, item).has_value());
  ASSERT_TRUE(pump_until([&] {
    drawn.clear();
    describe_menu(menubar_of("main"), 0, drawn);
    return drawn.size() == 6 && drawn[3] == "  Print__it";
  }));
  open("second", query("ready"));
  std::vector<std::string> second;
  describe_menu(menubar_of("second"), 0, second);
  EXPECT_EQ(second, drawn);

  // A popup at (10, 30) of the web view's area; a choice: its event, then the close.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_window(GTK_WIDGET(web_view_of("main"))) != nullptr; }));
  ASSERT_TRUE(m.append(file, item).has_value());
  bool closed = false;
  ASSERT_TRUE(shell->popup_menu("main", file, 10, 30, [&] {
    events.push_back("closed");
    closed = true;
  }).has_value());
  EXPECT_EQ(shell->popup_menu("main", file, 0, 0, [] {}).error(), "a popup menu is open already");
  GtkWidget* popup = nullptr;
  GList* menus = gtk_menu_get_for_attach_widget(GTK_WIDGET(web_view_of("main")));
  ASSERT_NE(menus, nullptr);
  popup = GTK_WIDGET(menus->data);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(popup); }));
  int view_x = 0, view_y = 0, popup_x = 0, popup_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(web_view_of("main"))), &view_x, &view_y);
  gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(popup)), &popup_x, &popup_y);
  EXPECT_EQ(popup_x - view_x, 10);
  EXPECT_EQ(popup_y - view_y, 30);
  GList* entries = gtk_container_get_children(GTK_CONTAINER(popup));
  GtkWidget* last = GTK_WIDGET(g_list_last(entries)->data);
  g_list_free(entries);
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(popup), last, TRUE);
  ASSERT_TRUE(pump_until([&] { return closed; }));
  EXPECT_THAT(events, ElementsAre("menu:new", "closed"));

  // A dismissal closes it too, with no event.
  events.clear();
  closed = false;
  ASSERT_TRUE(shell->popup_menu("main", edit, 0, 0, [&] { closed = true; }).has_value());
  GList* again = gtk_menu_get_for_attach_widget(GTK_WIDGET(web_view_of("main")));
  ASSERT_NE(again, nullptr);
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(again->data));
  ASSERT_TRUE(pump_until([&] { return closed; }));
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(shell->popup_menu("nowhere", file, 0, 0, [] {}).has_value());
  EXPECT_FALSE(shell->popup_menu("main", item, 0, 0, [] {}).has_value());

  // Without the bar the entries still answer popups.
  ASSERT_TRUE(shell->remove_menu().has_value());
  EXPECT_EQ(menubar_of("main"), nullptr);
}

TEST_F(GtkShellTest, TheMenusShortcutsReachTheProgramWhileTheirEntriesCanBeChosen) {
  std::vector<std::string> events;
  shell::ShellHandlers handlers;
  handlers.invoke = [this](shell::IpcCall&& call) { return invoke(std::move(call)); };
  handlers.menu_event = [&](const std::string& id) { events.push_back(id); };
  shell->set_handlers(std::move(handlers));
  shell::MenuFacility& m = shell->menus();
  auto item = *m.create_item({"new", "&New", true, "CmdOrCtrl+N"});
  auto check = *m.create_check_item({"grid", "Show &grid", true, "CmdOrCtrl+Shift+G"}, true);
  auto off = *m.create_item({"print", "Print", false, "CmdOrCtrl+P"});
  auto twin = *m.create_item({"twin", "Also new", true, "CmdOrCtrl+N"});
  auto inner = *m.create_item({"run", "Run", true, "CmdOrCtrl+R"});
  auto tools = *m.create_submenu("tools", "Tools", false, {inner});
  auto file = *m.create_submenu("file", "&File", true, {item, check, off, twin, tools});
  auto edit = *m.create_submenu("edit", "&Edit", true, {*m.create_standard_item(shell::StandardEditItem::Copy)});
  open("main", query("ready"));
  ASSERT_TRUE(shell->install_app_menu(*m.create_app_menu({file, edit})).has_value());
  GtkWidget* main = gtk_widget_get_toplevel(GTK_WIDGET(web_view_of("main")));
  // A window is shown once its page has loaded; keys reach only a shown one.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(main); }));
  // Runs what the model's changes posted.
  auto settle = [] {
    for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
  };

  // The first entry of a key wins; a check item's mark flips as with a click; a disabled item, an
  // item of a disabled submenu and a standard item bind nothing.
  testing::press_key(main, GDK_KEY_n, GDK_CONTROL_MASK);
  testing::press_key(main, GDK_KEY_G, static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  testing::press_key(main, GDK_KEY_p, GDK_CONTROL_MASK);
  testing::press_key(main, GDK_KEY_r, GDK_CONTROL_MASK);
  testing::press_key(main, GDK_KEY_c, GDK_CONTROL_MASK);
  testing::press_key(main, GDK_KEY_n, GDK_SHIFT_MASK);
  EXPECT_THAT(events, ElementsAre("new", "grid"));
  settle();
  std::vector<std::string> drawn;
  describe_menu(menubar_of("main"), 0, drawn);
  EXPECT_THAT(drawn, Contains("  Show _grid|Shift+Ctrl+G|off"));

  // Changes rebind: an item enabled and one appended get their keys, one disabled loses its key
  // at once (before the loop turned) and for good.
  events.clear();
  ASSERT_TRUE(m.set_enabled(off, true).has_value());
  auto zoom = *m.create_item({"zoom", "Zoom", true, "CmdOrCtrl+="});
  ASSERT_TRUE(m.append(file, zoom).has_value());
  ASSERT_TRUE(m.set_enabled(item, false).has_value());
  testing::press_key(main, GDK_KEY_n, GDK_CONTROL_MASK);
  settle();
  testing::press_key(main, GDK_KEY_p, GDK_CONTROL_MASK);
  testing::press_key(main, GDK_KEY_equal, GDK_CONTROL_MASK);
  testing::press_key(main, GDK_KEY_n, GDK_CONTROL_MASK);  // now the twin's
  EXPECT_THAT(events, ElementsAre("print", "zoom", "twin"));

  // The batches after a drawn one are drawn and bound too: New takes its key back from the twin.
  events.clear();
  ASSERT_TRUE(m.remove(file, zoom).has_value());
  ASSERT_TRUE(m.set_enabled(item, true).has_value());
  settle();
  testing::press_key(main, GDK_KEY_n, GDK_CONTROL_MASK);
  testing::press_key(main, GDK_KEY_equal, GDK_CONTROL_MASK);
  EXPECT_THAT(events, ElementsAre("new"));
  drawn.clear();
  describe_menu(menubar_of("main"), 0, drawn);
  EXPECT_THAT(drawn, Contains("  _New|Ctrl+N"));
  ASSERT_TRUE(m.append(file, zoom).has_value());
  settle();
  testing::press_key(main, GDK_KEY_equal, GDK_CONTROL_MASK);
  EXPECT_THAT(events, ElementsAre("new", "zoom"));

  // Without the bar, and in a window opened later, the shortcuts still work.
  events.clear();
  ASSERT_TRUE(shell->remove_menu().has_value());
  open("second", query("ready"));
  GtkWidget* second = gtk_widget_get_toplevel(GTK_WIDGET(web_view_of("second")));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(second); }));
  testing::press_key(main, GDK_KEY_p, GDK_CONTROL_MASK);
  testing::press_key(second, GDK_KEY_equal, GDK_CONTROL_MASK);
  EXPECT_THAT(events, ElementsAre("print", "zoom"));
}

// The program's menu installed as the set-up step leaves it (taken off the windows, kept as the
// title menus), with the dispatcher of its commands: the page pops a title up by its command.
TEST_F(GtkShellTest, AShownTitleMenuOpensWhereThePageAskedAndAnswersWhenItCloses) {
  clock::SystemClock clock;
  auto registry = std::make_shared<StateRegistry>();
  auto runtime = std::make_shared<Runtime>(clock);
  AppHandle app(registry, shell, runtime, std::make_shared<const config::AppContext>());
  const Dispatcher dispatcher(std::make_shared<const CommandTable>(menu::menu_commands()), app);
  shell::ShellHandlers handlers;
  handlers.invoke = [this, program = dispatcher.handler()](shell::IpcCall&& call) {
    return call.command == "report" ? invoke(std::move(call)) : program(std::move(call));
  };
  handlers.menu_event = [app](const std::string& id) { menu::handle_menu_event(app, id); };
  shell->set_handlers(std::move(handlers));
  ASSERT_TRUE(menu::install_app_menu(app, shell->menus()).has_value());
  auto removed = shell->remove_menu();
  ASSERT_TRUE(removed.has_value() && *removed);
  registry->manage(std::make_shared<startup::TitleMenus>(startup::TitleMenus{*removed}));
  struct Cleanup {
    shell::ShellPort& shell;
    Runtime& runtime;
    ~Cleanup() {
      shell.set_handlers({});
      runtime.shutdown();
    }
  } cleanup{*shell, *runtime};

  open("main", query("titles"));
  wait_report("ready");
  EXPECT_EQ(menubar_of("main"), nullptr);
  GtkWidget* view = GTK_WIDGET(web_view_of("main"));
  auto shown_popup = [&]() -> GtkWidget* {
    GList* menus = gtk_menu_get_for_attach_widget(view);
    return menus != nullptr && gtk_widget_get_mapped(GTK_WIDGET(menus->data)) ? GTK_WIDGET(menus->data) : nullptr;
  };

  // File at (10, 30) of the client area; not answered while open; New Session's event, then the answer.
  ASSERT_TRUE(shell->emit("open-title", shell::OrderedJson{{"name", "file"}, {"x", 10}, {"y", 30}}).has_value());
  GtkWidget* popup = nullptr;
  ASSERT_TRUE(pump_until([&] { return (popup = shown_popup()) != nullptr; }));
  int view_x = 0, view_y = 0, popup_x = 0, popup_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(view), &view_x, &view_y);
  gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(popup)), &popup_x, &popup_y);
  EXPECT_EQ(popup_x - view_x, 10);
  EXPECT_EQ(popup_y - view_y, 30);
  std::vector<std::string> drawn;
  describe_menu(popup, 0, drawn);
  EXPECT_EQ(drawn.front(), "New Session|Ctrl+N");
  EXPECT_EQ(find_report("title-file"), nullptr);
  GList* entries = gtk_container_get_children(GTK_CONTAINER(popup));
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(popup), GTK_WIDGET(entries->data), TRUE);
  g_list_free(entries);
  EXPECT_EQ(wait_report("title-file")["answer"], nullptr);
  wait_report("new-session");

  // Help dismissed: answered all the same, with no event.
  reports.clear();
  ASSERT_TRUE(shell->emit("open-title", shell::OrderedJson{{"name", "help"}, {"x", 0}, {"y", 0}}).has_value());
  ASSERT_TRUE(pump_until([&] { return (popup = shown_popup()) != nullptr; }));
  EXPECT_EQ(find_report("title-help"), nullptr);
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(popup));
  EXPECT_EQ(wait_report("title-help")["answer"], nullptr);
  EXPECT_EQ(find_report("new-session"), nullptr);
}

}  // namespace
}  // namespace palisor

// The shell's own operations as a desktop window's page calls them (shellOp of web/palisor.js,
// POST ipc://localhost/shell/<op>), under the program's manifest and scopes: every operation the
// headless shell carries answers as it does there, refusals in the same words; dialogs are built
// and answered through the shell's seam (in place of a person), never holding up the page's other
// calls; a chosen path enters the file-system scope; shell.open reaches the system's handler;
// webview.print prints a print-preview window's page into a PDF file.
#include "app/shell_services.hpp"
#include "build_settings.hpp"
#include "core/config.hpp"
#include "gtk_page_driver.hpp"
#include "platform/shell/gtk_shell_module.hpp"
#include "platform/shell/headless_shell.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;
using shell::Json;

// Bytes come back unchanged because the stream is binary. A file that cannot be opened gives an
// empty string, not an error, so a missing file shows up as a failed comparison.
std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The error the headless shell writes for one input line, as it reads it from its input.
std::string headless_refusal(const std::string& line) {
  // The test writes into in[1] and the shell reads in[0]; the shell writes into out[1] and the
  // test reads out[0]. Nothing reads out[0] until the loop's thread has ended, so what the shell
  // writes has to fit into the pipe's buffer.
  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return "no pipe";
  std::string output;
  {
    // The inner block destroys the shell before out[1] is closed below. The shell gets no service
    // but the Base64 codec, which is enough for a line that is refused while it is being parsed.
    shell::HeadlessShell headless(in[0], out[1], shell::ShellServices{.base64 = app::core_base64_codec()});
    std::thread loop([&] { headless.run_event_loop(); });
    const std::string text = line + "\n";
    // The result is only kept here. Returning at once on a short write would destroy a thread that
    // is still joinable, which ends the whole program.
    const bool written = ::write(in[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(in[1]);  // the input ends: the loop writes its exit line and returns
    loop.join();
    if (!written) return "the line was not written";
  }
  ::close(out[1]);
  char chunk[4096];
  // read() answers 0 only when no write end of the pipe is open, so out[1] has to be closed before
  // this loop or it would wait forever.
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) output.append(chunk, static_cast<std::size_t>(n));
  ::close(in[0]);
  ::close(out[0]);
  // The refusal is the first line; the exit line follows it. With exceptions off, text that is not
  // JSON gives a value that is no object, and the function then returns the whole output for the
  // failure message.
  const Json first = Json::parse(output.substr(0, output.find('\n')), nullptr, false);
  return first.is_object() && first.contains("error") ? first["error"].get<std::string>() : "no error line: " + output;
}

// Each test gets a window shell with the pages `main` and `recovery` open, and beside it a bare
// ShellOperations built from the same context and data folder, whose answers serve as the
// reference. The answer_dialog hook stands in for the person: it records a dialog in `shown`, then
// either schedules `auto_answer` or parks the dialog in `dialogs` for the test to answer by hand.
class GtkShellOperationsTest : public ::testing::Test {
 protected:
  testing::TempDir temp;
  std::shared_ptr<shell::ShellPort> shell;
  std::optional<shell::ShellOperations> headless;  // the headless shell's operations over the same services
  std::deque<shell::ShownDialog> dialogs;          // shown and not answered yet
  std::vector<shell::ShownDialog> shown;           // every dialog, in order (answer moved out)
  // An empty optional and a held null differ: empty parks the dialog in `dialogs`, while
  // Json(nullptr) is itself an answer, that of a person who dismissed the dialog.
  std::optional<Json> auto_answer;                 // answered as the loop turns next, when set

  stdfs::path app_data() const { return temp / "data"; }
  // The parts are joined without being normalised, so inside("../palisor.db") still holds its `..`
  // when the operation gets it; the scope test depends on that.
  std::string inside(const std::string& below) const { return (app_data() / "palisor-data" / below).string(); }

  void SetUp() override {
    stdfs::create_directories(app_data() / "palisor-data");
    stdfs::create_directories(temp / "outside");
    // The two files lie on either side of the scope's edge: notes.txt in palisor-data may be read
    // by the main window, palisor.db one folder up may not.
    std::ofstream(app_data() / "palisor-data/notes.txt") << "hello";
    std::ofstream(app_data() / "palisor.db") << "database";
    auto module = shell::GtkShellModule::load(stdfs::path(PALISOR_GTK_SHELL_MODULE_DIR));
    ASSERT_TRUE(module) << module.error();
    ASSERT_TRUE(module->display_available()) << "this suite needs a display (CTest runs it under xvfb-run)";
    // The pointer shares ownership with an empty shared_ptr, so it points at the suite's table
    // without ever deleting it. The table therefore has to outlive whatever holds the context.
    config::AppContext context = config::generated_context(std::shared_ptr<const config::AssetTable>(
        std::shared_ptr<void>(), &testing::gtk_shell_assets()));
    headless.emplace(app::shell_services(context, app_data()));
    shell::GtkShellOptions options;
    options.answer_dialog = [this](shell::ShownDialog dialog) {
      // The record is copied before `dialog` is moved from below. Its answer is left null, so a
      // test can answer only through `dialogs` or `auto_answer`.
      shown.push_back({dialog.op, dialog.window, dialog.dialog, nullptr});
      if (auto_answer) {
        // Later, as a person would: the page's request waits for it meanwhile.
        auto* later = new std::pair<shell::ShownDialog, Json>(std::move(dialog), *auto_answer);
        // GLib takes a plain function and one pointer, so dialog and answer travel in a heap pair.
        // The destroy function frees it once the source is removed, whether or not it ran.
        // G_PRIORITY_DEFAULT ranks above the usual idle priority, so a busy loop does not keep the
        // answer waiting.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
              auto* held = static_cast<std::pair<shell::ShownDialog, Json>*>(data);
              held->first.answer(held->second);
              return G_SOURCE_REMOVE;
            },
            later, [](gpointer data) { delete static_cast<std::pair<shell::ShownDialog, Json>*>(data); });
        return;
      }
      dialogs.push_back(std::move(dialog));
    };
    auto made = module->create_shell(app::shell_services(context, app_data()), options);
    ASSERT_TRUE(made) << made.error();
    shell = std::move(*made);
    shell::ShellHandlers handlers;
    // `echo` is the one command here and hands its JSON arguments back; false says that the
    // command was not taken. A raw body would make std::get throw, so tests send `echo` JSON only.
    handlers.invoke = [](shell::IpcCall&& call) {
      if (call.command != "echo") return false;
      call.reply({true, shell::OrderedJson(std::get<Json>(call.payload))});
      return true;
    };
    shell->set_handlers(std::move(handlers));
    // The `window=` part of the address is what open() and call() search for to find a window's
    // web view again, so it has to match the label.
    for (const char* label : {"main", "recovery"}) open(label, std::string("index.html?window=") + label);
  }

  // GoogleTest runs this even after a fatal failure in SetUp, when there may be no shell yet. The
  // handlers are dropped before the shell is released.
  void TearDown() override {
    if (shell) shell->set_handlers({});
    shell.reset();
  }

  // Waits until the page has finished loading, since scripts are run in it next. The view is found
  // by a part of its address, so a label must not be the beginning of another open window's label:
  // `window=main` would also match `window=main2`. A failed ASSERT leaves only this helper, not
  // the calling test.
  void open(const std::string& label, const std::string& page) {
    shell::WindowSpec spec;
    spec.label = label;
    spec.page = page;
    spec.title = "Palisor " + label;
    ASSERT_TRUE(shell->create_window(spec).has_value());
    ASSERT_TRUE(testing::pump_until([&] {
      WebKitWebView* view = testing::web_view_showing("window=" + label);
      return view != nullptr && !webkit_web_view_is_loading(view);
    }));
  }

  // What the page of `window` gets for the operation: {"ok": result} or {"err": text}.
  Json call(const std::string& window, const std::string& op, const Json& args) {
    // The arguments cross as JSON text because run_in_page passes text values only. The await has
    // to stand inside the try: without it a refusal would reject later and miss the catch.
    return testing::run_in_page(testing::web_view_showing("window=" + window),
                                "const { shellOp } = await import('/palisor.js');"
                                "try { return { ok: await shellOp(op, JSON.parse(args)) }; }"
                                "catch (error) { return { err: error }; }",
                                {{"op", op}, {"args", args.dump()}});
  }
};

// The table below is a sequence rather than a set of independent cases, since files and scope
// entries made by one row are used by later ones.
TEST_F(GtkShellOperationsTest, EveryOperationAnswersAsInTheHeadlessShell) {
  const std::string outside_backup = (temp / "outside/backup.palisor").string();
  const std::string export_file = (temp / "outside/export.csv").string();
  const std::string mailto = "mailto:" + std::string(build::kSupportEmail);
  struct Case {
    std::string window, op;
    Json args;
    // Left empty where no dialog is expected. A row that did open one without an answer would park
    // it in `dialogs`, where nothing in this test answers it, and its call would stay open.
    std::optional<Json> answer;  // what the person does in the dialog
    Json expected;               // {"ok": …} or {"err": …}
  };
  const auto refused = [](const std::string& op, const std::string& window) {
    return Json{{"err", "shell operation " + op + " is not granted to window " + window}};
  };
  // Keep the order. fs.mkdir makes the folder that write_file, read_file and read_dir then use,
  // and the same write to export_file is refused before the save dialog has chosen that path and
  // accepted after it.
  const std::vector<Case> cases = {
      {"main", "fs.read_text_file", {{"path", inside("notes.txt")}}, {}, {{"ok", "hello"}}},
      {"main", "fs.read_text_file", {{"path", (app_data() / "palisor.db").string()}}, {},
       {{"err", "shell operation fs.read_text_file refused: the path is outside the file-system scope"}}},
      {"main", "fs.read_text_file", {{"path", inside("../palisor.db")}}, {},
       {{"err", "shell operation fs.read_text_file refused: the path is outside the file-system scope"}}},
      {"recovery", "fs.read_text_file", {{"path", inside("notes.txt")}}, {}, refused("fs.read_text_file", "recovery")},
      {"main", "fs.mkdir", {{"path", inside("exports/2024")}, {"recursive", true}}, {}, {{"ok", nullptr}}},
      {"main", "fs.write_file", {{"path", inside("exports/2024/a.bin")}, {"data_b64", "AAEC"}}, {}, {{"ok", nullptr}}},
      {"main", "fs.read_file", {{"path", inside("exports/2024/a.bin")}}, {}, {{"ok", "AAEC"}}},
      {"main", "fs.read_dir", {{"path", inside("exports/2024")}}, {},
       {{"ok", Json::array({{{"name", "a.bin"}, {"type", "file"}}})}}},
      {"main", "fs.exists", {{"path", inside("missing.txt")}}, {}, {{"ok", false}}},
      {"main", "fs.write_text_file", {{"path", export_file}, {"data", "a,b"}}, {},
       {{"err", "shell operation fs.write_text_file refused: the path is outside the file-system scope"}}},
      // The recovery window holds the open dialog only.
      {"recovery", "dialog.save", Json::object(), {}, refused("dialog.save", "recovery")},
      {"recovery", "dialog.message", {{"message", "Hi"}}, {}, refused("dialog.message", "recovery")},
      {"recovery", "dialog.open", {{"title", "Choose a backup file"}}, Json(outside_backup), {{"ok", outside_backup}}},
      {"main", "dialog.open", {{"multiple", true}}, Json::array({inside("notes.txt")}),
       {{"ok", Json::array({inside("notes.txt")})}}},
      {"main", "dialog.open", Json::object(), Json(nullptr), {{"ok", nullptr}}},
      // A path chosen in the save dialog may then be written, as in the headless shell.
      {"main", "dialog.save", {{"title", "Export"}, {"defaultPath", export_file}}, Json(export_file), {{"ok", export_file}}},
      {"main", "fs.write_text_file", {{"path", export_file}, {"data", "a,b"}}, {}, {{"ok", nullptr}}},
      {"main", "dialog.message", {{"message", "Replace it?"}, {"buttons", "okCancel"}}, Json(false), {{"ok", false}}},
      {"main", "dialog.message", {{"message", "Saved"}}, Json(true), {{"ok", true}}},
      {"main", "shell.open", {{"path", "http://example.com"}}, {},
       {{"err", "shell operation shell.open refused: the URL does not match the URL-open pattern"}}},
      {"main", "shell.open", {{"path", mailto + "?subject=x"}}, {},
       {{"err", "shell operation shell.open refused: the URL does not match the URL-open pattern"}}},
      {"main", "shell.spawn", {{"program", "binaries/palisor-ble-helper"}, {"sidecar", true}}, {},
       {{"err", "shell operation shell.spawn refused: the program is not in the program-start scope"}}},
      {"main", "shell.spawn", {{"program", "binaries/palisor-infer"}, {"sidecar", true}}, {},
       {{"err", "the shell does not offer shell.spawn"}}},
      {"main", "log.log", {{"message", "x"}}, {}, {{"err", "the shell does not offer log.log"}}},
      {"main", "webview.print", Json::object(), {}, refused("webview.print", "main")},
      {"recovery", "webview.create_webview_window", {{"label", "print-preview-1"}}, {},
       refused("webview.create_webview_window", "recovery")},
      {"main", "process.exit", Json::object(), {}, refused("process.exit", "main")},
      {"main", "get_student", Json::object(), {}, {{"err", "unknown shell operation"}}},
  };
  for (const Case& c : cases) {
    const std::size_t dialogs_before = shown.size();
    // Assigned on each turn, also when empty, so an answer from the row before cannot reach this
    // one.
    auto_answer = c.answer;
    const Json got = call(c.window, c.op, c.args);
    EXPECT_EQ(got, c.expected) << c.window << " " << c.op << " " << c.args.dump();
    // A dialog only for a granted dialog operation, built for the calling window.
    const bool dialog = c.op.starts_with("dialog.") && c.expected.contains("ok");
    // A refused dialog must not be built at all: dialog.save from `recovery` expects an error, so
    // the count has to stay as it was. The check is fatal because shown.back() is read next.
    ASSERT_EQ(shown.size(), dialogs_before + (dialog ? 1 : 0)) << c.op;
    if (dialog) {
      EXPECT_EQ(shown.back().op, c.op);
      EXPECT_EQ(shown.back().window, c.window);
    }
    // A refusal reads as the headless shell's own, word for word.
    if (c.expected.contains("err")) {
      shell::ShellEffects none;
      // The same call goes straight to the reference operations, with no effects supplied. Both
      // answers are compared with the row's text, so the two shells cannot drift apart in wording
      // unnoticed.
      const auto reference = headless->run(c.op, c.window, c.args, nullptr, none);
      ASSERT_FALSE(reference.has_value()) << c.op;
      EXPECT_EQ(reference.error(), c.expected["err"]) << c.op;
    }
  }
  // Two rows tried to write this file; the content shows that the one after the save dialog really
  // reached the disk.
  EXPECT_EQ(read_text(export_file), "a,b");
}

TEST_F(GtkShellOperationsTest, ABodyThatIsNotOneJsonValueIsRefusedInTheHeadlessShellsWords) {
  // The limit lies between these two: 128 nested arrays are accepted, 129 are refused.
  const std::string deepest = std::string(128, '[') + std::string(128, ']');
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  // The bodies are an object cut short, a value with text after it, a broken character and one
  // level too many. Byte 0xC3 opens a two-byte UTF-8 sequence, but the closing quote follows it.
  // None holds a line break, so the headless shell reads each as one line.
  const std::string bodies[] = {"{\"n\": 1", "{} trailing", "{\"text\": \"\xC3\"}" /* not UTF-8 */, too_deep};
  WebKitWebView* view = testing::web_view_showing("window=main");
  // The page sends the body's very bytes as a JSON one.
  const auto post = [&](const std::string& address, const std::string& body) {
    // The body travels as a list of numbers, `{}` as [123,125], and the page turns it back into
    // bytes. Passed as text, the lone 0xC3 could not arrive unchanged.
    return testing::run_in_page(view,
                                "const answer = await fetch(address, { method: 'POST',"
                                " headers: { 'Content-Type': 'application/json' }, body: new Uint8Array(JSON.parse(bytes)) });"
                                "return { status: answer.status, text: await answer.text() };",
                                {{"address", address}, {"bytes", Json(std::vector<std::uint8_t>(body.begin(), body.end())).dump()}});
  };
  for (const std::string& body : bodies) {
    // The expected text is taken from the headless shell at run time. The check after it pins that
    // text to the two known refusals, so a helper's fallback such as "no pipe" cannot pass for
    // one.
    const std::string refusal = headless_refusal(body);
    EXPECT_TRUE(refusal == "line is not valid JSON" || refusal == "line nests arrays or objects deeper than 128 levels")
        << refusal;
    // A command's arguments and a shell operation's.
    for (const char* address : {"ipc://localhost/echo", "ipc://localhost/shell/fs.exists"}) {
      EXPECT_EQ(post(address, body), Json({{"status", 400}, {"text", refusal}})) << address << " " << body.substr(0, 20);
    }
  }
  EXPECT_EQ(post("ipc://localhost/echo", deepest)["status"], 200);
  // A shell operation without a body has no arguments.
  EXPECT_EQ(post("ipc://localhost/shell/fs.exists", ""),
            Json({{"status", 400}, {"text", R"("shell operation fs.exists: `path` must be a path")"}}));
}

TEST_F(GtkShellOperationsTest, AWindowSizeNoWindowCanHaveIsLeftForTheDefault) {
  // ShellOperations::run, which both shells run, with the window it asks for seen as either shell
  // gets it.
  std::optional<shell::WindowSpec> asked;
  // Only window creation is supplied. It notes the wanted window and reports success without
  // opening one, so the same label can be used again for each size.
  shell::ShellEffects effects;
  effects.create_window = [&](const shell::WindowSpec& spec) -> std::expected<void, std::string> {
    asked = spec;
    return {};
  };
  const shell::WindowSpec defaults;
  // JSON text has no way to write infinity or NaN, so these sizes can be tested only by handing
  // the values directly to the operations.
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    Json size;
    std::optional<double> taken;  // none: the default size
  };
  // Sizes from 1 to 32767 are taken, fractions such as 640.5 included; 0.5 and 32768 fall just
  // outside. The text "640" is not converted to a number.
  const Case cases[] = {
      {640, 640.0},
      {1, 1.0},
      {32767, 32767.0},
      {640.5, 640.5},
      {0, std::nullopt},
      {0.5, std::nullopt},
      {-640, std::nullopt},
      {32768, std::nullopt},
      {1e300, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {infinity, std::nullopt},
      {-infinity, std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), std::nullopt},
      {"640", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    // Cleared so that a run which asks for no window fails below instead of passing on the size of
    // the case before.
    asked.reset();
    const Json args = {{"label", "print-preview-1"}, {"width", c.size}, {"height", c.size}};
    const auto ran = headless->run("webview.create_webview_window", "main", args, nullptr, effects);
    // An unusable size is not an error: the operation still succeeds and the window's default
    // takes its place.
    ASSERT_TRUE(ran.has_value()) << c.size.dump() << ": " << ran.error();
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->width, c.taken.value_or(defaults.width)) << c.size.dump();
    EXPECT_EQ(asked->height, c.taken.value_or(defaults.height)) << c.size.dump();
  }

  // A page's window of a size past any screen opens at the default size; one of a size it can
  // have, at that size.
  const auto default_size_of = [](const std::string& page) {
    // A fatal ASSERT cannot be used in a function that returns a value. If the window never
    // appears, the size stays 0 by 0 and the caller's comparison fails without a null view being
    // touched.
    EXPECT_TRUE(testing::pump_until([&] { return testing::web_view_showing(page) != nullptr; })) << page;
    WebKitWebView* view = testing::web_view_showing(page);
    int width = 0, height = 0;
    if (view != nullptr) gtk_window_get_default_size(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))), &width, &height);
    return std::pair{width, height};
  };
  // Width and height fail on different sides here, one far too large and one negative, and both
  // fall back to the default.
  EXPECT_EQ(call("main", "webview.create_webview_window",
                 {{"label", "print-preview-2"}, {"url", "index.html?window=print-preview-2"}, {"width", 1e300}, {"height", -5}}),
            Json({{"ok", nullptr}}));
  EXPECT_EQ(default_size_of("window=print-preview-2"),
            (std::pair{static_cast<int>(defaults.width), static_cast<int>(defaults.height)}));
  EXPECT_EQ(call("main", "webview.create_webview_window",
                 {{"label", "print-preview-3"}, {"url", "index.html?window=print-preview-3"}, {"width", 640}, {"height", 480}}),
            Json({{"ok", nullptr}}));
  EXPECT_EQ(default_size_of("window=print-preview-3"), (std::pair{640, 480}));
}

TEST_F(GtkShellOperationsTest, AnOpenDialogHoldsUpNothingAndIsBuiltFromItsArguments) {
  // `auto_answer` is empty in this test, so the save dialog stays open in `dialogs`. The page
  // keeps the promise on `window` because it has to outlive this script and be awaited by a later
  // one.
  WebKitWebView* view = testing::web_view_showing("window=main");
  // The page asks for a dialog and, while it is open, calls a command: the command is answered.
  const Json echoed = testing::run_in_page(view,
                                           "const { shellOp, invoke } = await import('/palisor.js');"
                                           "window.pendingChoice = shellOp('dialog.save', JSON.parse(args));"
                                           "return await invoke('echo', { n: 1 });",
                                           {{"args", Json{{"title", "Export report"}, {"defaultPath", (temp / "outside/report.pdf").string()},
                                                          {"filters", Json::array({{{"name", "PDF"}, {"extensions", {"pdf"}}}})}}
                                                         .dump()}});
  EXPECT_EQ(echoed, Json({{"n", 1}}));
  ASSERT_EQ(dialogs.size(), 1u);
  auto* chooser = static_cast<GtkFileChooserNative*>(dialogs.front().dialog);
  EXPECT_STREQ(gtk_native_dialog_get_title(GTK_NATIVE_DIALOG(chooser)), "Export report");
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SAVE);
  // Only the last part of defaultPath is offered as the name. GTK returns a new string, which the
  // caller frees.
  gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
  EXPECT_STREQ(name, "report.pdf");
  g_free(name);
  GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
  // Fatal, because the first filter is read next and an empty list is a null pointer. The list
  // itself is the caller's to free, but the filters in it still belong to the chooser.
  ASSERT_EQ(g_slist_length(filters), 1u);
  EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "PDF");
  g_slist_free(filters);

  // Closed: the page's request is answered then.
  const std::string chosen = (temp / "outside/report.pdf").string();
  dialogs.front().answer(chosen);
  dialogs.front().answer(Json(nullptr));  // a second answer changes nothing
  // Removed so that the wait for the message box below, which looks only for a non-empty queue,
  // does not end on this dialog.
  dialogs.pop_front();
  EXPECT_EQ(testing::run_in_page(view, "return await window.pendingChoice;"), chosen);
  // The path lies outside the data folder, so this write succeeds only because the dialog's answer
  // added it to the scope.
  EXPECT_EQ(call("main", "fs.write_text_file", {{"path", chosen}, {"data", "%PDF"}}), Json({{"ok", nullptr}}));

  // A message box: its text and kind, a real GTK message dialog.
  testing::run_in_page(view,
                       "const { shellOp } = await import('/palisor.js');"
                       "window.pendingBox = shellOp('dialog.message', { title: 'Export', message: 'Export failed.', kind: 'error' });");
  // This script returns without waiting for a command, so the dialog may not be there yet and the
  // loop has to turn until it is.
  ASSERT_TRUE(testing::pump_until([&] { return !dialogs.empty(); }));
  auto* box = GTK_MESSAGE_DIALOG(dialogs.front().dialog);
  gchar* text = nullptr;
  GtkMessageType type{};
  // `text` comes back as a copy to be freed, and the closing nullptr ends the list of properties.
  g_object_get(box, "text", &text, "message-type", &type, nullptr);
  EXPECT_STREQ(text, "Export failed.");
  EXPECT_EQ(type, GTK_MESSAGE_ERROR);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(box)), "Export");
  g_free(text);
  dialogs.front().answer(true);
  dialogs.pop_front();
  EXPECT_EQ(testing::run_in_page(view, "return await window.pendingBox;"), true);
}

TEST_F(GtkShellOperationsTest, APrintPreviewWindowPrintsItsPageAndTheUrlOpenerReachesTheSystemsHandler) {
  // The main page opens a print-preview window; only that window may print.
  EXPECT_EQ(call("main", "webview.create_webview_window",
                 {{"label", "print-preview-1"}, {"url", "index.html?window=print-preview-1"}, {"title", "Palisor print-preview-1"}}),
            Json({{"ok", nullptr}}));
  // The operation's answer does not say that the new page has loaded, and the calls below run
  // scripts in it.
  ASSERT_TRUE(testing::pump_until([] {
    WebKitWebView* view = testing::web_view_showing("window=print-preview-1");
    return view != nullptr && !webkit_web_view_is_loading(view);
  }));
  EXPECT_EQ(call("main", "webview.create_webview_window", {{"label", "print-preview-1"}}),
            Json({{"err", "shell operation webview.create_webview_window failed: a window labelled `print-preview-1` already exists"}}));
  EXPECT_EQ(call("print-preview-1", "fs.exists", {{"path", inside("notes.txt")}}),
            Json({{"err", "shell operation fs.exists is not granted to window print-preview-1"}}));
  // Dismissed, then printed into a PDF file (the file printer, chosen in the dialog).
  auto_answer = Json(nullptr);
  // A dismissed print answers just as a finished one does, so the answer alone proves no printing;
  // the file's first bytes are checked for that.
  EXPECT_EQ(call("print-preview-1", "webview.print", Json::object()), Json({{"ok", nullptr}}));
  const stdfs::path pdf = temp / "outside/page.pdf";
  auto_answer = Json(pdf.string());
  EXPECT_EQ(call("print-preview-1", "webview.print", Json::object()), Json({{"ok", nullptr}}));
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown.back().op, "webview.print");
  // Read straight after the call with no wait, so webview.print has to answer only once the PDF is
  // written.
  EXPECT_TRUE(read_text(pdf).starts_with("%PDF")) << pdf;

  // shell.open hands the address to the handler the desktop has for it (here a script of the test).
  const stdfs::path seen = temp / "outside/opened.txt";
  const stdfs::path handler = temp / "outside/open-url.sh";
  // The script writes to a `.part` file and then renames it, so opened.txt appears with its full
  // content. Writing it directly would let the wait below end on an empty file.
  std::ofstream(handler) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << seen.string() << ".part' && mv '" << seen.string()
                         << ".part' '" << seen.string() << "'\n";
  stdfs::permissions(handler, stdfs::perms::owner_all);
  // GLib names these folders from XDG_DATA_HOME and XDG_CONFIG_HOME when they are set. An existing
  // mimeapps.list is replaced, so the suite's environment decides whose settings are written.
  const stdfs::path apps = stdfs::path(g_get_user_data_dir()) / "applications";
  stdfs::create_directories(apps);
  std::ofstream(apps / "palisor-test-mail.desktop")
      << "[Desktop Entry]\nType=Application\nName=Mail catcher\nExec=" << handler.string()
      << " %u\nMimeType=x-scheme-handler/mailto;\nNoDisplay=true\n";
  stdfs::create_directories(g_get_user_config_dir());
  // Names the test's entry as the default for mailto, so that another mail program on the machine
  // is not chosen instead.
  std::ofstream(stdfs::path(g_get_user_config_dir()) / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/mailto=palisor-test-mail.desktop\n";
  const std::string mailto = "mailto:" + std::string(build::kSupportEmail);
  EXPECT_EQ(call("main", "shell.open", {{"path", mailto}}), Json({{"ok", nullptr}}));
  // The handler is a separate process and shell.open's answer does not tell when it has run, so
  // the test waits for its file.
  ASSERT_TRUE(testing::pump_until([&] { return stdfs::exists(seen); }));
  EXPECT_EQ(read_text(seen), mailto);
}

}  // namespace
}  // namespace palisor

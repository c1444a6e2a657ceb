// Two real programs with the desktop window on one display, against a private Secret Service
// (ctest runs this suite inside xvfb-run and run_with_secret_service.sh; elsewhere it is skipped):
// the first opens its main window; the second start hands its launch over and ends with exit
// code 0; the first window comes to the top and takes the keyboard focus, as the X server says.
// Its picture is kept as a test artefact; closing it ends the first program with exit code 0.
// The windowed run itself (WindowedRunE2eTest, in the same harness): Ctrl+Q, pressed as the X
// server's test extension types it, ends the program without waiting for the exit watchdog, and
// `scripts/run` on the display writes nothing of its private session's daemons on standard output.
#include "program_process.hpp"
#include "temp_dir.hpp"
#include "test_certificate.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace palisor {
namespace {

namespace stdfs = std::filesystem;
using testing::ProgramProcess;

// Windows of the programs come and go while the test walks the stack: one can be destroyed
// between the query that lists it and the request that reads it. Xlib's own handler ends the
// process on that BadWindow; here such a read just fails and the window counts as not shown.
// Any other error, and a BadWindow of any other request, still goes to the handler that was
// there before.
XErrorHandler previous_x_error_handler = nullptr;

int ignore_vanished_windows(Display* display, XErrorEvent* error) {
  const bool stack_read = error->request_code == X_QueryTree || error->request_code == X_GetProperty ||
                          error->request_code == X_GetWindowAttributes || error->request_code == X_GetGeometry;
  if (error->error_code == BadWindow && stack_read) return 0;
  return previous_x_error_handler != nullptr ? previous_x_error_handler(display, error) : 0;
}

// What the test reads of the X server.
class XServer {
 public:
  XServer() : display_(XOpenDisplay(nullptr)) {
    if (display_ != nullptr && previous_x_error_handler == nullptr) {
      previous_x_error_handler = XSetErrorHandler(ignore_vanished_windows);
    }
  }
  ~XServer() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }

  // The top-level windows, bottom of the stack first.
  std::vector<Window> stack() const {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<Window> out;
    if (XQueryTree(display_, root(), &root_return, &parent, &children, &count) == 0) return out;
    out.assign(children, children + count);
    if (children != nullptr) XFree(children);
    return out;
  }

  std::string name_of(Window window) const {
    char* name = nullptr;
    if (XFetchName(display_, window, &name) == 0 || name == nullptr) return {};
    std::string out = name;
    XFree(name);
    return out;
  }

  // All zero (so not viewable) for a window that is gone.
  XWindowAttributes attributes(Window window) const { return present_attributes(window).value_or(XWindowAttributes{}); }
  // The window's attributes, or nothing once the window is gone.
  std::optional<XWindowAttributes> present_attributes(Window window) const {
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(display_, window, &attrs) == 0) return std::nullopt;
    return attrs;
  }

  // The window that has the keyboard focus, taken up to its top-level window.
  Window focused_toplevel() const {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    while (focus != None && focus != PointerRoot && focus != root()) {
      Window root_return = 0, parent = 0;
      Window* children = nullptr;
      unsigned count = 0;
      if (XQueryTree(display_, focus, &root_return, &parent, &children, &count) == 0) return None;
      if (children != nullptr) XFree(children);
      if (parent == root()) return focus;
      focus = parent;
    }
    return None;
  }

  // Asks the window to close, as a window manager does for its close button.
  void ask_to_close(Window window) const {
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &close);
    XSync(display_, False);
  }

  // The window's main-window-sized picture as the X server holds it; the caller destroys it.
  cairo_surface_t* picture_of(Window window) const {
    cairo_surface_t* source = cairo_xlib_surface_create(display_, window, attributes(window).visual, 1200, 800);
    cairo_surface_t* shot = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1200, 800);
    cairo_t* cr = cairo_create(shot);
    cairo_set_source_surface(cr, source, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(source);
    cairo_surface_flush(shot);
    return shot;
  }

  static bool more_than_one_colour(cairo_surface_t* shot) {
    const auto* pixels = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(shot));
    const int stride = cairo_image_surface_get_stride(shot) / 4;
    for (int row = 0; row < cairo_image_surface_get_height(shot); ++row) {
      for (int column = 0; column < cairo_image_surface_get_width(shot); ++column) {
        if ((pixels[row * stride + column] & 0xffffff) != (pixels[0] & 0xffffff)) return true;
      }
    }
    return false;
  }

  // How many rows of the picture hold a pixel other than its top-left one's colour.
  static int rows_with_ink(cairo_surface_t* shot) {
    const auto* pixels = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(shot));
    const int stride = cairo_image_surface_get_stride(shot) / 4;
    int rows = 0;
    for (int row = 0; row < cairo_image_surface_get_height(shot); ++row) {
      for (int column = 0; column < cairo_image_surface_get_width(shot); ++column) {
        if ((pixels[row * stride + column] & 0xffffff) != (pixels[0] & 0xffffff)) {
          ++rows;
          break;
        }
      }
    }
    return rows;
  }

  // Whether `upper` lies above `lower` in the stack.
  bool above(Window upper, Window lower) const {
    const auto windows = stack();
    const auto u = std::find(windows.begin(), windows.end(), upper);
    const auto l = std::find(windows.begin(), windows.end(), lower);
    return u != windows.end() && l != windows.end() && u > l;
  }

 private:
  Display* display_;
};

// Ends a program that a failed check left running (the desktop window reads no input).
struct KillUnlessEnded {
  ProgramProcess& program;
  int signal = SIGKILL;
  ~KillUnlessEnded() {
    if (program.pid() > 0) ::kill(program.pid(), signal);
  }
};

// Asks again until `done` or a minute has passed (a guard against a hang only).
bool wait_for(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class SecondLaunchE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = ProgramProcess::missing_for_e2e("gtk_shell.second_launch",
                                                       "the built program, a display and a private Secret Service")) {
      GTEST_SKIP() << *missing;
    }
    ASSERT_NE(x.display(), nullptr) << "no X display";
    (void)ProgramProcess::folders_below(temp.path());
  }

  // Both starts share the suite's runtime folder (private_home), where the running copy takes handovers.
  std::map<std::string, std::string> env() const { return ProgramProcess::folders_below(temp.path()); }

  // The shown top-level window titled "Palisor" (only the first program opens windows), or None.
  Window shown_window() const {
    for (Window window : x.stack()) {
      if (x.name_of(window) == "Palisor" && x.attributes(window).map_state == IsViewable) return window;
    }
    return None;
  }

  testing::TempDir temp;
  XServer x;
};

TEST_F(SecondLaunchE2eTest, ASecondStartMakesTheFirstWindowActive) {
  ProgramProcess first({}, env(), temp / "first.err");
  // The desktop window reads no input: a failed check ends the program outright.
  const KillUnlessEnded guard{first};
  Window main = None;
  ASSERT_TRUE(wait_for([&] { return (main = shown_window()) != None; })) << first.error_text();
  // The main window (the recovery window is 560 by 440).
  const XWindowAttributes attrs = x.attributes(main);
  EXPECT_EQ(attrs.width, 1200);
  EXPECT_EQ(attrs.height, 800);

  // Another window of the display covers it and has the focus.
  const Window cover = XCreateSimpleWindow(x.display(), x.root(), 0, 0, 1280, 1024, 0, 0, 0);
  XMapRaised(x.display(), cover);
  XSync(x.display(), False);
  XSetInputFocus(x.display(), cover, RevertToParent, CurrentTime);
  XSync(x.display(), False);
  ASSERT_EQ(x.focused_toplevel(), cover);
  ASSERT_TRUE(x.above(cover, main));

  ProgramProcess second({}, env(), temp / "second.err");
  EXPECT_EQ(second.finish(), (std::vector<std::string>{R"({"handed_over":true})"}));
  EXPECT_EQ(second.exit_code(), 0);
  EXPECT_EQ(second.error_text(),
            "palisor: Palisor is already running for this data folder; this start handed its launch over to it, whose "
            "window comes to the front\n");
  EXPECT_TRUE(wait_for([&] { return x.focused_toplevel() == main && x.above(main, cover); }))
      << "focus on " << x.focused_toplevel() << ", main window " << main;

  // The main window as the X server shows it, kept with the test's output.
  const char* artefacts = std::getenv("PALISOR_TEST_ARTEFACTS");
  const stdfs::path folder = artefacts != nullptr ? stdfs::path(artefacts) : temp.path();
  stdfs::create_directories(folder);
  const stdfs::path png = folder / "palisor-main-window.png";
  // Once raised the window draws itself again: wait for a picture that is more than one colour.
  cairo_surface_t* shot = nullptr;
  EXPECT_TRUE(wait_for([&] {
    if (shot != nullptr) cairo_surface_destroy(shot);
    shot = x.picture_of(main);
    return XServer::more_than_one_colour(shot);
  })) << "the main window shows one colour only";
  EXPECT_EQ(cairo_surface_write_to_png(shot, png.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(shot);

  // The window's close ends the first program.
  x.ask_to_close(main);
  first.finish();
  EXPECT_EQ(first.exit_code(), 0) << first.error_text();
}

// Whether the process has ended (a zombie waiting to be reaped, or gone).
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

std::string file_text_of(const stdfs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class WindowedRunE2eTest : public SecondLaunchE2eTest {
 protected:
  // The shown window titled "Palisor", waited for.
  Window wait_for_window(const ProgramProcess& program) const {
    Window main = None;
    EXPECT_TRUE(wait_for([&] { return (main = shown_window()) != None; })) << program.error_text();
    return main;
  }

  // Whether the window came to show what the page's script draws once it listens for the
  // program's events: a heading and a line above the page's own sentence (the sentence alone
  // inks 29 rows of the picture, all three 65). Under load a window is shown before its page has
  // loaded.
  bool wait_for_drawn_page(Window window) const {
    return wait_for([&] {
      cairo_surface_t* shot = x.picture_of(window);
      const int rows = XServer::rows_with_ink(shot);
      cairo_surface_destroy(shot);
      return rows > 45;
    });
  }

  void press_ctrl_q(Window window) const {
    XSetInputFocus(x.display(), window, RevertToParent, CurrentTime);
    XSync(x.display(), False);
    const KeyCode control = XKeysymToKeycode(x.display(), XK_Control_L);
    const KeyCode q = XKeysymToKeycode(x.display(), XK_q);
    XTestFakeKeyEvent(x.display(), control, True, CurrentTime);
    XTestFakeKeyEvent(x.display(), q, True, CurrentTime);
    XTestFakeKeyEvent(x.display(), q, False, CurrentTime);
    XTestFakeKeyEvent(x.display(), control, False, CurrentTime);
    XSync(x.display(), False);
  }
};

// The main page answers the exit request itself: the program is gone well before the 3-second
// watchdog, which logs nothing. A window whose page has not loaded within 3 s is shown as it is,
// so the key waits for the page's own drawing.
TEST_F(WindowedRunE2eTest, CtrlQEndsTheProgramAtOnce) {
  int event = 0, error = 0, major = 0, minor = 0;
  ASSERT_TRUE(XTestQueryExtension(x.display(), &event, &error, &major, &minor)) << "the X server has no XTEST";
  ProgramProcess program({}, env(), temp / "program.err");
  const KillUnlessEnded guard{program};
  const Window main = wait_for_window(program);
  ASSERT_NE(main, None);
  ASSERT_TRUE(wait_for_drawn_page(main)) << "the page never drew its heading";

  press_ctrl_q(main);
  const auto pressed = std::chrono::steady_clock::now();
  const auto bound = pressed + std::chrono::seconds(2);
  while (!process_ended(program.pid()) && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const bool ended = process_ended(program.pid());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
  std::printf("[ measured ] Ctrl+Q to the end of the program: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_TRUE(ended) << "the program still runs 2 s after Ctrl+Q";
  program.finish();
  EXPECT_EQ(program.exit_code(), 0) << program.error_text();
  const std::string log = file_text_of(temp / "state" / "com.palisor.app" / "Palisor.log");
  EXPECT_EQ(log.find("the window did not answer the exit request"), std::string::npos) << log;
}

// Ctrl+Q while a model downloads (the test program of the exit tests, which starts the download
// itself; served here over TLS at 2 KiB/s): the window is gone from the screen at once, before the
// program's way out (the helper's grace, the children, the download's end), and the process ends
// within the exit's bound.
TEST_F(WindowedRunE2eTest, CtrlQDuringAModelDownloadTakesTheWindowAwayAtOnceAndEndsTheProgram) {
  const char* bin = std::getenv("PALISOR_TEST_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  ASSERT_TRUE(stdfs::exists(stdfs::path(bin) / "download_program"));
  // The test program with the program's modules beside it, where it loads its window from.
  stdfs::create_directories(temp / "bin");
  const stdfs::path program_file = temp / "bin" / "download_program";
  stdfs::copy_file(stdfs::path(bin) / "download_program", program_file);
  for (const auto& entry : stdfs::directory_iterator(ProgramProcess::program_path().parent_path())) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.starts_with("palisor-") && name.ends_with(".so")) {
      stdfs::copy_file(entry.path(), temp / "bin" / name);
    }
  }
  stdfs::create_directories(temp / "tls");
  const testing::TlsFiles tls = testing::make_test_certificate(temp / "tls");
  testing::LoopbackServer server(tls);
  server.put("exit-test-base.gguf", testing::pattern_bytes(4u << 20));
  server.set_throttle(256, 125000);
  auto environment = env();
  environment["PALISOR_TEST_MODEL_URL"] = server.url("exit-test-base.gguf");
  environment["PALISOR_TEST_MODEL_SIZE"] = std::to_string(4u << 20);
  environment["PALISOR_TEST_MODEL_SHA256"] = std::string(64, '0');
  environment["PALISOR_TEST_TRUST_FILE"] = tls.certificate;
  environment["PALISOR_TEST_DOWNLOAD_AT_START"] = "1";
  ProgramProcess program({}, environment, temp / "program.err",
                         {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", program_file.string()});
  const KillUnlessEnded guard{program};
  const Window main = wait_for_window(program);
  ASSERT_NE(main, None);
  ASSERT_TRUE(wait_for_drawn_page(main)) << "the page never drew its heading";
  // The probe and the body's request have come: the download runs.
  ASSERT_TRUE(wait_for([&] { return server.requests() >= 2; })) << program.error_text();

  press_ctrl_q(main);
  const auto pressed = std::chrono::steady_clock::now();
  // The program takes its window off the screen itself, before its way out: the X server shows
  // the window still there and unmapped. A window left on the screen until the program's end goes
  // with the program's connection, unmapped and destroyed at once, and is never seen so.
  bool hidden = false, gone = false;
  while (!hidden && !gone && std::chrono::steady_clock::now() < pressed + std::chrono::seconds(5)) {
    const auto attrs = x.present_attributes(main);
    gone = !attrs;
    hidden = attrs && attrs->map_state != IsViewable;
    if (!hidden && !gone) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto unmapped = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
  while (!process_ended(program.pid()) && std::chrono::steady_clock::now() < pressed + std::chrono::seconds(6)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const bool ended = process_ended(program.pid());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
  std::printf("[ measured ] Ctrl+Q during a download: window gone after %lld ms, program ended after %lld ms\n",
              static_cast<long long>(unmapped.count()), static_cast<long long>(took.count()));
  EXPECT_TRUE(hidden) << (gone ? "the window went only with the program's connection"
                                : "the window still shows 5 s after Ctrl+Q");
  EXPECT_TRUE(ended) << "the program still runs 6 s after Ctrl+Q";
  program.finish();
  EXPECT_EQ(program.exit_code(), 0) << program.error_text();
  // The download ended at the program's stop, not at the bound that ends a job still running.
  const std::string log = file_text_of(temp / "state" / "com.palisor.app" / "Palisor.log");
  EXPECT_EQ(log.find("still running"), std::string::npos) << log;
}

// scripts/run on the display with its private keyring (no session bus here): the desktop window
// opens, and once it is closed standard output has held none of the private session's lines (the
// accessibility bus that GTK starts there announces itself on its standard output).
TEST_F(WindowedRunE2eTest, ScriptsRunWritesNothingButTheProgramsLinesOnStandardOutput) {
  auto environment = env();
  environment["DBUS_SESSION_BUS_ADDRESS"] = "";
  const std::string run = std::string(PALISOR_SOURCE_DIR) + "/scripts/run";
  // The launcher executes scripts/run without the program's path: the script finds the program itself.
  ProgramProcess script({}, environment, temp / "run.err", {"/bin/sh", "-c", "exec \"$1\"", "run-launcher", run});
  const KillUnlessEnded guard{script, SIGTERM};
  const Window main = wait_for_window(script);
  ASSERT_NE(main, None);
  ASSERT_TRUE(stdfs::is_directory(temp / "data" / "palisor-keyring")) << "scripts/run did not use its private keyring";
  // A window closed while its page still loads ends the page's process in the middle of its
  // accessibility set-up, which then warns on standard error; users close a loaded page.
  ASSERT_TRUE(wait_for_drawn_page(main)) << "the page never drew its heading";

  x.ask_to_close(main);
  EXPECT_EQ(script.finish(), std::vector<std::string>{});
  EXPECT_TRUE(script.app_menu_lines().empty());
  EXPECT_EQ(script.exit_code(), 0) << script.error_text();
  EXPECT_EQ(script.error_text(), "");
}

}  // namespace
}  // namespace palisor

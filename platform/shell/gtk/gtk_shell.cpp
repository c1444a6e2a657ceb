#include "platform/shell/gtk/gtk_shell.hpp"

#include "platform/shell/gtk/file_body_stream.hpp"
#include "platform/shell/gtk/shell_operation_route.hpp"
#include "platform/shell/line_json_parser.hpp"
#include "platform/shell/web_origin.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <openssl/crypto.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace palisor::shell {
namespace {

constexpr std::string_view kNoWindow = "no open window has that label";
constexpr std::string_view kForeignCaller = "commands are taken only from the program's own pages";

// The page side's entry for events; web/palisor.js installs it.
constexpr std::string_view kEventFunction = "__palisorEvent";

bool own_page(const char* uri) {
  if (uri == nullptr) return false;
  static const WebOrigin own = *web_origin(kOwnPagesOrigin);
  const auto origin = web_origin(uri);
  return origin && origin->same_as(own);
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Answers one scheme request with a status, headers (Content-Type among them) and a body of
// `length` bytes read from `stream` (taken over).
void finish_request(WebKitURISchemeRequest* request, int status,
                    const std::vector<std::pair<std::string, std::string>>& headers, GInputStream* stream,
                    std::uint64_t length) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    if (lower_ascii(name) == "content-type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(out, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, out);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// A GBytes over the bytes of `owned` (a Bytes or a std::string), which it takes over: no copy.
template <typename Buffer>
GBytes* bytes_taking(Buffer&& owned) {
  using Held = std::remove_cvref_t<Buffer>;
  auto* held = new Held(std::forward<Buffer>(owned));
  return g_bytes_new_with_free_func(held->data(), held->size(), [](gpointer data) { delete static_cast<Held*>(data); },
                                    held);
}

// Answers one scheme request with a status, headers (Content-Type among them) and a body, whose
// bytes the answer takes over (a Bytes or a std::string).
template <typename Buffer>
void finish_request(WebKitURISchemeRequest* request, int status,
                    const std::vector<std::pair<std::string, std::string>>& headers, Buffer&& body) {
  const std::uint64_t length = body.size();
  GBytes* bytes = bytes_taking(std::forward<Buffer>(body));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish_request(request, status, headers, stream, length);
}

void finish_text(WebKitURISchemeRequest* request, int status, std::string_view text,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.insert(headers.begin(), {"Content-Type", "text/plain; charset=utf-8"});
  finish_request(request, status, headers, std::string(text));
}

std::optional<std::string> request_header(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (headers == nullptr) return std::nullopt;
  const char* value = soup_message_headers_get_one(headers, name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A request's JSON body is read as the headless shell reads its lines: by the same strict reader
// (line_json_parser), with the same nesting limit, refused in the same words, so a page's bad body
// reads alike in both shells.
constexpr int kMaxNesting = 128;
constexpr std::size_t kBodyStartBytes = 16u << 10;

std::string body_json_error_text(LineJsonError error) {
  return error == LineJsonError::TooDeep ? "line nests arrays or objects deeper than 128 levels"
                                         : "line is not valid JSON";
}

// Overwrites every byte `bytes` holds or held (its spare capacity too) and leaves it empty; its
// memory stays allocated.
void wipe(Bytes& bytes) {
  bytes.resize(bytes.capacity());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

// The bytes of a request's body, read straight into one buffer (nothing goes through another).
// WebKit tells no length ahead (no Content-Length, a stream that cannot seek), so the buffer starts
// at kBodyStartBytes and doubles, and each buffer it outgrows is wiped before it is freed: the one
// answered is the only copy of the body left, for the caller to wipe once it is used.
Bytes read_body(GInputStream* stream) {
  Bytes body;
  if (stream == nullptr) return body;
  body.resize(kBodyStartBytes);
  std::size_t filled = 0;
  for (;;) {
    if (filled == body.size()) {
      Bytes larger(body.size() * 2);
      std::memcpy(larger.data(), body.data(), filled);
      wipe(body);
      body.swap(larger);
    }
    const gssize n = g_input_stream_read(stream, body.data() + filled, body.size() - filled, nullptr, nullptr);
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  body.resize(filled);
  return body;
}

// The request's body read as one JSON value into `value` (null before); an empty body is refused,
// or reads as `empty` where one is given. The body's bytes are wiped either way.
std::expected<void, std::string> read_json_body(WebKitURISchemeRequest* request, Json& value,
                                                std::optional<Json> empty = std::nullopt) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  Bytes body = read_body(stream);
  if (stream != nullptr) g_object_unref(stream);
  if (body.empty() && empty) {
    value = std::move(*empty);
    return {};
  }
  auto parsed = parse_line_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), kMaxNesting,
                                value);
  wipe(body);
  if (!parsed) return std::unexpected(body_json_error_text(parsed.error()));
  return {};
}

std::string dump_json(const OrderedJson& value) {
  // ASCII only, so the text is also a JavaScript literal whatever it holds.
  return value.dump(-1, ' ', true, OrderedJson::error_handler_t::replace);
}

// Whether a string's JSON text is the string itself between quotes (Base64 among them).
bool needs_no_escape(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
}

// Answers one scheme request with a JSON value (taken over) as its body. A string that needs no
// escape, the Base64 of a file that fs.read_file answers above all, goes out as it is between two
// quotes, never copied; any other value as its JSON text.
void finish_json(WebKitURISchemeRequest* request, int status,
                 const std::vector<std::pair<std::string, std::string>>& headers, OrderedJson value) {
  if (!value.is_string() || !needs_no_escape(value.get_ref<const std::string&>())) {
    return finish_request(request, status, headers, dump_json(value));
  }
  static constexpr char kQuote[] = "\"";
  std::string text = std::move(value.get_ref<std::string&>());
  const std::uint64_t length = text.size() + 2;
  GInputStream* stream = g_memory_input_stream_new();
  GBytes* quote = g_bytes_new_static(kQuote, 1);
  GBytes* bytes = bytes_taking(std::move(text));
  for (GBytes* part : {quote, bytes, quote}) g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream), part);
  g_bytes_unref(bytes);
  g_bytes_unref(quote);
  finish_request(request, status, headers, stream, length);
}

// A permission request while the web view's signal handler runs.
class GtkPermissionRequest final : public PermissionRequest {
 public:
  GtkPermissionRequest(WebKitWebView* view, WebKitPermissionRequest* request) : view_(view), request_(request) {}

  std::expected<PermissionKind, std::string> kind() const override {
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request_)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request_);
      if (webkit_user_media_permission_is_for_display_device(media)) return PermissionKind::Other;
      if (webkit_user_media_permission_is_for_video_device(media)) return PermissionKind::Camera;
      if (webkit_user_media_permission_is_for_audio_device(media)) return PermissionKind::Microphone;
      return PermissionKind::Other;
    }
    if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request_)) return PermissionKind::Geolocation;
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request_)) return PermissionKind::Notifications;
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request_)) return PermissionKind::Clipboard;
    return PermissionKind::Other;
  }

  // The page of the web view; WebKit's permissions policy keeps frames of other origins from
  // asking for devices unless our page delegates to them, which none of ours does.
  std::expected<std::string, std::string> uri() const override {
    const char* uri = webkit_web_view_get_uri(view_);
    if (uri == nullptr) return std::unexpected(std::string("the web view shows no page"));
    return std::string(uri);
  }

  std::expected<void, std::string> allow() override {
    webkit_permission_request_allow(request_);
    allowed_ = true;
    return {};
  }

  bool allowed() const { return allowed_; }

 private:
  WebKitWebView* view_;
  WebKitPermissionRequest* request_;
  bool allowed_ = false;
};

// A model label as a GTK mnemonic: "&&" is "&", "&x" marks x, "_" is shown as it is.
std::string mnemonic_label(std::string_view label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    const char c = label[i];
    if (c == '&') {
      if (i + 1 < label.size() && label[i + 1] == '&') {
        out += '&';
        ++i;
      } else if (i + 1 < label.size()) {
        out += '_';
      }
    } else if (c == '_') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

// "CmdOrCtrl+Shift+N" as GTK's "<Control><Shift>N"; the key and modifiers, or none.
std::optional<std::pair<guint, GdkModifierType>> accelerator_of(std::string_view text) {
  std::string gtk;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start + 1);  // a key may itself be "+"
    if (plus == std::string_view::npos) break;
    const std::string_view part = text.substr(start, plus - start);
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control") {
      gtk += "<Control>";
    } else if (part == "Shift") {
      gtk += "<Shift>";
    } else if (part == "Alt") {
      gtk += "<Alt>";
    } else {
      return std::nullopt;
    }
    start = plus + 1;
  }
  const std::string_view key = text.substr(start);
  static const std::map<std::string_view, std::string_view> kNames = {
      {"+", "plus"}, {"-", "minus"}, {"=", "equal"}, {",", "comma"}, {".", "period"}, {"0", "0"}};
  auto named = kNames.find(key);
  gtk += named != kNames.end() ? std::string(named->second) : std::string(key);
  guint keyval = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(gtk.c_str(), &keyval, &mods);
  if (keyval == 0) return std::nullopt;
  return std::pair{keyval, mods};
}

struct StandardItem {
  const char* label;
  const char* accelerator;
  const char* command;
};

StandardItem standard_item(StandardEditItem role) {
  switch (role) {
    case StandardEditItem::Undo: return {"_Undo", "CmdOrCtrl+Z", WEBKIT_EDITING_COMMAND_UNDO};
    case StandardEditItem::Redo: return {"_Redo", "CmdOrCtrl+Shift+Z", WEBKIT_EDITING_COMMAND_REDO};
    case StandardEditItem::Cut: return {"Cu_t", "CmdOrCtrl+X", WEBKIT_EDITING_COMMAND_CUT};
    case StandardEditItem::Copy: return {"_Copy", "CmdOrCtrl+C", WEBKIT_EDITING_COMMAND_COPY};
    case StandardEditItem::Paste: return {"_Paste", "CmdOrCtrl+V", WEBKIT_EDITING_COMMAND_PASTE};
    case StandardEditItem::SelectAll: break;
  }
  return {"Select _All", "CmdOrCtrl+A", WEBKIT_EDITING_COMMAND_SELECT_ALL};
}

constexpr const char* kEntryIdKey = "palisor-menu-entry";

}  // namespace

bool gtk_display_available() {
  static const bool available = [] {
    int argc = 0;
    return gtk_init_check(&argc, nullptr) == TRUE;
  }();
  return available;
}

struct GtkShell::Core : std::enable_shared_from_this<Core> {
  struct Window;

  // The web view of one window as the program's settings and permission code reach it.
  class Control final : public WebViewControl {
   public:
    explicit Control(Window& window) : window_(window) {}
    // WebKitGTK binds no browser shortcuts of its own (no reload, zoom or history keys).
    std::expected<void, std::string> disable_browser_accelerator_keys() override { return {}; }
    std::expected<void, std::string> disallow_external_drops() override {
      gtk_drag_dest_unset(GTK_WIDGET(window_.view));
      return {};
    }
    std::expected<void, std::string> enable_media_streams() override {
      WebKitSettings* settings = webkit_web_view_get_settings(window_.view);
      if (settings == nullptr) return std::unexpected(std::string("the web view has no settings"));
      webkit_settings_set_enable_media_stream(settings, TRUE);
      return {};
    }
    std::expected<void, std::string> add_permission_handler(PermissionHandler handler) override {
      window_.permission_handlers.push_back(std::move(handler));
      return {};
    }
    std::expected<void, std::string> permission_store_available() override {
      return std::unexpected(std::string("WebKitGTK keeps no per-origin permission decisions"));
    }
    std::expected<void, std::string> store_microphone_allow(
        const std::string&, std::function<void(std::expected<void, std::string>)>) override {
      return permission_store_available();
    }

   private:
    Window& window_;
  };

  // A key press as the display stamped it. The page answers a key it was given later, and one it
  // did not use comes back to the window as a copy of the same press.
  struct KeyPress {
    guint32 time;
    guint keyval;
    guint state;
    guint16 keycode;
    bool operator==(const KeyPress&) const = default;
  };
  static constexpr std::size_t kKeysToPageKept = 64;

  static KeyPress key_press_of(const GdkEventKey& event) {
    return {event.time, event.keyval, event.state, event.hardware_keycode};
  }

  struct Window {
    Core* core = nullptr;
    std::string label;
    GtkWidget* widget = nullptr;
    WebKitWebView* view = nullptr;
    std::function<bool()> may_close;
    std::vector<PermissionHandler> permission_handlers;
    std::unique_ptr<Control> control;
    GtkWidget* box = nullptr;      // the menu bar (if any) above the web view
    GtkWidget* menubar = nullptr;
    GtkAccelGroup* accels = nullptr;  // the application menu's shortcuts; our own reference
    bool shown = false;               // the window has been shown (after its page's first load)
    guint show_timeout = 0;           // the source that shows it when its page is slow to load
    std::deque<KeyPress> keys_to_page;  // the latest key presses the page was given, oldest first

    ~Window() {
      if (accels != nullptr) g_object_unref(accels);
      if (show_timeout != 0) g_source_remove(show_timeout);
    }
  };

  // What one shortcut's closure carries.
  struct Shortcut {
    Core* core;
    std::string id;
  };

  // The popup shown now.
  struct Popup {
    GtkWidget* menu = nullptr;
    MenuHandle submenu;
    std::function<void()> closed;
  };

  ShellOperations ops;
  GtkShellOptions options;
  std::shared_ptr<ShellOperationRoute> route;  // the pages' shell operations
  std::thread::id main_thread;
  WebKitWebContext* context = nullptr;
  ShellHandlers handlers;  // main thread

  std::map<std::string, std::unique_ptr<Window>> windows;  // main thread only

  MenuModel menus;
  std::shared_ptr<const AppMenu> app_menu;  // main thread: set once by install_app_menu
  bool menu_shown = false;                  // main thread: the bars are drawn
  std::optional<Popup> popup;               // main thread
  // A redraw of the bars and shortcuts is posted and has not begun: later changes join it.
  std::atomic<bool> menu_redraw_posted{false};

  mutable std::mutex mutex;
  std::vector<std::string> labels;  // guarded by mutex; in creation order
  bool loop_ended = false;          // guarded by mutex
  int exit_code = 0;                // main thread
  bool restarting = false;          // main thread until the loop ended
  bool quitting = false;            // main thread

  Core(ShellServices services, GtkShellOptions opts) : ops(std::move(services)), options(opts) {
    if (!ops.services().base64.encode || !ops.services().base64.decode) {
      throw std::invalid_argument("GTK shell: a Base64 codec is required");
    }
    if (!gtk_display_available()) throw std::runtime_error("GTK shell: no display can be opened");
    main_thread = std::this_thread::get_id();
    context = webkit_web_context_new();
    // The web process runs confined; this must come before the first web view.
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const char* scheme : {"palisor", "ipc", "asset"}) webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    for (const char* scheme : {"ipc", "asset"}) webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    webkit_web_context_register_uri_scheme(context, "palisor", &Core::on_page_request, this, nullptr);
    webkit_web_context_register_uri_scheme(context, "ipc", &Core::on_ipc_request, this, nullptr);
    webkit_web_context_register_uri_scheme(context, "asset", &Core::on_asset_request, this, nullptr);
    ShellOperationRoute::Host host;
    host.ops = &ops;
    host.answer_dialog = options.answer_dialog;
    host.toplevel = [this](const std::string& label) -> GtkWindow* {
      Window* window = find(label);
      return window != nullptr ? GTK_WINDOW(window->widget) : nullptr;
    };
    host.web_view = [this](const std::string& label) -> WebKitWebView* {
      Window* window = find(label);
      return window != nullptr ? window->view : nullptr;
    };
    host.create_window = [this](const WindowSpec& spec) { return open_window(spec); };
    route = std::make_shared<ShellOperationRoute>(std::move(host));
  }

  ~Core() {
    for (auto& [label, window] : windows) {
      g_signal_handlers_disconnect_by_data(window->widget, window.get());
      g_signal_handlers_disconnect_by_data(window->view, window.get());
      gtk_widget_destroy(window->widget);
    }
    windows.clear();
    g_object_unref(context);
  }

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  // Runs fn on the main thread and waits for its answer (at once when called there).
  template <typename T>
  T on_main_sync(std::function<T()> fn) {
    if (on_main()) return fn();
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
    std::future<T> result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
  }

  void post(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  Window* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  Window* window_of_view(WebKitWebView* view) {
    for (auto& [label, window] : windows) {
      if (window->view == view) return window.get();
    }
    return nullptr;
  }

  // --- windows ---

  std::expected<void, std::string> open_window(const WindowSpec& spec) {
    if (windows.contains(spec.label)) return std::unexpected("a window labelled `" + spec.label + "` already exists");
    auto window = std::make_unique<Window>();
    window->core = this;
    window->label = spec.label;
    window->widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window->widget), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window->widget), static_cast<int>(spec.width), static_cast<int>(spec.height));
    gtk_window_set_resizable(GTK_WINDOW(window->widget), spec.resizable ? TRUE : FALSE);
    if (spec.min_width || spec.min_height) {
      GdkGeometry geometry{};
      geometry.min_width = static_cast<int>(spec.min_width.value_or(0));
      geometry.min_height = static_cast<int>(spec.min_height.value_or(0));
      gtk_window_set_geometry_hints(GTK_WINDOW(window->widget), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (spec.centered) gtk_window_set_position(GTK_WINDOW(window->widget), GTK_WIN_POS_CENTER);
    window->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    if (options.mock_capture_devices) {
      g_object_set(webkit_web_view_get_settings(window->view), "enable-mock-capture-devices", TRUE, nullptr);
    }
    window->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window->widget), window->box);
    gtk_box_pack_end(GTK_BOX(window->box), GTK_WIDGET(window->view), TRUE, TRUE, 0);
    window->control = std::make_unique<Control>(*window);
    Window* w = window.get();
    g_signal_connect(w->widget, "delete-event", G_CALLBACK(&Core::on_delete), w);
    g_signal_connect(w->widget, "destroy", G_CALLBACK(&Core::on_destroy), w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&Core::on_load_changed), w);
    g_signal_connect(w->view, "key-press-event", G_CALLBACK(&Core::on_key_to_page), w);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Core::on_decide_policy), w);
    g_signal_connect(w->view, "permission-request", G_CALLBACK(&Core::on_permission_request), w);
    windows.emplace(spec.label, std::move(window));
    if (app_menu) {
      const std::vector<MenuEntryView> drawn = menus.view(*app_menu);
      if (menu_shown) draw_menubar(*w, drawn);
      bind_shortcuts(*w, shortcuts_of(drawn));
    }
    {
      std::lock_guard lock(mutex);
      labels.push_back(spec.label);
    }
    // The window appears once its page has loaded, painted in the page's own background colour
    // from its first frame: a window shown before the page has painted shows the theme's grey.
    gtk_widget_show_all(w->box);
    gtk_widget_realize(w->widget);
    w->show_timeout = g_timeout_add(kShowUnloadedAfterMs, &Core::on_show_timeout, w);
    const std::string page = std::string(kOwnPagesOrigin) + "/" + spec.page;
    webkit_web_view_load_uri(w->view, page.c_str());
    return {};
  }

  // A page that has not loaded by then: its window is shown as it is.
  static constexpr guint kShowUnloadedAfterMs = 3000;

  static gboolean on_show_timeout(gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->show_timeout = 0;
    show_now(*window);
    return G_SOURCE_REMOVE;
  }

  static void show_now(Window& window) {
    if (window.show_timeout != 0) g_source_remove(window.show_timeout);
    window.show_timeout = 0;
    if (window.shown) return;
    window.shown = true;
    gtk_widget_show(window.widget);
  }

  // The background of the page the view has loaded, as CSS computes it: the root element's, else
  // the body's (which the canvas then takes); empty when both are transparent.
  static constexpr const char* kPageBackgroundScript =
      "(() => {"
      " const of = (e) => (e ? getComputedStyle(e).backgroundColor : '');"
      " const clear = (c) => c === '' || c === 'transparent' || /^rgba\\(.*,\\s*0\\)$/.test(c);"
      " const root = of(document.documentElement);"
      " const body = of(document.body);"
      " return !clear(root) ? root : !clear(body) ? body : '';"
      "})()";

  // Paints the window and its web view in the colour of the page it loaded, then shows it. A
  // page without a background of its own is painted on white, the web view's own.
  void paint_and_show(Window& window) {
    if (window.shown) return;
    struct Pending {
      std::weak_ptr<Core> core;
      std::string label;
      WebKitWebView* view;
    };
    auto* pending = new Pending{weak_from_this(), window.label, window.view};
    webkit_web_view_evaluate_javascript(
        window.view, kPageBackgroundScript, -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> held(static_cast<Pending*>(data));
          GdkRGBA colour{1.0, 1.0, 1.0, 1.0};
          if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
            if (jsc_value_is_string(value)) {
              gchar* text = jsc_value_to_string(value);
              GdkRGBA parsed{};
              if (text != nullptr && gdk_rgba_parse(&parsed, text)) colour = parsed;
              g_free(text);
            }
            g_object_unref(value);
          }
          auto core = held->core.lock();
          Window* window = core ? core->find(held->label) : nullptr;
          if (window == nullptr || window->view != held->view) return;
          paint_background(*window, colour);
          show_now(*window);
        },
        pending);
  }

  static void paint_background(Window& window, const GdkRGBA& colour) {
    webkit_web_view_set_background_color(window.view, &colour);
    gchar* text = gdk_rgba_to_string(&colour);
    const std::string css = std::string("window { background-color: ") + text + "; background-image: none; }";
    g_free(text);
    GtkCssProvider* provider = gtk_css_provider_new();
    if (gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr)) {
      gtk_style_context_add_provider(gtk_widget_get_style_context(window.widget), GTK_STYLE_PROVIDER(provider),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    g_object_unref(provider);
  }

  // Destroys a window; the last one gone asks to exit.
  void destroy_window(Window* window) { gtk_widget_destroy(window->widget); }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (window->may_close && !window->may_close()) return TRUE;  // kept open
    return FALSE;  // GTK destroys it
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    Core* core = window->core;
    const std::string label = window->label;
    g_signal_handlers_disconnect_by_data(window->view, window);
    core->windows.erase(label);  // window is gone from here on
    bool last = false;
    {
      std::lock_guard lock(core->mutex);
      std::erase(core->labels, label);
      last = core->labels.empty();
    }
    if (last && !core->quitting) core->ask_exit(ExitRequest{});
  }

  // --- menus ---

  // Fills `shell` with the entries, in order.
  void fill_menu(GtkMenuShell* shell, const std::vector<MenuEntryView>& entries) {
    // GTK appends by walking its list of children, and a hidden child makes it walk its siblings
    // when the child is shown: the entries go in from the last one, each shown and put at the
    // front, so a long menu costs one step an entry.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      const MenuEntryView& entry = *it;
      GtkWidget* item = nullptr;
      std::optional<std::string> accelerator = entry.accelerator;
      switch (entry.kind) {
        case MenuEntryKind::Separator:
          item = gtk_separator_menu_item_new();
          break;
        case MenuEntryKind::Check:
          item = gtk_check_menu_item_new_with_mnemonic(mnemonic_label(entry.label).c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked ? TRUE : FALSE);
          break;
        case MenuEntryKind::Standard: {
          const StandardItem standard = standard_item(entry.role.value_or(StandardEditItem::SelectAll));
          item = gtk_menu_item_new_with_mnemonic(standard.label);
          accelerator = standard.accelerator;
          break;
        }
        case MenuEntryKind::Submenu: {
          item = gtk_menu_item_new_with_mnemonic(mnemonic_label(entry.label).c_str());
          GtkWidget* sub = gtk_menu_new();
          fill_menu(GTK_MENU_SHELL(sub), entry.entries);
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
          break;
        }
        case MenuEntryKind::Item:
          item = gtk_menu_item_new_with_mnemonic(mnemonic_label(entry.label).c_str());
          break;
      }
      gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
      if (accelerator && entry.kind != MenuEntryKind::Separator) {
        if (auto accel = accelerator_of(*accelerator)) {
          if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(item)); label != nullptr && GTK_IS_ACCEL_LABEL(label)) {
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), accel->first, accel->second);
          }
        }
      }
      if (entry.kind != MenuEntryKind::Separator && entry.kind != MenuEntryKind::Submenu) {
        g_object_set_data_full(G_OBJECT(item), kEntryIdKey, g_strdup(entry.id.c_str()), g_free);
        if (entry.kind == MenuEntryKind::Standard) {
          const StandardItem standard = standard_item(entry.role.value_or(StandardEditItem::SelectAll));
          g_object_set_data(G_OBJECT(item), "palisor-editing-command", const_cast<char*>(standard.command));
        }
        g_signal_connect(item, "activate", G_CALLBACK(&Core::on_menu_activate), this);
      }
      gtk_widget_show_all(item);
      gtk_menu_shell_prepend(shell, item);
    }
  }

  // Draws the bar of one window afresh from `drawn`, the application menu's entries.
  void draw_menubar(Window& window, const std::vector<MenuEntryView>& drawn) {
    if (window.menubar != nullptr) gtk_widget_destroy(window.menubar);
    window.menubar = gtk_menu_bar_new();
    fill_menu(GTK_MENU_SHELL(window.menubar), drawn);
    gtk_box_pack_start(GTK_BOX(window.box), window.menubar, FALSE, FALSE, 0);
    gtk_widget_show_all(window.menubar);
  }

  // The model changed (on any thread): the bars are drawn and the shortcuts bound again once the
  // main loop turns, once for all the changes made until then (a command that rebuilds a submenu
  // of n entries makes 2n changes), from one copy of the menu.
  void menu_changed() {
    if (menu_redraw_posted.exchange(true)) return;
    std::weak_ptr<Core> weak = weak_from_this();
    post([weak] {
      auto core = weak.lock();
      if (!core) return;
      // Cleared before the copy is taken: a change made from here on posts the next redraw.
      core->menu_redraw_posted = false;
      if (!core->app_menu) return;
      const std::vector<MenuEntryView> drawn = core->menus.view(*core->app_menu);
      const Shortcuts shortcuts = shortcuts_of(drawn);
      for (auto& [label, window] : core->windows) {
        if (core->menu_shown) core->draw_menubar(*window, drawn);
        core->bind_shortcuts(*window, shortcuts);
      }
    });
  }

  // The keys to bind and the entry each chooses.
  using Shortcuts = std::vector<std::pair<std::pair<guint, GdkModifierType>, std::string>>;

  // The shortcuts of the entries a user can choose now (enabled items and check items inside
  // enabled submenus); the first entry of a key wins. Standard items keep the web view's own
  // editing keys, so a page's key handlers still see them.
  static Shortcuts shortcuts_of(const std::vector<MenuEntryView>& entries) {
    Shortcuts bound;
    std::set<std::pair<guint, GdkModifierType>> taken;
    collect_shortcuts(entries, bound, taken);
    return bound;
  }

  static void collect_shortcuts(const std::vector<MenuEntryView>& entries, Shortcuts& bound,
                                std::set<std::pair<guint, GdkModifierType>>& taken) {
    for (const MenuEntryView& entry : entries) {
      if (!entry.enabled) continue;
      if (entry.kind == MenuEntryKind::Submenu) {
        collect_shortcuts(entry.entries, bound, taken);
        continue;
      }
      if ((entry.kind != MenuEntryKind::Item && entry.kind != MenuEntryKind::Check) || !entry.accelerator) continue;
      const auto key = accelerator_of(*entry.accelerator);
      if (key && taken.insert(*key).second) bound.emplace_back(*key, entry.id);
    }
  }

  // Binds `bound`, the application menu's shortcuts, in one window afresh: a new accelerator
  // group takes the place of the old one. They stay bound while the menu is installed, with or
  // without its bar: its entries still reach the program through popups, which show the same
  // shortcuts.
  void bind_shortcuts(Window& window, const Shortcuts& bound) {
    if (window.accels != nullptr) {
      gtk_window_remove_accel_group(GTK_WINDOW(window.widget), window.accels);
      g_object_unref(window.accels);
      window.accels = nullptr;
    }
    if (!app_menu) return;
    window.accels = gtk_accel_group_new();
    for (const auto& [key, id] : bound) {
      GClosure* closure = g_cclosure_new(G_CALLBACK(&Core::on_shortcut), new Shortcut{this, id},
                                         [](gpointer data, GClosure*) { delete static_cast<Shortcut*>(data); });
      gtk_accel_group_connect(window.accels, key.first, key.second, GTK_ACCEL_VISIBLE, closure);
    }
    gtk_window_add_accel_group(GTK_WINDOW(window.widget), window.accels);
  }

  // A click on the entry `id`: the model decides whether it can be chosen now (a binding or a bar
  // drawn before its last change may be stale) and flips a check mark; then the program hears it.
  bool clicked(const std::string& id) {
    // Popups may show a submenu of no installed menu: it is looked up in the popup's own.
    std::optional<MenuEntryKind> kind;
    if (app_menu) kind = menus.click(*app_menu, id);
    if (!kind && popup) kind = menus.click(AppMenu{{popup->submenu}}, id);
    if (kind && handlers.menu_event) handlers.menu_event(id);
    return kind.has_value();
  }

  // The web view is given a key press the shortcuts did not take (GTK offers a window's
  // shortcuts a key before its focused widget). A press without a time cannot be told from
  // another and is not kept.
  static gboolean on_key_to_page(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    const KeyPress press = key_press_of(*event);
    if (press.time == GDK_CURRENT_TIME || std::ranges::find(window->keys_to_page, press) != window->keys_to_page.end()) {
      return FALSE;
    }
    window->keys_to_page.push_back(press);
    if (window->keys_to_page.size() > kKeysToPageKept) window->keys_to_page.pop_front();
    return FALSE;
  }

  // Whether the key being handled in `widget` is one its page was given and has handed back,
  // unused: the shortcuts had it when it was pressed, and the menu may have changed since.
  bool handed_back_by_page(GObject* widget) {
    GdkEvent* event = gtk_get_current_event();
    if (event == nullptr) return false;
    bool handed_back = false;
    if (event->type == GDK_KEY_PRESS) {
      const KeyPress press = key_press_of(event->key);
      for (const auto& [label, window] : windows) {
        if (G_OBJECT(window->widget) != widget) continue;
        handed_back = press.time != GDK_CURRENT_TIME &&
                      std::ranges::find(window->keys_to_page, press) != window->keys_to_page.end();
      }
    }
    gdk_event_free(event);
    return handed_back;
  }

  static gboolean on_shortcut(GtkAccelGroup*, GObject* widget, guint, GdkModifierType, gpointer data) {
    const auto* shortcut = static_cast<Shortcut*>(data);
    // A key the page handed back goes on as it came: no entry is chosen by it.
    if (shortcut->core->handed_back_by_page(widget)) return FALSE;
    // An entry that cannot be chosen any more lets the key go on to the page.
    return shortcut->core->clicked(shortcut->id) ? TRUE : FALSE;
  }

  static void on_menu_activate(GtkMenuItem* item, gpointer data) {
    auto* core = static_cast<Core*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kEntryIdKey));
    if (id == nullptr) return;
    if (const auto* command = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "palisor-editing-command"))) {
      // A standard item acts on the focused window's page.
      for (auto& [label, window] : core->windows) {
        if (gtk_window_is_active(GTK_WINDOW(window->widget))) webkit_web_view_execute_editing_command(window->view, command);
      }
    }
    core->clicked(id);
  }

  static void on_popup_deactivate(GtkMenuShell*, gpointer data) {
    auto* core = static_cast<Core*>(data);
    if (!core->popup) return;
    std::function<void()> closed = std::move(core->popup->closed);
    GtkWidget* menu = core->popup->menu;
    core->popup.reset();
    // After a choice GTK deactivates the menu first and then activates the item: the closed
    // function runs once the loop turns again, so the choice's event comes first.
    std::weak_ptr<Core> weak = core->weak_from_this();
    core->post([weak, closed = std::move(closed), menu] {
      if (weak.lock() && closed) closed();
      gtk_widget_destroy(menu);
    });
  }

  std::expected<void, std::string> open_popup(const std::string& label, const MenuHandle& submenu, std::int32_t x,
                                              std::int32_t y, std::function<void()> closed) {
    if (!submenu || submenu->kind() != MenuEntryKind::Submenu) {
      return std::unexpected(std::string("only a submenu can be popped up"));
    }
    Window* window = find(label);
    if (window == nullptr) return std::unexpected(std::string(kNoWindow));
    if (popup) return std::unexpected(std::string("a popup menu is open already"));
    show_now(*window);  // a popup over a window whose page is still loading shows the window
    GdkWindow* area = gtk_widget_get_window(GTK_WIDGET(window->view));
    if (area == nullptr) return std::unexpected(std::string("the window is not shown"));
    GtkWidget* menu = gtk_menu_new();
    fill_menu(GTK_MENU_SHELL(menu), menus.view(*submenu).entries);
    gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(window->view), nullptr);
    g_signal_connect(menu, "deactivate", G_CALLBACK(&Core::on_popup_deactivate), this);
    popup = Popup{menu, submenu, std::move(closed)};
    // The caller's pixels are physical; GTK places menus in logical pixels of the view.
    const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window->view)));
    const GdkRectangle at{x / scale, y / scale, 1, 1};
    gtk_widget_show_all(menu);
    gtk_menu_popup_at_rect(GTK_MENU(menu), area, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    return {};
  }

  // --- the exit ---

  void ask_exit(const ExitRequest& request) {
    const bool allowed = !handlers.exit_requested || handlers.exit_requested(request);
    if (!allowed && !request.restart) return;
    exit_code = request.code.value_or(0);
    restarting = request.restart;
    quitting = true;
    // The windows go at once: what the program still does on its way out happens after they are
    // gone from the screen, never in a window that no longer answers.
    for (auto& [label, window] : windows) gtk_widget_hide(window->widget);
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  // --- page loads and navigation ---

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_FINISHED && !window->shown) window->core->paint_and_show(*window);
    if (!own_page(webkit_web_view_get_uri(view))) return;
    Core* core = window->core;
    const std::string label = window->label;
    if (event == WEBKIT_LOAD_STARTED && core->handlers.page_load) core->handlers.page_load(label, PageLoadPhase::Started);
    if (event == WEBKIT_LOAD_FINISHED && core->handlers.page_load) core->handlers.page_load(label, PageLoadPhase::Finished);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    // Pages never open windows of their own.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // No foreign page ever becomes the document of one of our windows: the main frame's response
    // from anywhere else is refused before it commits (frames follow the page's frame-src).
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
          !own_page(webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response)))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    auto* window = static_cast<Window*>(data);
    GtkPermissionRequest answer(view, request);
    for (const PermissionHandler& handler : window->permission_handlers) {
      (void)handler(answer);
      if (answer.allowed()) return TRUE;
    }
    return FALSE;  // WebKit's default
  }

  // --- the schemes ---

  static void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* core = static_cast<Core*>(data);
    auto response = core->ops.request(webkit_uri_scheme_request_get_uri(request));
    if (!response) return finish_text(request, 404, response.error());
    finish_request(request, response->status, response->headers, std::move(response->body));
  }

  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* core = static_cast<Core*>(data);
    const std::vector<std::pair<std::string, std::string>> cors = {
        {"Access-Control-Allow-Origin", std::string(kOwnPagesOrigin)},
        {"Access-Control-Allow-Headers", "Range"},
        {"Access-Control-Expose-Headers", "Content-Range, Accept-Ranges"},
        {"Vary", "Origin"}};
    if (!core->from_own_page(request, false)) {
      return finish_text(request, 403, kForeignCaller, {{"Access-Control-Allow-Origin", "*"}});
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method != nullptr && std::string_view(method) == "OPTIONS") return finish_request(request, 204, cors, Bytes{});
    // The page server reads the range itself: only the asked bytes leave the file, as WebKit takes them.
    std::map<std::string, std::string> asked;
    if (auto range = request_header(request, "Range")) asked.emplace("Range", std::move(*range));
    auto response = core->ops.request(webkit_uri_scheme_request_get_uri(request), asked);
    if (!response) return finish_text(request, 404, response.error(), cors);
    auto headers = response->headers;
    headers.insert(headers.end(), cors.begin(), cors.end());
    if (response->file) {
      const std::uint64_t length = response->file->length();
      return finish_request(request, response->status, headers, file_body_stream_new(std::move(response->file)), length);
    }
    finish_request(request, response->status, headers, std::move(response->body));
  }

  // Whether the request comes from one of our windows showing one of our pages, with our Origin
  // (a frame of another site inside our page carries its own Origin).
  // Media elements send no Origin: an asset request without one is taken from our web views.
  bool from_own_page(WebKitURISchemeRequest* request, bool origin_required = true) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (view == nullptr || window_of_view(view) == nullptr || !own_page(webkit_web_view_get_uri(view))) return false;
    const std::optional<std::string> origin = request_header(request, "Origin");
    if (!origin) return !origin_required;
    const auto parsed = web_origin(*origin);
    return parsed && parsed->same_as(*web_origin(kOwnPagesOrigin));
  }

  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<Core*>(data)->take_call(request);
  }

  void take_call(WebKitURISchemeRequest* request) {
    const std::vector<std::pair<std::string, std::string>> cors = {
        {"Access-Control-Allow-Origin", std::string(kOwnPagesOrigin)},
        {"Access-Control-Allow-Headers", "*"},
        {"Access-Control-Allow-Methods", "POST"},
        {"Vary", "Origin"}};
    // A refusal carries nothing but itself: any page may read that it was refused.
    if (!from_own_page(request)) return finish_text(request, 403, kForeignCaller, {{"Access-Control-Allow-Origin", "*"}});
    const std::string method = webkit_uri_scheme_request_get_http_method(request) ? webkit_uri_scheme_request_get_http_method(request) : "";
    if (method == "OPTIONS") return finish_request(request, 204, cors, Bytes{});
    if (method != "POST") return finish_text(request, 405, "commands are called with POST", cors);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (auto op = shell_operation_of(path)) {
      if (!*op) return finish_text(request, 400, op->error(), cors);
      return take_shell_operation(request, **op, cors);
    }
    std::optional<std::string> command = percent_decode(path != nullptr && *path == '/' ? path + 1 : "");
    if (!command || command->empty() || command->find('\0') != std::string::npos) {
      return finish_text(request, 400, "the address names no command", cors);
    }
    Window* window = window_of_view(webkit_uri_scheme_request_get_web_view(request));

    IpcCall call;
    call.command = *command;
    call.window = window->label;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    std::string content_type;
    if (headers != nullptr) {
      SoupMessageHeadersIter iter;
      soup_message_headers_iter_init(&iter, headers);
      const char* name = nullptr;
      const char* value = nullptr;
      while (soup_message_headers_iter_next(&iter, &name, &value)) {
        call.headers[lower_ascii(name)] = value;
      }
      if (auto it = call.headers.find("content-type"); it != call.headers.end()) content_type = lower_ascii(it->second);
    }
    // The arguments may hold a passphrase: a JSON body's bytes are wiped here once parsed, and the
    // command that reads the passphrase wipes its string; raw bytes go to the command as they are.
    if (content_type.starts_with("application/json")) {
      Json args;
      if (auto read = read_json_body(request, args); !read) return finish_text(request, 400, read.error(), cors);
      call.payload = std::move(args);
    } else {
      GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
      call.payload = read_body(stream);  // the raw bytes are the command's, as they are
      if (stream != nullptr) g_object_unref(stream);
    }

    // The reply may come from any thread; the request is answered on the main thread, once.
    g_object_ref(request);
    auto self = weak_from_this();
    auto answered = std::make_shared<std::once_flag>();
    call.reply = [self, request, answered, cors](CallAnswer answer) {
      std::call_once(*answered, [&] {
        auto core = self.lock();
        if (!core) return;  // the shell is gone with its web views
        core->post_or_run([request, cors, answer = std::move(answer)]() mutable {
          auto headers = cors;
          headers.insert(headers.begin(), {"Content-Type", "application/json"});
          const int status = answer.ok ? 200 : 400;
          if (answer.written) {
            finish_request(request, status, headers, answer.written->joined());
          } else {
            finish_json(request, status, headers, std::move(answer.value));
          }
          g_object_unref(request);
        });
      });
    };
    auto reply = call.reply;
    const bool taken = handlers.invoke && handlers.invoke(std::move(call));
    if (!taken) reply(CallAnswer{false, command_not_found_text(*command)});
  }

  // One shell operation of the calling web view's window: the body is its arguments (a JSON
  // object, or nothing); the answer is a JSON value, 200 with the result or 400 with the text.
  void take_shell_operation(WebKitURISchemeRequest* request, const std::string& op,
                            const std::vector<std::pair<std::string, std::string>>& cors) {
    Window* window = window_of_view(webkit_uri_scheme_request_get_web_view(request));
    Json args;
    // No body: no arguments.
    if (auto read = read_json_body(request, args, Json::object()); !read) {
      return finish_text(request, 400, read.error(), cors);
    }
    g_object_ref(request);
    route->run(op, window->label, args, [request, cors](std::expected<OrderedJson, std::string> answer) {
      auto headers = cors;
      headers.insert(headers.begin(), {"Content-Type", "application/json"});
      const int status = answer ? 200 : 400;
      finish_json(request, status, headers, answer ? std::move(*answer) : OrderedJson(std::move(answer.error())));
      g_object_unref(request);
    });
  }

  void post_or_run(std::function<void()> fn) {
    if (on_main()) return fn();
    post(std::move(fn));
  }

  // --- events ---

  void deliver(const std::string& event, const OrderedJson& payload, const std::optional<std::string>& target) {
    const std::string script = "window." + std::string(kEventFunction) + " && window." + std::string(kEventFunction) +
                               "(" + dump_json(OrderedJson(event)) + "," + dump_json(payload) + ");";
    for (auto& [label, window] : windows) {
      if (target && *target != label) continue;
      if (!own_page(webkit_web_view_get_uri(window->view))) continue;
      webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  }
};

GtkShell::GtkShell(ShellServices services, GtkShellOptions options)
    : core_(std::make_shared<Core>(std::move(services), options)) {}

GtkShell::~GtkShell() = default;

void GtkShell::set_handlers(ShellHandlers handlers) { core_->handlers = std::move(handlers); }

std::expected<void, std::string> GtkShell::emit(const std::string& event, const OrderedJson& payload,
                                                const std::optional<std::string>& target) {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->loop_ended) return std::unexpected(std::string("the event loop has ended"));
  }
  std::weak_ptr<Core> weak = core_;
  core_->post_or_run([weak, event, payload, target] {
    if (auto core = weak.lock()) core->deliver(event, payload, target);
  });
  return {};
}

std::expected<void, std::string> GtkShell::create_window(const WindowSpec& window) {
  return core_->on_main_sync<std::expected<void, std::string>>([this, window] { return core_->open_window(window); });
}

void GtkShell::close_window(const std::string& label) {
  core_->on_main_sync<bool>([this, label] {
    if (Core::Window* window = core_->find(label)) core_->destroy_window(window);
    return true;
  });
}

std::vector<std::string> GtkShell::window_labels() const {
  std::lock_guard lock(core_->mutex);
  return core_->labels;
}

void GtkShell::on_close_requested(const std::string& label, std::function<bool()> may_close) {
  if (Core::Window* window = core_->find(label)) window->may_close = std::move(may_close);
}

namespace {

// One window request on the main thread: the window's widget, or the shell's error.
template <typename Fn>
std::expected<void, std::string> window_request(GtkShell::Core& core, const std::string& label, Fn fn) {
  return core.on_main_sync<std::expected<void, std::string>>([&core, label, fn]() -> std::expected<void, std::string> {
    auto* window = core.find(label);
    if (window == nullptr) return std::unexpected(std::string(kNoWindow));
    fn(GTK_WINDOW(window->widget));
    return {};
  });
}

}  // namespace

std::expected<void, std::string> GtkShell::unminimize_window(const std::string& label) {
  return window_request(*core_, label, [](GtkWindow* w) { gtk_window_deiconify(w); });
}

std::expected<void, std::string> GtkShell::show_window(const std::string& label) {
  return window_request(*core_, label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}

std::expected<void, std::string> GtkShell::focus_window(const std::string& label) {
  return window_request(*core_, label, [](GtkWindow* w) { gtk_window_present(w); });
}

void GtkShell::show_error_box(const std::string& title, const std::string& text) {
  core_->on_main_sync<bool>([&] {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                               title.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return true;
  });
}

std::expected<void, std::string> GtkShell::open_document(const std::string& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string text = error != nullptr ? error->message : "the path cannot be written as a file address";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  auto opened = open_with_default_handler(uri);
  g_free(uri);
  return opened;
}

MenuFacility& GtkShell::menus() { return core_->menus; }

std::expected<void, std::string> GtkShell::install_app_menu(std::shared_ptr<const AppMenu> menu) {
  Core& core = *core_;
  if (!menu) return std::unexpected(std::string("no application menu was given"));
  if (core.app_menu) return std::unexpected(std::string("an application menu is installed already"));
  core.app_menu = std::move(menu);
  core.menu_shown = true;
  const std::vector<MenuEntryView> drawn = core.menus.view(*core.app_menu);
  const Core::Shortcuts shortcuts = Core::shortcuts_of(drawn);
  for (auto& [label, window] : core.windows) {
    core.draw_menubar(*window, drawn);
    core.bind_shortcuts(*window, shortcuts);
  }
  std::weak_ptr<Core> weak = core_;
  core.menus.set_observer([weak](const MenuChange&) {
    if (auto held = weak.lock()) held->menu_changed();
  });
  return {};
}

std::expected<std::shared_ptr<const AppMenu>, std::string> GtkShell::remove_menu() {
  Core& core = *core_;
  core.menu_shown = false;
  for (auto& [label, window] : core.windows) {
    if (window->menubar != nullptr) gtk_widget_destroy(window->menubar);
    window->menubar = nullptr;
  }
  return core.app_menu;
}

std::expected<void, std::string> GtkShell::popup_menu(const std::string& window, const MenuHandle& submenu,
                                                      std::int32_t x, std::int32_t y, std::function<void()> closed) {
  return core_->open_popup(window, submenu, x, y, std::move(closed));
}

void GtkShell::post_to_main(std::function<void()> fn) {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->loop_ended) return;
  }
  std::weak_ptr<Core> weak = core_;
  core_->post([weak, fn = std::move(fn)] {
    if (weak.lock()) fn();
  });
}

int GtkShell::run_event_loop() {
  if (!core_->quitting) gtk_main();
  {
    std::lock_guard lock(core_->mutex);
    core_->loop_ended = true;
  }
  return core_->exit_code;
}

void GtkShell::exit(int code) {
  if (core_->handlers.exit_taken) core_->handlers.exit_taken(false);
  std::weak_ptr<Core> weak = core_;
  core_->post([weak, code] {
    if (auto core = weak.lock()) core->ask_exit(ExitRequest{code, false});
  });
}

void GtkShell::restart() {
  if (core_->handlers.exit_taken) core_->handlers.exit_taken(true);
  std::weak_ptr<Core> weak = core_;
  core_->post([weak] {
    if (auto core = weak.lock()) core->ask_exit(ExitRequest{std::nullopt, true});
  });
}

bool GtkShell::restart_requested() const { return core_->restarting; }

void GtkShell::with_webview(const std::string& label, WebViewTask task) {
  std::weak_ptr<Core> weak = core_;
  auto run = [weak, label, task = std::move(task)] {
    auto core = weak.lock();
    Core::Window* window = core ? core->find(label) : nullptr;
    if (window == nullptr) return task(std::unexpected(std::string(kNoWindow)));
    task(window->control.get());
  };
  if (core_->on_main()) return run();
  core_->post(std::move(run));
}

}  // namespace palisor::shell

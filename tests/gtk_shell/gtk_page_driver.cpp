/*
 * Drives a WebKitGTK page from a test: it finds the web view that shows a page, runs a script in
 * it, writes a picture of it and feeds key presses to its window. WebKit answers scripts and
 * snapshots through callbacks, so those functions start the request and then run the default main
 * context in pump_until until the callback marks its outcome done. They therefore belong on the
 * thread that runs GTK. A wait ends after about a minute at the latest, provided the handlers it
 * runs return.
 */
#include "gtk_page_driver.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <memory>

namespace palisor::testing {

bool pump_until(const std::function<bool()>& done) {
  // The blocking iteration below sleeps until some source is ready. This tick wakes it every 20
  // ms, so the condition and the deadline are checked even when nothing else happens.
  const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < give_up) g_main_context_iteration(nullptr, TRUE);
  // The tick asks to continue each time, so it would run on after the wait if it were not removed
  // here.
  g_source_remove(tick);
  // Asks once more, so a condition met during the last iteration counts even if the deadline
  // passed meanwhile.
  return done();
}

// Hands every argument to the script as a string and brings its result back through JSON. A null
// Json can mean a null result, but also a missing view, a script error or a timeout; those three
// also record a test failure.
shell::Json run_in_page(WebKitWebView* view, const std::string& body,
                        const std::map<std::string, std::string>& arguments) {
  struct Outcome {
    bool done = false;
    std::string json, error;
  };
  if (view == nullptr) {
    ADD_FAILURE() << "no web view to run the script in";
    return shell::Json();
  }
  // Shared with the callback, which may still come after a timeout has ended this function. The
  // callback's own reference keeps the outcome alive until then.
  auto outcome = std::make_shared<Outcome>();
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [name, value] : arguments) {
    g_variant_builder_add(&builder, "{sv}", name.c_str(), g_variant_new_string(value.c_str()));
  }
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* held = static_cast<std::shared_ptr<Outcome>*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) {
          // The text can be null when the value has no JSON form; "null" then stands in, so the
          // parse below still works.
          gchar* text = jsc_value_to_json(value, 0);
          (*held)->json = text != nullptr ? text : "null";
          g_free(text);
          g_object_unref(value);
        } else {
          (*held)->error = error != nullptr ? error->message : "the script failed";
          g_clear_error(&error);
        }
        (*held)->done = true;
        // Frees the heap-held pointer made for this call; the outcome itself lives on while the
        // waiting function holds it.
        delete held;
      },
      new std::shared_ptr<Outcome>(outcome));
  EXPECT_TRUE(pump_until([&] { return outcome->done; })) << "the page's script did not end";
  EXPECT_EQ(outcome->error, "");
  return outcome->json.empty() ? shell::Json() : shell::Json::parse(outcome->json);
}

namespace {

// Searches depth first and returns the first web view at or below the widget, or null. The pointer
// is borrowed from the widget tree.
WebKitWebView* web_view_in(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = web_view_in(GTK_WIDGET(c->data));
  // Frees the list only; the widgets still belong to their container.
  g_list_free(children);
  return found;
}

}  // namespace

// Matches any part of the address, so the text should be specific enough to fit one page. The
// first web view of each toplevel is the one compared; null means none matched, and the caller
// gets no reference of its own.
WebKitWebView* web_view_showing(const std::string& page) {
  WebKitWebView* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it != nullptr && found == nullptr; it = it->next) {
    WebKitWebView* view = web_view_in(GTK_WIDGET(it->data));
    const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    if (uri != nullptr && std::string(uri).find(page) != std::string::npos) found = view;
  }
  g_list_free(all);
  return found;
}

bool save_snapshot(WebKitWebView* view, const std::filesystem::path& png) {
  struct Shot {
    std::filesystem::path path;
    bool done = false;
    bool written = false;
  } shot{png};
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        // A failed snapshot leaves written false but still sets done, so the wait ends at once and
        // the function answers false.
        if (cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
          s->written = cairo_surface_write_to_png(surface, s->path.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        }
        s->done = true;
      },
      &shot);
  return pump_until([&] { return shot.done; }) && shot.written;
}

// Needs a realized toplevel, since an unrealized one has no GdkWindow. The return type is void
// because the ASSERT macros leave with a plain return.
void press_key(GtkWidget* toplevel, guint keyval, GdkModifierType mods) {
  GdkWindow* window = gtk_widget_get_window(toplevel);
  ASSERT_NE(window, nullptr);
  GdkDisplay* display = gdk_window_get_display(window);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  // Looks up which physical keys give this keyval, so the events carry a matching keycode and
  // group; the first entry is used.
  ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count));
  // Each press is stamped with a time of its own, later than the last, as the display stamps them:
  // the shell tells a press the page hands back from a new one by it.
  static guint32 last_time = 1;
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // gdk_event_free drops a reference to the window, so the event must hold one of its own.
    event->key.window = GDK_WINDOW(g_object_ref(window));
    // The counter outlives the call: the first press gets 2 and its release 3, the next press 4.
    event->key.time = ++last_time;
    event->key.state = mods;
    event->key.keyval = keyval;
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    // Handed straight to GTK, so the key needs no real input from the display.
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_free(keys);
}

}  // namespace palisor::testing

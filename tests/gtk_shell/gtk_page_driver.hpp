// What the desktop window's tests do to its pages: turn the main loop until something happened,
// run a script in a page, find a window's web view, keep a picture of a page. Test thread (GTK's
// main thread) only.
#pragma once

#include "platform/shell/asset_table.hpp"
#include "platform/shell/ipc.hpp"

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace palisor::testing {

// The test pages (tests/fixtures/web with web/palisor.js), embedded into the suite.
const shell::AssetTable& gtk_shell_assets();

// Turns the main loop until `done` or a minute has passed (a guard against a hang only).
bool pump_until(const std::function<bool()>& done);

// Runs `body` as an async function in the page of `view`, with `arguments` as its named text
// values; answers what it returns, as JSON (null for undefined).
shell::Json run_in_page(WebKitWebView* view, const std::string& body,
                        const std::map<std::string, std::string>& arguments = {});

// The web view of the first top-level window whose page's address contains `page`, or null.
WebKitWebView* web_view_showing(const std::string& page);

// A key press and its release, as the X server would hand them to the top-level window.
void press_key(GtkWidget* toplevel, guint keyval, GdkModifierType mods);

// Writes what the web view shows to a PNG file; answers whether it was written.
bool save_snapshot(WebKitWebView* view, const std::filesystem::path& png);

}  // namespace palisor::testing

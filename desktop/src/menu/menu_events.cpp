/*
 * Translates the id of a clicked menu entry into its effect: a table covers the events without
 * data, and the remaining ids are tested one by one, the student prefix last. Events leave through
 * emit_logged, which logs a failure and returns nothing, so a click has no error to report. The
 * only state used is ai_enabled, which set_menu_state writes under the same lock.
 */
#include "menu/menu_events.hpp"

#include "app_exit/exit_requests.hpp"
#include "core/logging.hpp"
#include "menu/app_menu.hpp"

#include <array>
#include <utility>

namespace palisor::menu {

namespace {

// The clicks that send an event with a null payload.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kNullEvents = {{
    {ids::kPreferences, "menu://preferences"},
    {ids::kNewSession, "menu://new-session"},
    {ids::kOpenLastSession, "menu://open-last-session"},
    {ids::kExportSession, "menu://export-session"},
    {ids::kCheckUpdates, "menu://check-updates"},
    {ids::kDocs, "menu://open-docs"},
    {ids::kWebsite, "menu://open-website"},
    {ids::kSupport, "menu://open-support"},
    {ids::kFeedback, "menu://open-feedback"},
    {ids::kWhatsNew, "menu://whats-new"},
    {ids::kAbout, "menu://about"},
}};

constexpr std::string_view kZoomEvent = "menu://zoom";
constexpr std::string_view kToggleLocalAiEvent = "menu://toggle-local-ai";
constexpr std::string_view kOpenStudentEvent = "menu://open-student";

void emit_logged(const AppHandle& app, std::string_view event, const OrderedJson& payload) {
  if (auto sent = app.emit(std::string(event), payload); !sent) {
    logging::error(kLogTarget, "menu: failed to emit {}: {}", event, sent.error());
  }
}

}  // namespace

void emit_menu_event(const AppHandle& app, std::string_view event) { emit_logged(app, event, OrderedJson(nullptr)); }

void emit_zoom(const AppHandle& app, std::string_view direction) {
  emit_logged(app, kZoomEvent, OrderedJson(std::string(direction)));
}

void reset_local_ai_check(const AppHandle& app) {
  auto handles = app.try_state<MenuHandles>();
  if (!handles) return;
  bool enabled;
  {
    // The value is copied and the lock released before the facility is called, so the lock is not
    // held during that call.
    std::lock_guard lock(handles->ai_enabled_mutex);
    enabled = handles->ai_enabled;
  }
  if (auto set = handles->facility.set_checked(handles->local_ai, enabled); !set) {
    logging::error(kLogTarget, "menu: failed to reset Local AI check: {}", set.error());
  }
}

void handle_menu_event(const AppHandle& app, const std::string& id) {
  for (const auto& [item, event] : kNullEvents) {
    if (id == item) return emit_menu_event(app, event);
  }
  if (id == ids::kZoomIn) return emit_zoom(app, "in");
  if (id == ids::kZoomOut) return emit_zoom(app, "out");
  if (id == ids::kZoomReset) return emit_zoom(app, "reset");
  if (id == ids::kLocalAi) {
    // Only the mark is restored here; ai_enabled itself changes when the page answers with a new
    // set_menu_state.
    reset_local_ai_check(app);
    return emit_menu_event(app, kToggleLocalAiEvent);
  }
  if (id == ids::kQuit) return app_exit::forward_exit_request(app);
  // The size test leaves out a bare "file.recent." with no student id behind it. "file.recent.17"
  // sends "17".
  if (id.size() > ids::kRecentPrefix.size() && id.starts_with(ids::kRecentPrefix)) {
    // The student id as a string, whatever it looks like.
    return emit_logged(app, kOpenStudentEvent, OrderedJson(id.substr(ids::kRecentPrefix.size())));
  }
}

}  // namespace palisor::menu

/*
 * Allows microphone requests from a given list of origins and leaves other requests unanswered, so
 * the web view's default applies to them. Installation works inside the callback given to
 * with_webview: media streams first, then the request handler, then one stored Allow per origin.
 * Failing to enable streams or to find a permission store ends the sequence; a failed handler
 * registration does not. The store completions share one bookkeeping object, which lets the last
 * of them report the overall outcome.
 */
#include "webview_permissions/webview_permissions.hpp"

#include "core/logging.hpp"

#include <algorithm>
#include <memory>

namespace palisor {
namespace {

constexpr std::string_view kTarget = "palisor_lib::webview_permissions";

}  // namespace

std::vector<shell::WebOrigin> app_origins() { return {*shell::web_origin(shell::kOwnPagesOrigin)}; }

std::expected<void, std::string> handle_permission_request(shell::PermissionRequest& request,
                                                           const std::vector<shell::WebOrigin>& origins) {
  auto kind = request.kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != shell::PermissionKind::Microphone) return {};
  auto uri = request.uri();
  if (!uri) return std::unexpected(uri.error());
  const auto origin = shell::web_origin(*uri);
  // A URI that yields no origin counts as foreign: the request stays unanswered and no error is
  // returned.
  if (!origin) return {};
  const bool own = std::any_of(origins.begin(), origins.end(), [&](const shell::WebOrigin& o) { return o.same_as(*origin); });
  if (!own) return {};
  return request.allow();
}

void record_microphone_allow_result(MicrophoneAllowBookkeeping& bookkeeping, const std::string& origin,
                                    const std::expected<void, std::string>& result) {
  if (!result) {
    bookkeeping.failed = true;
    logging::warn(kTarget, "webview permissions: could not store microphone Allow for {}: {}", origin, result.error());
  }
  if (bookkeeping.outstanding > 0) --bookkeeping.outstanding;
  // With two origins, a failed first store takes outstanding from 2 to 1 and sets failed; a
  // successful second one reaches 0 but writes no Info record.
  if (bookkeeping.outstanding == 0 && !bookkeeping.failed) {
    logging::info(kTarget, "webview permissions: stored microphone Allow for {}", bookkeeping.origins_text);
  }
}

void install_webview_permissions(shell::ShellPort& shell, const std::string& window,
                                 std::vector<shell::WebOrigin> origins) {
  shell.with_webview(window, [origins = std::move(origins)](std::expected<shell::WebViewControl*, std::string> view) {
    if (!view) return logging::warn(kTarget, "webview permissions: could not reach the webview: {}", view.error());
    shell::WebViewControl& control = **view;
    if (auto media = control.enable_media_streams(); !media) {
      return logging::warn(kTarget, "webview permissions: could not install: {}", media.error());
    }
    auto registered = control.add_permission_handler(
        [origins](shell::PermissionRequest& request) { return handle_permission_request(request, origins); });
    if (!registered) logging::warn(kTarget, "webview permissions: could not register the handler: {}", registered.error());
    if (auto store = control.permission_store_available(); !store) {
      return logging::warn(kTarget, "webview permissions: no profile permission API, stored microphone decision left as is: {}",
                           store.error());
    }
    auto bookkeeping = std::make_shared<MicrophoneAllowBookkeeping>();
    // Set to the full count before any store starts: counting up in the loop would let a
    // completion that runs at once reach 0 and log success too early.
    bookkeeping->outstanding = origins.size();
    for (const shell::WebOrigin& origin : origins) {
      if (!bookkeeping->origins_text.empty()) bookkeeping->origins_text += ", ";
      bookkeeping->origins_text += origin.serialized();
    }
    for (const shell::WebOrigin& origin : origins) {
      const std::string text = origin.serialized();
      auto done = std::make_shared<bool>(false);
      // Each completion acts on its first call only.
      auto complete = [bookkeeping, text, done](const std::expected<void, std::string>& result) {
        if (*done) return;
        *done = true;
        record_microphone_allow_result(*bookkeeping, text, result);
      };
      // A store that fails to start reports through the same completion, so outstanding still
      // falls; the shared flag keeps a second call from counting twice.
      if (auto started = control.store_microphone_allow(text, complete); !started) complete(started);
    }
  });
}

}  // namespace palisor

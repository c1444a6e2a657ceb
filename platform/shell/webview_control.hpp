// A window's web view as the shell hands it to the program: the few settings the program changes
// and the permission requests it answers. Only on the main thread, inside ShellPort::with_webview;
// the object is the shell's and must not be kept.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace palisor::shell {

// What a page asked for. A user-media request for audio alone is Microphone; one with video is
// Camera; each other kind of request its own value or Other.
enum class PermissionKind { Microphone, Camera, Geolocation, Notifications, Clipboard, Other };

// One permission request while its handler runs; answering nothing leaves it to the web view's
// default.
class PermissionRequest {
 public:
  virtual ~PermissionRequest() = default;
  virtual std::expected<PermissionKind, std::string> kind() const = 0;
  // The address of the page that asked.
  virtual std::expected<std::string, std::string> uri() const = 0;
  virtual std::expected<void, std::string> allow() = 0;
};

// Answers success or the failure text; a failure too leaves the request to the default.
using PermissionHandler = std::function<std::expected<void, std::string>(PermissionRequest&)>;

class WebViewControl {
 public:
  virtual ~WebViewControl() = default;
  // The browser's own keyboard shortcuts off.
  virtual std::expected<void, std::string> disable_browser_accelerator_keys() = 0;
  // Files dragged in from outside the program are no longer taken by the page.
  virtual std::expected<void, std::string> disallow_external_drops() = 0;
  // getUserMedia and the media stream interfaces on.
  virtual std::expected<void, std::string> enable_media_streams() = 0;
  // Registers the handler for the life of the web view.
  virtual std::expected<void, std::string> add_permission_handler(PermissionHandler handler) = 0;
  // Whether the web view keeps permission decisions per origin; the reason when it keeps none.
  virtual std::expected<void, std::string> permission_store_available() = 0;
  // Stores an Allow of the microphone for `origin` in that store; `done` gets the failure text or
  // nothing, on the main thread. A call that fails at once answers its failure and never calls
  // `done`.
  virtual std::expected<void, std::string> store_microphone_allow(
      const std::string& origin, std::function<void(std::expected<void, std::string>)> done) = 0;
};

// What ShellPort::with_webview hands its function: the window's web view, or the shell's error
// when the request cannot reach it.
using WebViewTask = std::function<void(std::expected<WebViewControl*, std::string>)>;

}  // namespace palisor::shell

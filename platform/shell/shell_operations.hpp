// The shell's own operations as a page reaches them: page requests (palisor://localhost/<key> from
// the embedded assets, asset://localhost/<percent-encoded path> inside the asset-protocol scope,
// with one byte range per request, its bytes read from the file as they are sent) and
// the operations of the permission manifest, each decided first. Both shells carry the dialogs, the
// URL opener, the file-system operations, window creation and printing through run(): what a user
// does in a dialog comes in as its answer, what reaches the desktop (a URL opened, a page printed)
// goes out through the shell's effects. Another granted operation is answered "the shell does not
// offer {op}". Files opened by fs.open stay open until resources.close, at most 256 at a time.
#pragma once

#include "platform/fs/fs_ops.hpp"
#include "platform/shell/base64_codec.hpp"
#include "platform/shell/page_server.hpp"
#include "platform/shell/permissions/manifest.hpp"
#include "platform/shell/permissions/path_scope.hpp"
#include "platform/shell/permissions/url_pattern.hpp"
#include "platform/shell/shell_port.hpp"

#include <expected>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace palisor::shell {

// What the program hands the shell for its own operations; a missing piece refuses what needs it.
struct ShellServices {
  Base64Codec base64 = {};
  std::shared_ptr<const PermissionManifest> manifest = nullptr;
  std::shared_ptr<const PageServer> pages = nullptr;
  std::shared_ptr<FsScope> fs_scope = nullptr;  // the file-system area scope with the dialogs' admissions
  std::shared_ptr<const PathScope> asset_scope = nullptr;
  std::shared_ptr<const UrlPattern> url_open = nullptr;
  fs::FsOps* files = nullptr;  // null: the real file operations
};

// What an operation may do to the shell around it; each answers the shell's error text.
struct ShellEffects {
  // shell.open: hands the address (it matched the URL-open pattern) to the system's handler.
  std::function<std::expected<void, std::string>(const std::string& url)> open_url;
  std::function<std::expected<void, std::string>(const WindowSpec&)> create_window;
  // webview.print: the page of the window was printed (or its print dialog was dismissed).
  std::function<std::expected<void, std::string>(const std::string& window)> print;
};

// The answer to a granted operation that this build's shells do not carry.
std::string not_offered_text(std::string_view op);

// The most bytes of a file answered to an open-ended range ("bytes=first-"); the reader asks
// again from where the answer ended.
inline constexpr std::uint64_t kOpenRangeAnswerBytes = 4u << 20;

class ShellOperations {
 public:
  explicit ShellOperations(ShellServices services);

  const ShellServices& services() const { return services_; }

  // The answer for a page's request of `url` with the request's `headers` (names compared without
  // regard to case); an address of neither scheme on localhost is an error. A file of the asset
  // scope is answered from its open descriptor (no link followed): 200 with the whole file, or for
  // a "Range" header 206 with exactly the asked bytes and their Content-Range (an open-ended range
  // at most kOpenRangeAnswerBytes of them), 416 for a range past its end; the bytes are read as
  // the shell sends them (`PageResponse::file`).
  std::expected<PageResponse, std::string> request(std::string_view url,
                                                   const std::map<std::string, std::string>& headers = {}) const;

  // The manifest's decision alone: the refusal that run() would answer for this window, or
  // success. A shell asks it before it shows a dialog, so a refused page sees none.
  std::expected<void, std::string> admit(std::string_view op, const std::string& window) const;

  // Runs one operation for a page of `window`: its result, or the refusal or failure text.
  // `answer` is what the user chose in a dialog (null: cancelled; missing: the dialog's default).
  std::expected<OrderedJson, std::string> run(std::string_view op, const std::string& window, const Json& args,
                                              const Json* answer, const ShellEffects& effects) const;

 private:
  // Files opened by fs.open, by resource id, with the window that opened them.
  struct Handles;

  ShellServices services_;
  std::shared_ptr<Handles> handles_;
};

// The percent-decoded text, or nothing for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace palisor::shell

/*
 * Reduces an address to scheme, host and port in one canonical form, so that same_as() can compare
 * plain fields. Letters are lowered and a scheme's default port becomes -1 here, at parsing.
 */
#include "platform/shell/web_origin.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>

namespace palisor::shell {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The -1 for other schemes equals GLib's answer for an absent port, so their explicit ports are
// all kept.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

}  // namespace

bool WebOrigin::same_as(const WebOrigin& other) const {
  if (opaque || other.opaque) return false;
  return scheme == other.scheme && host == other.host && port == other.port;
}

std::string WebOrigin::serialized() const {
  if (opaque) return "null";
  std::string text = scheme + "://" + host;
  if (port >= 0) text += ":" + std::to_string(port);
  return text;
}

std::optional<WebOrigin> web_origin(std::string_view url) {
  const std::string text(url);
  // c_str() ends at the first NUL, so GLib would judge only the part before it.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return std::nullopt;
  WebOrigin origin;
  origin.scheme = lower(g_uri_get_scheme(uri));
  const char* host = g_uri_get_host(uri);
  if (host == nullptr || *host == '\0') {
    origin.opaque = true;
  } else {
    origin.host = lower(host);
    const int port = g_uri_get_port(uri);
    origin.port = port == default_port(origin.scheme) ? -1 : port;
  }
  g_uri_unref(uri);
  return origin;
}

}  // namespace palisor::shell

// The origin of a web address (scheme, host, port), read with GLib's URI parser. An address with
// no host (data:, about:, a file path) has an opaque origin, which equals no other origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace palisor::shell {

struct WebOrigin {
  std::string scheme;  // lower case
  std::string host;    // lower case; empty for an opaque origin
  int port = -1;       // -1: the scheme's default port
  bool opaque = false;

  // Scheme, host and port equal; an opaque origin equals nothing, itself included.
  bool same_as(const WebOrigin& other) const;
  // "scheme://host[:port]", or "null" for an opaque origin.
  std::string serialized() const;
};

// The origin of `url`, or nothing when it does not parse as an absolute address.
std::optional<WebOrigin> web_origin(std::string_view url);

// The origin of the program's own pages: "palisor://localhost".
inline constexpr std::string_view kOwnPagesOrigin = "palisor://localhost";

}  // namespace palisor::shell

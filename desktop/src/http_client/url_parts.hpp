// The parts of a URL that proxy rules and redirects look at, read by libcurl's URL parser in the
// HTTP client module (curl_module.hpp; without it a parse fails with why the module cannot be
// used). Plain functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::http_client {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // as written in the URL (lower case for the usual schemes)
  std::optional<std::uint32_t> port;          // the port written in the URL
  std::optional<std::uint32_t> default_port;  // the scheme's default port, when it has one
  std::string text;                           // the whole URL, normalised
};

// Parses an absolute URL of any scheme; the parser's message on failure.
std::expected<UrlParts, std::string> parse_url(std::string_view url);
// Resolves a Location value against the URL it came from.
std::expected<UrlParts, std::string> resolve_reference(std::string_view base, std::string_view reference);

// "scheme://host" with ":port" only when the port is not the scheme's default; "null" for a URL
// that has no host.
std::string origin_key(std::string_view url);

}  // namespace palisor::http_client

/*
 * Parses URLs through the HTTP client module, fetched on each call so that its absence comes back
 * as an error text, and derives from them the origin keys under which proxy decisions are cached.
 */
#include "http_client/url_parts.hpp"

#include "http_client/curl_module.hpp"

namespace palisor::http_client {

std::expected<UrlParts, std::string> parse_url(std::string_view text) {
  auto module = curl_module();
  if (!module) return std::unexpected(std::move(module.error()));
  return (*module)->parse_url(text);
}

std::expected<UrlParts, std::string> resolve_reference(std::string_view base, std::string_view reference) {
  auto module = curl_module();
  if (!module) return std::unexpected(std::move(module.error()));
  return (*module)->resolve_reference(base, reference);
}

std::string origin_key(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts || parts->host.empty()) return "null";
  std::string key = parts->scheme + "://" + parts->host;
  if (parts->port && parts->port != parts->default_port) key += ":" + std::to_string(*parts->port);
  return key;
}

}  // namespace palisor::http_client

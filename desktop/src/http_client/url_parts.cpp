#include "http_client/url_parts.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>

namespace palisor::http_client {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

std::optional<std::uint32_t> number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::expected<UrlParts, std::string> parts_of(CURLU* url) {
  UrlParts parts;
  parts.scheme = part(url, CURLUPART_SCHEME).value_or("");
  parts.host = part(url, CURLUPART_HOST).value_or("");
  parts.port = number(part(url, CURLUPART_PORT));
  if (!parts.port) {
    parts.default_port = number(part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT));
  } else {
    // The scheme's default port, also when the URL names one.
    UrlHandle probe(curl_url());
    const std::string bare = parts.scheme + "://x";
    if (probe && curl_url_set(probe.get(), CURLUPART_URL, bare.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK)
      parts.default_port = number(part(probe.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT));
  }
  parts.text = part(url, CURLUPART_URL).value_or("");
  return parts;
}

}  // namespace

std::expected<UrlParts, std::string> parse_url(std::string_view text) {
  UrlHandle url(curl_url());
  if (!url) return std::unexpected("out of memory");
  const std::string owned(text);
  const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return std::unexpected(curl_url_strerror(code));
  return parts_of(url.get());
}

std::expected<UrlParts, std::string> resolve_reference(std::string_view base, std::string_view reference) {
  UrlHandle url(curl_url());
  if (!url) return std::unexpected("out of memory");
  const std::string owned_base(base);
  const std::string owned_reference(reference);
  CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, owned_base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code == CURLUE_OK)
    code = curl_url_set(url.get(), CURLUPART_URL, owned_reference.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return std::unexpected(curl_url_strerror(code));
  return parts_of(url.get());
}

std::string origin_key(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts || parts->host.empty()) return "null";
  std::string key = parts->scheme + "://" + parts->host;
  if (parts->port && parts->port != parts->default_port) key += ":" + std::to_string(*parts->port);
  return key;
}

}  // namespace palisor::http_client

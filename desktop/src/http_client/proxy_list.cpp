/*
 * Picks the proxy for a URL out of the text of a proxy list and a bypass list. Both lists are cut
 * into tokens by the same splitter; bypass tokens are matched against the URL's host and port
 * first, and only without a match are the proxy tokens walked from left to right. The chosen token
 * is completed to a URL and parsed, and its normalised text is the decision. The functions keep no
 * state between calls.
 */
#include "http_client/proxy_list.hpp"

#include "http_client/url_parts.hpp"

#include <vector>

namespace palisor::http_client {
namespace {

// Changes only A to Z, so the bytes of UTF-8 sequences pass through unchanged and the locale plays
// no part.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Unicode White_Space in UTF-8: the ASCII ones, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000. Answers the separator's length at `at`, 0 for none.
std::size_t separator_at(std::string_view text, std::size_t at) {
  // Reads past the end as 0, which matches no separator byte, so a sequence cut off by the end of
  // the text is handled without a bounds check at each test.
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned c = byte(at);
  if (c == ';' || c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && (byte(at + 1) == 0x85 || byte(at + 1) == 0xa0)) return 2;
  if (c == 0xe1 && byte(at + 1) == 0x9a && byte(at + 2) == 0x80) return 3;
  if (c == 0xe2 && byte(at + 1) == 0x80) {
    const unsigned d = byte(at + 2);
    if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;
  }
  if (c == 0xe2 && byte(at + 1) == 0x81 && byte(at + 2) == 0x9f) return 3;
  if (c == 0xe3 && byte(at + 1) == 0x80 && byte(at + 2) == 0x80) return 3;
  return 0;
}

// The tokens are views into the text and valid only while its bytes live. Runs of separators give
// no empty tokens: "a; b" yields a and b.
std::vector<std::string_view> tokens_of(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if (const std::size_t length = separator_at(text, at)) {
      if (at > start) tokens.push_back(text.substr(start, at - start));
      at += length;
      start = at;
    } else {
      ++at;
    }
  }
  if (at > start) tokens.push_back(text.substr(start, at - start));
  return tokens;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool bypassed(const UrlParts& url, std::string_view bypass_list) {
  const std::string host = lower(url.host);
  const std::string port = std::to_string(url.port.value_or(url.default_port.value_or(0)));
  for (std::string_view raw : tokens_of(bypass_list)) {
    if (equals_ignoring_case(raw, "<local>")) {
      if (host.find('.') == std::string::npos) return true;
      continue;
    }
    const std::string token = lower(raw);
    const auto colon = token.rfind(':');
    // Digits after the last colon tie the entry to that port: *.corp:8443 splits into *.corp and
    // 8443. An entry such as [::1] has no all-digit tail and is matched whole, for every port.
    if (colon != std::string::npos && all_digits(std::string_view(token).substr(colon + 1))) {
      if (token.substr(colon + 1) == port && bypass_pattern_matches(std::string_view(token).substr(0, colon), host))
        return true;
    } else if (bypass_pattern_matches(token, host)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool bypass_pattern_matches(std::string_view pattern, std::string_view host) {
  std::size_t p = 0;
  std::size_t h = 0;
  std::size_t star = std::string_view::npos;  // the most recent "*" and where its run ends
  std::size_t star_host = 0;
  while (h < host.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_host = h;
    } else if (p < pattern.size() && pattern[p] == host[h]) {
      ++p;
      ++h;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      h = ++star_host;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::expected<ProxyDecision, std::string> parse_proxy_list(std::string_view url_text, std::string_view proxy_list,
                                                          std::optional<std::string_view> bypass_list) {
  UrlParts url;
  // A URL that can't be parsed leaves the parts empty, so http=a:80 can't match its scheme, while
  // a plain p:8080 can still be chosen.
  if (auto parsed = parse_url(url_text)) url = std::move(*parsed);
  if (bypass_list && bypassed(url, *bypass_list)) return ProxyDecision{};

  const auto tokens = tokens_of(proxy_list);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view token = tokens[i];
    std::string proxy_text;
    if (equals_ignoring_case(token, "DIRECT")) return ProxyDecision{};
    const bool http = equals_ignoring_case(token, "PROXY") || equals_ignoring_case(token, "HTTP");
    const bool https = equals_ignoring_case(token, "HTTPS");
    const bool socks = equals_ignoring_case(token, "SOCKS") || equals_ignoring_case(token, "SOCKS4") ||
                       equals_ignoring_case(token, "SOCKS5");
    if (http || https || socks) {
      if (i + 1 >= tokens.size()) return ProxyDecision{};
      const std::string_view host = tokens[++i];
      // A SOCKS entry is skipped together with its host, so "SOCKS s:1080; PROXY p:8080" yields
      // the second entry's proxy.
      if (socks) continue;
      proxy_text = std::string(https ? "https" : "http") + "://" + std::string(host);
    } else {
      const auto equals = token.find('=');
      std::string_view text = token;
      if (equals != std::string_view::npos) {
        text = token.substr(equals + 1);
        if (text.empty() || !equals_ignoring_case(token.substr(0, equals), url.scheme)) continue;
      }
      proxy_text = text.find("://") != std::string_view::npos ? std::string(text) : "http://" + std::string(text);
    }
    auto parsed = parse_url(proxy_text);
    if (!parsed) return std::unexpected("unusable proxy entry: " + parsed.error());
    // The first usable entry settles it: in "PROXY p:8080; DIRECT" the DIRECT is never reached as
    // a fallback.
    return ProxyDecision{parsed->text};
  }
  return ProxyDecision{};
}

}  // namespace palisor::http_client

// Proxy and bypass lists as the system's proxy settings write them: "PROXY p:8080; DIRECT",
// "http=a:80;https=b:443", "<local>;*.corp:8443". Plain functions, safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::http_client {

// A proxy URL, or none for a direct connection.
using ProxyDecision = std::optional<std::string>;

// The proxy for the request URL: the bypass list first (a match goes direct), then the first
// usable proxy token; none matching goes direct. "unusable proxy entry: {}" when the chosen
// token is not a URL.
std::expected<ProxyDecision, std::string> parse_proxy_list(std::string_view url, std::string_view proxy_list,
                                                          std::optional<std::string_view> bypass_list);

// "*" matches any run of bytes, every other byte itself; the whole host must be consumed.
bool bypass_pattern_matches(std::string_view pattern, std::string_view host);

}  // namespace palisor::http_client

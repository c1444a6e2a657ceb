// Where updates come from: the endpoint of the updater settings, the origin rule that keeps every
// request of an update (the check, its redirects, the package) on the endpoint's scheme, host
// and port, and the client set-up the check and the download share. Pure functions, any thread.
#pragma once

#include "core/config.hpp"
#include "http_client/http_client.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::updater {

// Redirects followed at most (the chain then holds 10 addresses).
inline constexpr std::size_t kMaxUpdateRedirects = 9;
inline constexpr std::chrono::seconds kUpdateReadTimeout{60};

// The first entry of "endpoints" in the "updater" settings, when it is a text that parses as a URL.
std::optional<std::string> read_update_endpoint(const config::AppContext& context);

// The minisign key setting ("pubkey" of the "updater" settings); empty when there is none.
std::string read_update_pubkey(const config::AppContext& context);

// Same scheme, same host (two URLs without a host count as the same) and the same port, a port
// not written counting as the scheme's default. A URL that does not parse is on no origin.
bool same_origin(std::string_view a, std::string_view b);

// The host of a URL for a message, or "<no host>".
std::string host_for_message(std::string_view url);

// The redirect rule of update requests: a target on the endpoint's origin is followed while the
// chain holds at most 9 addresses ("too many update redirects" after that); any other target is
// refused with a Warn record naming its host.
std::optional<std::string> update_redirect_rule(std::string_view endpoint, const http_client::UrlParts& target,
                                                std::size_t requested);

// Installs the redirect rule for the endpoint and the read time-out on the client options.
void restrict_update_redirects(http_client::ClientOptions& options, const std::string& endpoint,
                               std::chrono::seconds read_timeout = kUpdateReadTimeout);

}  // namespace palisor::updater

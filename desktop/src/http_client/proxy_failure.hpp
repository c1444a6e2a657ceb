// Whether a failed request was stopped by a proxy (Blocked) or a proxy asked for a sign-in
// (AuthRequired), and the user texts shown in place of the raw error. The security page's host is
// the build setting PALISOR_SECURITY_PAGE_HOST. Safe from any thread.
#pragma once

#include "http_client/http_client.hpp"
#include "http_client/proxy_discovery.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace palisor::http_client {

enum class ProxyFailure { Blocked, AuthRequired };

// "Blocked" or "AuthRequired".
std::string_view proxy_failure_name(ProxyFailure failure);

// AuthRequired when any text of the chain holds "proxy authorization required"; else Blocked when
// both flags are set; else none. A result is logged with the whole chain.
std::optional<ProxyFailure> classify_proxy_failure(const HttpError& error, bool connect_error, bool proxy_used);

// Classifies a request's error against the cache: a proxy was used when the origin's entry names
// one; a connect error removes the origin's entry, so the next request runs discovery again.
std::optional<ProxyFailure> proxy_failure_of(const HttpError& error, ProxyCache& cache = program_proxy_cache());

// The user text of a failure.
std::string proxy_error_text(ProxyFailure failure);

}  // namespace palisor::http_client

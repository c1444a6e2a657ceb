/*
 * Sorts a failed request's error into a proxy failure, if it is one, and supplies the text to show
 * for it. proxy_failure_of adds what the cache knows about the origin and leaves the verdict and
 * its logging to classify_proxy_failure.
 */
#include "http_client/proxy_failure.hpp"

#include "build_settings.hpp"
#include "core/logging.hpp"
#include "http_client/url_parts.hpp"

#include <fmt/format.h>

namespace palisor::http_client {

std::string_view proxy_failure_name(ProxyFailure failure) {
  return failure == ProxyFailure::Blocked ? "Blocked" : "AuthRequired";
}

std::optional<ProxyFailure> classify_proxy_failure(const HttpError& error, bool connect_error, bool proxy_used) {
  std::optional<ProxyFailure> result;
  for (const auto& text : error.chain) {
    if (text.find("proxy authorization required") != std::string::npos) result = ProxyFailure::AuthRequired;
  }
  // The sign-in text wins over the flags, so a connect error whose chain holds it stays
  // AuthRequired.
  if (!result && connect_error && proxy_used) result = ProxyFailure::Blocked;
  if (result) {
    logging::warn("palisor_lib::http_client", "[http_client] proxy failure ({}): {}", proxy_failure_name(*result),
              error.text());
  }
  return result;
}

std::optional<ProxyFailure> proxy_failure_of(const HttpError& error, ProxyCache& cache) {
  bool proxy_used = false;
  // Must come before the removal below, which would make a proxied connect error look like a
  // direct one and lose the Blocked result.
  if (error.url) proxy_used = cache.holds_proxy(origin_key(*error.url));
  if (error.connect_error && error.url) cache.remove(origin_key(*error.url));
  return classify_proxy_failure(error, error.connect_error, proxy_used);
}

std::string proxy_error_text(ProxyFailure failure) {
  const std::string page = std::string(build::kSecurityPageHost) + "/security";
  if (failure == ProxyFailure::Blocked)
    return fmt::format("Your network's proxy blocked Palisor. Ask your IT team to allow the hosts listed at {}.", page);
  return fmt::format(
      "Your network's proxy asks for a sign-in, which Palisor can't do yet. Ask your IT team to let Palisor's hosts "
      "through without one. They're listed at {}.",
      page);
}

}  // namespace palisor::http_client

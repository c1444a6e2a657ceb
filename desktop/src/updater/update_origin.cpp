/*
 * Reads the update endpoint and key from the "updater" settings and keeps redirects on that
 * endpoint's origin. The two readers share one lookup and answer a missing or wrongly typed
 * setting with an empty result, not an error. restrict_update_redirects installs a rule on the
 * client options that calls update_redirect_rule for a redirect target, and that in turn relies on
 * same_origin.
 */
#include "updater/update_origin.hpp"

#include "core/logging.hpp"
#include "http_client/url_parts.hpp"

#include <fmt/format.h>

namespace palisor::updater {
namespace {

constexpr std::string_view kOriginCheckTarget = "palisor_lib::updater_check";

// Host names compare without regard to ASCII case.
std::string lower_host(std::string host) {
  // Works on bytes and ignores the locale; bytes outside A to Z stay as they are.
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return host;
}

// Folds "no settings" and "settings that are not an object" into null, so callers need one test.
// The caller does not own the result.
const OrderedJson* updater_settings_object(const config::AppContext& context) {
  const OrderedJson* settings = context.plugin("updater");
  return settings != nullptr && settings->is_object() ? settings : nullptr;
}

}  // namespace

std::optional<std::string> read_update_endpoint(const config::AppContext& context) {
  const OrderedJson* settings = updater_settings_object(context);
  if (settings == nullptr) return std::nullopt;
  const auto endpoints = settings->find("endpoints");
  // The emptiness test must come before the index. Only the first entry counts: if it is unusable,
  // a later one is not tried.
  if (endpoints == settings->end() || !endpoints->is_array() || endpoints->empty() || !(*endpoints)[0].is_string())
    return std::nullopt;
  const std::string text = (*endpoints)[0].get<std::string>();
  auto parts = http_client::parse_url(text);
  if (!parts) return std::nullopt;
  return parts->text;
}

std::string read_update_pubkey(const config::AppContext& context) {
  const OrderedJson* settings = updater_settings_object(context);
  if (settings == nullptr) return {};
  const auto key = settings->find("pubkey");
  if (key == settings->end() || !key->is_string()) return {};
  return key->get<std::string>();
}

bool same_origin(std::string_view a, std::string_view b) {
  const auto left = http_client::parse_url(a);
  const auto right = http_client::parse_url(b);
  if (!left || !right) return false;
  const auto port = [](const http_client::UrlParts& parts) { return parts.port ? parts.port : parts.default_port; };
  return left->scheme == right->scheme && lower_host(left->host) == lower_host(right->host) &&
         port(*left) == port(*right);
}

std::string host_for_message(std::string_view url) {
  const auto parts = http_client::parse_url(url);
  if (!parts || parts->host.empty()) return "<no host>";
  return parts->host;
}

std::optional<std::string> update_redirect_rule(std::string_view endpoint, const http_client::UrlParts& target,
                                                std::size_t requested) {
  // The origin is tested before the count, so a foreign target gets the refusal and its log record
  // even on a chain that is already too long. An empty result means the redirect is followed.
  if (same_origin(target.text, endpoint)) {
    // With 9 addresses requested the redirect is followed; with 10 it is refused.
    if (requested > kMaxUpdateRedirects) return std::string("too many update redirects");
    return std::nullopt;
  }
  const std::string text = fmt::format("refusing update redirect to '{}' — not the updater endpoint's origin",
                                       target.host.empty() ? std::string("<no host>") : target.host);
  logging::warn(kOriginCheckTarget, "[updater_check] {}", text);
  return text;
}

void restrict_update_redirects(http_client::ClientOptions& options, const std::string& endpoint,
                               std::chrono::seconds read_timeout) {
  // The endpoint is captured by value because the rule stays in the options after this call
  // returns.
  options.redirect_rule = [endpoint](const http_client::UrlParts& target, const std::vector<std::string>& requested) {
    return update_redirect_rule(endpoint, target, requested.size());
  };
  options.read_timeout = read_timeout;
  // The rule decides; the client's own limit stays above it.
  options.max_redirects = kMaxUpdateRedirects + 1;
}

}  // namespace palisor::updater

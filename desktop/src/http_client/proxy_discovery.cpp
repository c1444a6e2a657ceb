/*
 * Turns the system's proxy settings into one decision per request URL and remembers it per origin.
 * system_proxy_for_url goes to the process-wide cache, which answers from a fresh entry or runs
 * resolve_system_proxy, which has parse_proxy_list read the lists it gets. The calls share the
 * entries map, and each access to it here takes the mutex.
 */
#include "http_client/proxy_discovery.hpp"

#include "core/logging.hpp"
#include "http_client/url_parts.hpp"

#include <fmt/format.h>

#include <chrono>

namespace palisor::http_client {
namespace {

constexpr std::string_view kTarget = "palisor_lib::http_client";

}  // namespace

std::expected<ProxyDecision, std::string> resolve_system_proxy(proxy::ProxyResolver& resolver, std::string_view url) {
  auto settings = resolver.settings();
  if (!settings) {
    if (settings.error() == proxy::kErrorFileNotFound) return ProxyDecision{};
    return std::unexpected(fmt::format("WinHttpGetIEProxyConfigForCurrentUser failed: error {}", settings.error()));
  }
  struct Planned {
    proxy::Attempt attempt;
    std::string script;
  };
  std::vector<Planned> attempts;
  if (settings->auto_detect) attempts.push_back({proxy::Attempt::AutoDetect, ""});
  if (settings->script_url) attempts.push_back({proxy::Attempt::Script, *settings->script_url});
  for (const auto& planned : attempts) {
    auto answer = resolver.proxy_for_url(url, planned.attempt, planned.script);
    std::string error;
    // Only a failed auto-detection clears this and lets the next attempt run; the other failures,
    // an unusable PAC answer included, go straight to the static list.
    bool stopping = true;
    if (answer) {
      // An answer that names no proxy is final: the request goes direct without a look at the next
      // attempt or the static list.
      if (!answer->named_proxy || !answer->proxy_list) return ProxyDecision{};
      auto parsed = parse_proxy_list(url, *answer->proxy_list,
                                     answer->bypass_list ? std::optional<std::string_view>(*answer->bypass_list)
                                                         : std::nullopt);
      if (parsed) return parsed;
      error = parsed.error();
    } else if (answer.error() == proxy::kErrorAutoDetectionFailed) {
      error = fmt::format("WinHttpGetProxyForUrl failed: error {}", answer.error());
      stopping = false;
    } else if (answer.error() == proxy::kErrorLoginFailure && planned.attempt == proxy::Attempt::AutoDetect) {
      error = fmt::format(
          "the auto-detected PAC server asked for a Windows sign-in, which Palisor sends only to a setup script set "
          "in Internet settings (error {})",
          answer.error());
    } else {
      error = fmt::format("WinHttpGetProxyForUrl failed: error {}", answer.error());
    }
    if (!stopping) {
      logging::debug(kTarget, "[http_client] proxy auto-detect found nothing: {}", error);
      continue;
    }
    logging::warn(kTarget, "[http_client] PAC lookup for {} failed, trying the static proxy: {}", origin_key(url), error);
    break;
  }
  if (!settings->static_list) return ProxyDecision{};
  return parse_proxy_list(url, *settings->static_list,
                          settings->bypass_list ? std::optional<std::string_view>(*settings->bypass_list)
                                                : std::nullopt);
}

ProxyDecision ProxyCache::proxy_for_url(std::string_view url) {
  const std::string key = origin_key(url);
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found != entries_.end()) {
      // The cast drops fractions, so 299.9 s counts as 299 and is still fresh, while 300.0 s runs
      // discovery again.
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_.now_steady() - found->second.resolved_at);
      if (age.count() <= 299) return found->second.proxy;
    }
  }
  // Stays direct when discovery fails. That fallback is cached like a real answer, so the origin
  // isn't looked up again until the entry ages out or is removed.
  ProxyDecision decision;
  if (auto resolved = resolve_system_proxy(resolver_, url)) {
    decision = std::move(*resolved);
  } else {
    logging::warn(kTarget, "[http_client] proxy lookup for {} failed, connecting directly: {}", key, resolved.error());
  }
  std::lock_guard lock(mutex_);
  // Two threads that miss together both run discovery, and the later one to store replaces the
  // other's entry. The age counts from here, so a slow lookup doesn't shorten it.
  entries_.insert_or_assign(key, Entry{clock_.now_steady(), decision});
  return decision;
}

bool ProxyCache::holds_proxy(const std::string& origin) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(origin);
  return found != entries_.end() && found->second.proxy.has_value();
}

void ProxyCache::remove(const std::string& origin) {
  std::lock_guard lock(mutex_);
  entries_.erase(origin);
}

bool ProxyCache::contains(const std::string& origin) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(origin);
}

ProxyCache& program_proxy_cache() {
  // The cache keeps a reference to the resolver, so the resolver is built first and, with statics
  // destroyed in reverse order, outlives it.
  static proxy::EnvironmentProxyResolver resolver;
  static ProxyCache cache(clock::system_clock(), resolver);
  return cache;
}

ProxyDecision system_proxy_for_url(std::string_view url) { return program_proxy_cache().proxy_for_url(url); }

}  // namespace palisor::http_client

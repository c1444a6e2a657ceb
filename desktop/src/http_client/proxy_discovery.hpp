// Which proxy a request uses: the discovery over the system's proxy settings (detection, then
// the configuration script, then the static list) and the per-origin cache in front of it, fresh
// for 300 seconds. Discovery never fails a request: an error is logged and the request goes
// direct. Safe from any thread; the cache's lock is never held during discovery.
#pragma once

#include "http_client/proxy_list.hpp"
#include "platform/clock/clock.hpp"
#include "platform/proxy/proxy_resolver.hpp"

#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace palisor::http_client {

// Uncached discovery for the URL: a proxy decision, or the error text.
std::expected<ProxyDecision, std::string> resolve_system_proxy(proxy::ProxyResolver& resolver, std::string_view url);

class ProxyCache {
 public:
  ProxyCache(clock::Clock& clock, proxy::ProxyResolver& resolver) : clock_(clock), resolver_(resolver) {}

  // The cached decision for the URL's origin while at most 299 whole seconds old, else a fresh
  // discovery (a failure logged and taken as direct), cached.
  ProxyDecision proxy_for_url(std::string_view url);
  // Whether an entry for the origin exists and names a proxy, whatever its age.
  bool holds_proxy(const std::string& origin) const;
  // Forgets the origin, so its next request runs discovery again.
  void remove(const std::string& origin);
  bool contains(const std::string& origin) const;

 private:
  struct Entry {
    clock::SteadyTime resolved_at;
    ProxyDecision proxy;
  };
  clock::Clock& clock_;
  proxy::ProxyResolver& resolver_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// The process's cache: the system clock and the environment's proxy settings.
ProxyCache& program_proxy_cache();

// program_proxy_cache().proxy_for_url(url).
ProxyDecision system_proxy_for_url(std::string_view url);

}  // namespace palisor::http_client

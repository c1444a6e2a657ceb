// ProxyResolver: what the operating system says about the user's proxy: the settings (automatic
// detection, a configuration script, a static proxy list with its bypass list) and, for the
// detection and script attempts, the proxy a URL should use. On Linux the settings come from the
// *_proxy environment variables as a static list, with no_proxy as the bypass list; there is no
// detection and no script. Tests substitute a scripted resolver. Safe from any thread.
#pragma once

#include "platform/fs/known_folders.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::proxy {

// The user's proxy settings.
struct ProxySettings {
  bool auto_detect = false;
  std::optional<std::string> script_url;
  std::optional<std::string> static_list;  // tokens split at ";" and white space
  std::optional<std::string> bypass_list;
};

enum class Attempt { AutoDetect, Script };

// The answer of a detection or script attempt.
struct AttemptAnswer {
  bool named_proxy = false;  // false: the answer is a direct connection
  std::optional<std::string> proxy_list;
  std::optional<std::string> bypass_list;
};

// System error codes of an attempt that the discovery tells apart.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAutoDetectionFailed = 12180;
inline constexpr std::uint32_t kErrorLoginFailure = 12015;

class ProxyResolver {
 public:
  virtual ~ProxyResolver() = default;
  // The current settings, or the system's error code.
  virtual std::expected<ProxySettings, std::uint32_t> settings() = 0;
  // Asks the attempt for the URL's proxy (the script attempt names its script URL); the answer or
  // the system's error code. Blocks while the system works.
  virtual std::expected<AttemptAnswer, std::uint32_t> proxy_for_url(std::string_view url, Attempt attempt,
                                                                    std::string_view script_url) = 0;
};

// The settings from the environment: http_proxy, https_proxy and all_proxy (lower case first,
// then upper case; HTTP_PROXY is not read, as other programs refuse it) as "http=…", "https=…"
// and a token for every scheme, and no_proxy (commas) as bypass patterns: "corp" and ".corp" both
// stand for the host itself and every host below it, "*" for every host.
ProxySettings settings_from_environment(const fs::EnvLookup& env);

class EnvironmentProxyResolver final : public ProxyResolver {
 public:
  explicit EnvironmentProxyResolver(fs::EnvLookup env = fs::process_environment()) : env_(std::move(env)) {}
  std::expected<ProxySettings, std::uint32_t> settings() override { return settings_from_environment(env_); }
  // Never asked: the environment offers no detection and no script.
  std::expected<AttemptAnswer, std::uint32_t> proxy_for_url(std::string_view, Attempt, std::string_view) override {
    return std::unexpected(kErrorAutoDetectionFailed);
  }

 private:
  fs::EnvLookup env_;
};

}  // namespace palisor::proxy

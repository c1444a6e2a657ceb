/*
 * Builds proxy settings from environment variables by joining text. The proxy variables become
 * tokens of one list joined with ";", and the no_proxy entries become patterns of a bypass list
 * joined the same way. A list that ends up with nothing in it stays unset.
 */
#include "platform/proxy/proxy_resolver.hpp"

#include <vector>

namespace palisor::proxy {
namespace {

// An empty value is passed over like an unset one, so an empty https_proxy still lets HTTPS_PROXY
// answer.
std::optional<std::string> first_set(const fs::EnvLookup& env, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto value = env(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

ProxySettings settings_from_environment(const fs::EnvLookup& env) {
  ProxySettings settings;
  std::vector<std::string> tokens;
  if (auto http = first_set(env, {"http_proxy"})) tokens.push_back("http=" + *http);
  if (auto https = first_set(env, {"https_proxy", "HTTPS_PROXY"})) tokens.push_back("https=" + *https);
  if (auto all = first_set(env, {"all_proxy", "ALL_PROXY"})) tokens.push_back(*all);
  if (!tokens.empty()) {
    std::string list;
    for (const auto& token : tokens) list += (list.empty() ? "" : ";") + token;
    settings.static_list = std::move(list);
  }
  if (auto no_proxy = first_set(env, {"no_proxy", "NO_PROXY"})) {
    std::string bypass;
    std::string_view rest = *no_proxy;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string entry = trimmed(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      // A ";" inside an entry would read as a separator in the joined list, so such an entry is
      // dropped.
      if (entry.empty() || entry.find(';') != std::string::npos) continue;
      if (entry == "*") {
        bypass += ";*";
        continue;
      }
      if (entry.front() == '.') entry.erase(0, 1);
      if (entry.empty()) continue;
      // Every pattern brings a leading ";", and the first one is cut off at the end: ".corp, *"
      // gives ";corp;*.corp;*" and then "corp;*.corp;*".
      bypass += ";" + entry + ";*." + entry;
    }
    if (!bypass.empty()) settings.bypass_list = bypass.substr(1);
  }
  return settings;
}

}  // namespace palisor::proxy

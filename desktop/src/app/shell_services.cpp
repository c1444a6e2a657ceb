/*
 * Gathers what the shell needs from the configuration into one bundle. Each part is filled only
 * when its source exists, so a context without assets yields no page server, while both path
 * scopes are created in every case and start out empty.
 */
#include "app/shell_services.hpp"

#include "core/base64.hpp"

namespace palisor::app {

shell::Base64Codec core_base64_codec() {
  shell::Base64Codec codec;
  codec.encode = [](std::span<const std::uint8_t> bytes) { return base64::encode(bytes); };
  codec.decode = [](std::string_view text) -> std::optional<shell::Bytes> {
    auto bytes = base64::decode(text);
    // Text that fails to decode is passed on as an empty optional, not as zero bytes.
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  };
  return codec;
}

shell::ShellServices shell_services(const config::AppContext& context,
                                    const std::optional<std::filesystem::path>& app_data) {
  shell::ShellServices s;
  s.base64 = core_base64_codec();
  s.manifest = context.permissions;
  if (context.assets) {
    std::vector<shell::PolicyDirective> policy;
    for (const config::CspDirective& d : context.security.csp) policy.push_back({d.name, d.sources});
    s.pages = std::make_shared<const shell::PageServer>(*context.assets, std::move(policy));
  }
  shell::PathScope files;
  shell::PathScope assets;
  // Both scopes need the folder and the manifest: without a manifest the asset patterns are
  // skipped too, though they come from the security settings.
  if (app_data && context.permissions) {
    if (auto area = context.permissions->area_scopes.find("fs"); area != context.permissions->area_scopes.end()) {
      files = shell::PathScope(*app_data, area->second);
    }
    shell::ScopeSet asset_set;
    for (const std::string& p : context.security.asset_scope_allow) {
      asset_set.allow.emplace_back(std::string(shell::kAppDataVariable) + "/" + p);
    }
    for (const std::string& p : context.security.asset_scope_deny) {
      asset_set.deny.emplace_back(std::string(shell::kAppDataVariable) + "/" + p);
    }
    assets = shell::PathScope(*app_data, asset_set);
  }
  s.fs_scope = std::make_shared<shell::FsScope>(std::move(files));
  s.asset_scope = std::make_shared<const shell::PathScope>(std::move(assets));
  // The checks run before at() and get(), which throw on a missing key or a value of another type.
  if (const OrderedJson* plugin = context.plugin("shell"); plugin != nullptr && plugin->contains("open") &&
                                                           plugin->at("open").is_string()) {
    s.url_open = std::make_shared<const shell::UrlPattern>(plugin->at("open").get<std::string>());
  }
  return s;
}

}  // namespace palisor::app

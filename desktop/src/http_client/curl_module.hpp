// The entry of the HTTP client module ("palisor-http-client.so", http_client/curl_transfer.cpp on
// libcurl), shared by the module and by the program's side of the client (http_client.cpp,
// url_parts.cpp), which load it on first use through curl_module().
#pragma once

#include "http_client/http_client.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palisor::http_client {

inline constexpr std::string_view kCurlModuleName = "palisor-http-client.so";
inline constexpr const char* kCurlModuleEntrySymbol = "palisor_http_client_entry";
inline constexpr const char* kCurlModuleBuild = "palisor-http-client 2, " __VERSION__;

struct CurlModuleEntry {
  const char* build;  // kCurlModuleBuild as the module was built
  // libcurl's process-wide start, made once: whether it succeeded.
  bool (*global_init)();
  // The connection cache of a new client, or nothing when libcurl cannot make one.
  std::shared_ptr<ConnectionPool> (*make_pool)();
  // A GET of `url` under the client's options in its pool, started (HttpClient::get).
  std::unique_ptr<Transfer> (*start_get)(std::shared_ptr<const ClientOptions> options,
                                         std::shared_ptr<ConnectionPool> pool, std::string_view url,
                                         std::vector<std::pair<std::string, std::string>> headers);
  // What parse_url and resolve_reference answer (url_parts.hpp).
  std::expected<UrlParts, std::string> (*parse_url)(std::string_view url);
  std::expected<UrlParts, std::string> (*resolve_reference)(std::string_view base, std::string_view reference);
};

// The module, loaded on the first call and kept, or why it cannot be used. Any thread.
std::expected<const CurlModuleEntry*, std::string> curl_module();

}  // namespace palisor::http_client

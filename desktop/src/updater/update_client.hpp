// The update check and the package download behind check_for_update_native and download_update.
// Both block their calling thread (a task on the blocking pool) while their request runs, with
// the "X-App-Version" header, the system proxy of the endpoint, the origin-bound redirect rule,
// the read time-out and the stall floor, in waits of a quarter second that look at the cancel
// question; PendingUpdate is locked only before and after a request.
#pragma once

#include "core/config.hpp"
#include "http_client/stall_floor.hpp"
#include "platform/proxy/proxy_resolver.hpp"
#include "updater/pending_update.hpp"
#include "updater/update_origin.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace palisor::updater {

inline constexpr std::string_view kNoEndpoint = "the updater has no endpoint configured";
inline constexpr std::string_view kDownloadNoEndpoint = "no updater endpoint configured";
inline constexpr std::string_view kBadPubkey = "the updater's public key is not a minisign public key";
inline constexpr std::string_view kNoLongerAvailable = "update no longer available — check for updates again";
inline constexpr std::string_view kUpdateCancelled = "update request cancelled";

// "update server stopped sending data (under 1 KiB/s for 30s)".
std::string update_stall_text(const http_client::StallFloor& floor);

// What the check and the download read of the configuration, and their seams.
struct UpdaterSettings {
  std::optional<std::string> endpoint;  // read_update_endpoint
  std::string pubkey;                   // the key setting
  std::string running_version;          // the package version of this build
  std::string platform = "linux-x86_64";
  std::chrono::seconds read_timeout = kUpdateReadTimeout;
  std::shared_ptr<proxy::ProxyResolver> proxies;  // null: the environment's proxy settings
  // Asked after every quarter-second slice of a request's waits: true ends the request with
  // kUpdateCancelled. None: never.
  std::function<bool()> cancelled;
  // A request whose headers and body together fall under this floor ends with the stall text.
  http_client::StallFloor stall = http_client::kStallFloor;
};

// The settings of the application context.
UpdaterSettings updater_settings(const config::AppContext& context);

struct CheckAnswer {
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> body;
};

// The answer's JSON object, members in byte order: "available", "body", "version" (null when none).
Json check_answer_json(const CheckAnswer& answer);
std::vector<std::string> record_fields(std::type_identity<CheckAnswer>);

// Fetches the manifest and stores what it offers (an offer not above the running version is
// none); the failure text leaves PendingUpdate as it was.
std::expected<CheckAnswer, std::string> check_for_update(const UpdaterSettings& settings, PendingUpdate& pending);

// Downloads the found update of `version`, checks its size and its signature under the key
// (with the trusted comment "palisor-update {version} {platform}") and parks it; the failure
// text leaves PendingUpdate as it was.
std::expected<void, std::string> download_update(const UpdaterSettings& settings, PendingUpdate& pending,
                                                 std::string_view version);

// The trusted comment a package of this version and platform must carry.
std::string expected_trusted_comment(std::string_view version, std::string_view platform);

}  // namespace palisor::updater

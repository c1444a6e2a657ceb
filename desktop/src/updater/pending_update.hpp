// PendingUpdate: the managed state of the update found by the last successful check (`found`),
// the verified package waiting for installation at exit (`downloaded`) and the generation of
// checks (`check_generation`), behind one poisonable lock. Registered empty at start-up; the
// check, the download and the exit path lock it only briefly, never across a request.
#pragma once

#include "core/poisonable.hpp"
#include "http_client/proxy_list.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palisor {

// One offered update as the check read it, with the request settings the download reuses.
struct UpdateRecord {
  std::string version;               // compared byte for byte
  std::optional<std::string> notes;  // the release notes ("notes" of the manifest)
  std::string platform;              // the manifest entry it came from ("linux-x86_64")
  std::string url;                   // the package's address
  std::uint64_t size = 0;            // the package's exact length in bytes
  std::string signature;             // the minisign signature file's text
  // Request settings of the check.
  std::string endpoint;
  std::vector<std::pair<std::string, std::string>> headers;
  http_client::ProxyDecision proxy;
};

// A verified package: the record it belongs to and its bytes.
struct DownloadedUpdate {
  UpdateRecord record;
  std::string bytes;
};

struct PendingUpdateData {
  std::optional<UpdateRecord> found;
  std::optional<DownloadedUpdate> downloaded;  // when present, of found's version
  std::uint64_t check_generation = 0;          // only grows
};

struct PendingUpdate {
  static constexpr std::string_view state_name = "PendingUpdate";
  Poisonable<PendingUpdateData> data;
};

inline constexpr std::string_view kPendingUpdatePoisoned = "pending-update state poisoned";

namespace updater {

// Stores the result of a successful check: raises the generation unless the same version was
// found again, drops a downloaded package that no longer matches, replaces `found`.
void store_checked_update(PendingUpdateData& pending, std::optional<UpdateRecord> found);

}  // namespace updater
}  // namespace palisor

// What to do with an announced bundle, from the databases: pull it, acknowledge it (the desktop
// holds it or the user discarded it: a tombstone, or a "returned" checkout with the same manifest
// digest), or ignore it (a demonstration token; a revoked checkout without any tombstone).
// bundle_disposition runs on the bundle receiver thread and takes the main connection's lock,
// then the demonstration connection's; read_bundle_disposition takes none.
#pragma once

#include "bundle_transfer/puller.hpp"
#include "core/app_handle.hpp"
#include "db/connection.hpp"

#include <string_view>

namespace palisor::bundle_transfer {

inline constexpr std::string_view kDemoTokenPrefix = "local-demo-";

// The decision over both locked connections. Read failures are WARN records under
// palisor_lib::ble_bridge and the decision goes on without them.
Disposition read_bundle_disposition(db::Connection& main, db::Connection& demo, std::string_view token,
                                    std::string_view manifest_sha256);

// Ignore for a "local-demo-" token (no database touched); Pull with a WARN record when DbState is
// missing, the main database is marked unavailable (neither lock taken) or becomes so, or a
// connection lock is poisoned; else read_bundle_disposition.
Disposition bundle_disposition(const AppHandle& app, std::string_view token, std::string_view manifest_sha256);

}  // namespace palisor::bundle_transfer

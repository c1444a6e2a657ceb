// The manual snapshot job: a snapshot the user asked for, made under DbState's backup lock and
// validated before its path is handed back. Blocking; runs on the blocking pool.
#pragma once

#include "core/app_handle.hpp"
#include "snapshots/snapshot_io.hpp"

#include <expected>
#include <string>

namespace palisor::snapshots {

// Makes and validates a manual snapshot; answers its path text or the user-facing failure. Without
// a registered DbState (the recovery window) it throws std::logic_error, which the caller reports
// as a failed background job.
std::expected<std::string, std::string> manual_snapshot_job(const AppHandle& app, const SnapshotIo& io = {});

}  // namespace palisor::snapshots

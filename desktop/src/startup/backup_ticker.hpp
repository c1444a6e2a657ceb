// The automatic-backup ticker: after a successful start it beats first 60 s after it was started,
// then 1800 s after each beat has ended; each beat runs on the runtime's blocking pool, so beats
// never overlap and a long beat pushes the next one back. Times come from the runtime's clock.
// Started once, on the main thread, by finish_setup; it runs until the runtime shuts down.
#pragma once

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "snapshots/snapshot_io.hpp"

#include <chrono>
#include <functional>

namespace palisor::startup {

inline constexpr clock::Duration kFirstBackupBeat = std::chrono::seconds(60);
inline constexpr clock::Duration kBackupBeatGap = std::chrono::seconds(1800);

// Starts the ticker with `beat` as each beat's work; a beat that panics is reported and the
// ticker goes on. The handle is for tests: the program drops it.
Periodic start_backup_ticker(Runtime& runtime, std::function<void()> beat);

// The program's ticker: each beat is the automatic-backup tick over `io`.
Periodic start_automatic_backup_ticker(const AppHandle& app, const snapshots::SnapshotIo& io);

}  // namespace palisor::startup

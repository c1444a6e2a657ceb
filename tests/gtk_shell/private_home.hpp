// The home folder every test of this suite runs in: made fresh for each run of the binary and
// removed after its last test, with HOME and the XDG folders (data, config, cache, state, runtime)
// pointed below it before the first test, so neither GLib, GTK and WebKit (desktop entries,
// mimeapps.list, recently used files, the web views' caches) nor a test ever writes to the user's
// own home. Set before anything reads them: GLib keeps the folders it read for the process's life.
#pragma once

#include <filesystem>

namespace palisor::testing {

// The folder HOME points at while the tests run.
const std::filesystem::path& private_home();

}  // namespace palisor::testing

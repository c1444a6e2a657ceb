// The desktop window's shell (GTK 3 with WebKitGTK, platform/shell/gtk) is a module of its own,
// "palisor-gtk-shell.so", installed beside the program and loaded only when the program opens a
// window, so a headless start maps none of GTK, WebKitGTK or GStreamer. The module is taken only
// from the folder of the running program, never through a library search path: it must be a
// regular file there (not a link), owned by root or by this user, not writable by every user, and
// of this very build. Once loaded it stays for the life of the process. Main thread.
#pragma once

#include "platform/fs/fs_ops.hpp"
#include "platform/shell/gtk/gtk_shell.hpp"  // GtkShellOptions (the header includes no GTK header)
#include "platform/shell/shell_operations.hpp"
#include "platform/shell/shell_port.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::shell {

inline constexpr std::string_view kGtkShellModuleName = "palisor-gtk-shell.so";
// The module's one exported symbol: its GtkShellModuleEntry.
inline constexpr const char* kGtkShellEntrySymbol = "palisor_gtk_shell_entry";
// Program and module are built together: a module of another build (another compiler, or a
// boundary type of another size) is refused rather than called.
inline constexpr const char* kGtkShellModuleBuild = "palisor-gtk-shell 1, " __VERSION__;

// What the module offers the program.
struct GtkShellModuleEntry {
  const char* build;  // kGtkShellModuleBuild as the module was built
  std::size_t services_size;
  std::size_t options_size;
  // Whether a GTK display can be opened (DISPLAY or WAYLAND_DISPLAY names one that answers).
  bool (*display_available)();
  // A GtkShell on the calling thread, which becomes the main thread, or why none can be made.
  std::expected<std::shared_ptr<ShellPort>, std::string> (*create)(ShellServices services,
                                                                    const GtkShellOptions& options);
};

class GtkShellModule {
 public:
  // Loads the module from `folder` (none: the folder of the running program, /proc/self/exe);
  // the error names the module and says why it cannot be used.
  static std::expected<GtkShellModule, std::string> load(std::optional<std::filesystem::path> folder = std::nullopt,
                                                          fs::FsOps& files = fs::real_fs());

  bool display_available() const { return entry_->display_available(); }
  // The desktop window's shell over `services`, or why it cannot be made (no display).
  std::expected<std::shared_ptr<ShellPort>, std::string> create_shell(ShellServices services,
                                                                      const GtkShellOptions& options = {}) const {
    return entry_->create(std::move(services), options);
  }

 private:
  explicit GtkShellModule(const GtkShellModuleEntry* entry) : entry_(entry) {}
  const GtkShellModuleEntry* entry_;  // the module's own, valid for the life of the process
};

}  // namespace palisor::shell

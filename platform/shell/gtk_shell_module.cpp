/*
 * Fetches the module's entry through load_module and wraps it in a GtkShellModule, whose calls
 * then go through the entry's function pointers. Failures come back as text.
 */
#include "platform/shell/gtk_shell_module.hpp"

#include "platform/modules/program_module.hpp"

namespace palisor::shell {

std::expected<GtkShellModule, std::string> GtkShellModule::load(std::optional<std::filesystem::path> folder,
                                                                 fs::FsOps& files) {
  const modules::ModuleName name{"the desktop window's module", kGtkShellModuleName, kGtkShellEntrySymbol,
                                 kGtkShellModuleBuild};
  auto loaded = modules::load_module(name, std::move(folder), files);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const auto* entry = static_cast<const GtkShellModuleEntry*>(*loaded);
  // ShellServices goes by value through the entry's create pointer, so a differing size, which
  // means a differing layout, must be refused before anything is called.
  if (entry->services_size != sizeof(ShellServices) || entry->options_size != sizeof(GtkShellOptions)) {
    return std::unexpected(std::string(name.what) + " cannot be used: it comes from another build of the program");
  }
  return GtkShellModule(entry);
}

}  // namespace palisor::shell

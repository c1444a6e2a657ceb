// The module's one exported symbol, through which the program's loader
// (platform/shell/gtk_shell_module) reaches the desktop window's shell.
#include "platform/shell/gtk/gtk_shell.hpp"
#include "platform/shell/gtk_shell_module.hpp"

#include <exception>

namespace palisor::shell {
namespace {

std::expected<std::shared_ptr<ShellPort>, std::string> create_gtk_shell(ShellServices services,
                                                                         const GtkShellOptions& options) {
  // The entry's create pointer promises an expected, so an exception from the constructor is
  // turned into error text here instead of crossing into the program.
  try {
    return std::make_shared<GtkShell>(std::move(services), options);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace
}  // namespace palisor::shell

// Without this extern declaration the const below would have internal linkage, and the loader
// could not find it by name.
extern "C" __attribute__((visibility("default"))) const palisor::shell::GtkShellModuleEntry palisor_gtk_shell_entry;
// The sizes are the ones this module was compiled with; load() compares them with the program's
// own.
const palisor::shell::GtkShellModuleEntry palisor_gtk_shell_entry{
    palisor::shell::kGtkShellModuleBuild, sizeof(palisor::shell::ShellServices),
    sizeof(palisor::shell::GtkShellOptions), &palisor::shell::gtk_display_available,
    &palisor::shell::create_gtk_shell};

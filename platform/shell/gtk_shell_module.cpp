#include "platform/shell/gtk_shell_module.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace palisor::shell {

std::expected<GtkShellModule, std::string> GtkShellModule::load(std::optional<std::filesystem::path> folder,
                                                                 fs::FsOps& files) {
  if (!folder) {
    auto program = files.read_link("/proc/self/exe");
    if (!program) return std::unexpected("the running program cannot be found: " + program.error().message);
    folder = program->parent_path();
  }
  const std::filesystem::path path = *folder / kGtkShellModuleName;
  const auto refused = [&](const std::string& why) {
    return std::unexpected("the desktop window's module " + path.string() + " cannot be used: " + why);
  };
  auto meta = files.link_metadata(path);
  if (!meta) return refused(meta.error().message);
  if (meta->type == fs::FileType::Symlink) return refused("it is a link");
  if (meta->type != fs::FileType::Regular) return refused("it is not a regular file");
  if (meta->owner != 0 && meta->owner != ::geteuid()) return refused("it belongs to another user");
  if ((meta->mode & S_IWOTH) != 0) return refused("every user may change it");
  // Every symbol now, so a module that does not fit this system fails here and not in a window;
  // never unloaded, as GTK cannot be.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    return refused(error != nullptr ? error : "it cannot be loaded");
  }
  const auto* entry = static_cast<const GtkShellModuleEntry*>(::dlsym(handle, kGtkShellEntrySymbol));
  if (entry == nullptr) return refused("it has no entry");
  if (entry->build == nullptr || std::strcmp(entry->build, kGtkShellModuleBuild) != 0 ||
      entry->services_size != sizeof(ShellServices) || entry->options_size != sizeof(GtkShellOptions)) {
    return refused("it comes from another build of the program");
  }
  return GtkShellModule(entry);
}

}  // namespace palisor::shell

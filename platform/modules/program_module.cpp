#include "platform/modules/program_module.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace palisor::modules {

std::expected<const void*, std::string> load_module(const ModuleName& name, std::optional<std::filesystem::path> folder,
                                                    fs::FsOps& files) {
  if (!folder) {
    auto program = files.read_link("/proc/self/exe");
    if (!program) return std::unexpected("the running program cannot be found: " + program.error().message);
    folder = program->parent_path();
  }
  const std::filesystem::path path = *folder / name.file_name;
  const auto refused = [&](const std::string& why) {
    return std::unexpected(std::string(name.what) + " " + path.string() + " cannot be used: " + why);
  };
  auto meta = files.link_metadata(path);
  if (!meta) return refused(meta.error().message);
  if (meta->type == fs::FileType::Symlink) return refused("it is a link");
  if (meta->type != fs::FileType::Regular) return refused("it is not a regular file");
  if (meta->owner != 0 && meta->owner != ::geteuid()) return refused("it belongs to another user");
  if ((meta->mode & S_IWOTH) != 0) return refused("every user may change it");
  // Every symbol now, so a module that does not fit this system fails here and not halfway
  // through its work; never unloaded, as the libraries behind the modules cannot all be.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    return refused(error != nullptr ? error : "it cannot be loaded");
  }
  const void* entry = ::dlsym(handle, name.entry_symbol);
  if (entry == nullptr) return refused("it has no entry");
  // The entry's first member, its build.
  const char* build = *static_cast<const char* const*>(entry);
  if (build == nullptr || std::strcmp(build, name.build) != 0) return refused("it comes from another build of the program");
  return entry;
}

}  // namespace palisor::modules

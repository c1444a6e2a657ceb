#include "platform/modules/program_module.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace palisor::modules {
namespace {

// The modules loaded so far, by the file each was loaded from (device, inode), with their handles.
// The loader names a module by its descriptor, "/proc/self/fd/<n>", and keeps that name as the
// module's for good, answering a later dlopen of the same name with that module without opening
// anything: so the descriptor a module was loaded through stays open, and its number is never
// handed to another file. A module asked for again is answered from here, through no new
// descriptor. The file of a loaded module stays mapped, so its inode is not reused.
struct Loaded {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, void*> handles;
};

Loaded& loaded() {
  static Loaded all;
  return all;
}

// Closes the descriptor when it goes out of scope, unless it was kept.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int keep() { return std::exchange(fd, -1); }
};

}  // namespace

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
  // The file is opened once, and that very file is checked and loaded: its name may be made to
  // point elsewhere after the check, its descriptor may not. Not through a link; O_NONBLOCK so a
  // FIFO put in its place is refused below instead of holding up the open.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) {
    const int error = errno;
    return refused(error == ELOOP ? "it is a link" : fs::FsError::from_errno(error).message);
  }
  struct stat meta {};
  if (::fstat(file.fd, &meta) != 0) return refused(fs::FsError::from_errno(errno).message);
  if (!S_ISREG(meta.st_mode)) return refused("it is not a regular file");
  if (meta.st_uid != 0 && meta.st_uid != ::geteuid()) return refused("it belongs to another user");
  if ((meta.st_mode & S_IWOTH) != 0) return refused("every user may change it");
  void* handle = nullptr;
  {
    Loaded& all = loaded();
    std::lock_guard lock(all.mutex);
    const std::pair<dev_t, ino_t> id{meta.st_dev, meta.st_ino};
    if (auto it = all.handles.find(id); it != all.handles.end()) {
      handle = it->second;
    } else {
      // Every symbol now, so a module that does not fit this system fails here and not halfway
      // through its work; never unloaded, as the libraries behind the modules cannot all be.
      const std::string by_descriptor = "/proc/self/fd/" + std::to_string(file.fd);
      handle = ::dlopen(by_descriptor.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
      if (handle == nullptr) {
        const char* error = ::dlerror();
        std::string why = error != nullptr ? error : "it cannot be loaded";
        if (why.starts_with(by_descriptor)) why.replace(0, by_descriptor.size(), path.string());
        return refused(why);
      }
      all.handles.emplace(id, handle);
      (void)file.keep();
    }
  }
  const void* entry = ::dlsym(handle, name.entry_symbol);
  if (entry == nullptr) return refused("it has no entry");
  // The entry's first member, its build.
  const char* build = *static_cast<const char* const*>(entry);
  if (build == nullptr || std::strcmp(build, name.build) != 0) return refused("it comes from another build of the program");
  return entry;
}

}  // namespace palisor::modules

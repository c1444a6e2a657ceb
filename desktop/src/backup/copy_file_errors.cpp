/*
 * Puts a thin SQLite file layer over the default one and records why the engine's file work
 * failed. A connection opened with the URI from noted_copy_uri reaches noted_open, which wraps the
 * lower layer's file; failed opens, reads, writes, truncations and syncs then go through
 * note_failure to the CopyFileErrors object that is current on the calling thread. That object
 * must exist before the connection is opened, since its constructor registers the layer.
 * copy_failure_words turns the noted failure into a message for the user.
 */
#include "backup/copy_file_errors.hpp"

#include "core/io_ports.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace palisor::backup {
namespace {

constexpr const char* kLayerName = "palisor-noted-copy";

// The innermost living CopyFileErrors of this thread, or null. Being thread-local, it receives no
// failures from file work done on other threads.
thread_local CopyFileErrors* t_noting = nullptr;

void note_failure(int rc, int error_number) {
  if (rc == SQLITE_OK || t_noting == nullptr) return;
  t_noting->note(CopyFileFailure{rc, error_number});
}

// One file opened through the layer: the file of the layer below, in memory of its own (the
// layer below may change while files are open: tests put layers of their own in place).
struct NotedFile {
  // Must stay the first member: SQLite hands back a pointer to this base, and below() casts it to
  // the whole NotedFile.
  sqlite3_file base;
  sqlite3_file* inner;
};

sqlite3_file* below(sqlite3_file* file) { return reinterpret_cast<NotedFile*>(file)->inner; }
const sqlite3_io_methods& below_methods(sqlite3_file* file) { return *below(file)->pMethods; }

// The system's error number of a failed call on `file`: the layer below's own record of it where
// it keeps one, else errno as the call left it (it is cleared before each call).
int error_number_of(sqlite3_file* file, int errno_after) {
  int recorded = 0;
  if (below_methods(file).xFileControl(below(file), SQLITE_FCNTL_LAST_ERRNO, &recorded) == SQLITE_OK && recorded != 0) {
    return recorded;
  }
  return errno_after;
}

int noted_result(sqlite3_file* file, int rc) {
  // errno is passed by value, so it is read before error_number_of calls xFileControl, which may
  // change it.
  if (rc != SQLITE_OK) note_failure(rc, error_number_of(file, errno));
  return rc;
}

// SQLite frees the memory of the outer file but knows nothing of inner, so inner is freed here
// whatever xClose answers. A failed close is passed on without being noted.
int noted_close(sqlite3_file* file) {
  const int rc = below_methods(file).xClose(below(file));
  sqlite3_free(below(file));
  return rc;
}

// Reads, writes, truncations and syncs are noted; the other calls pass straight through. Lock
// calls belong to these because SQLITE_BUSY is an ordinary answer there, and noting it would take
// the place of the first real failure.
const sqlite3_io_methods kNotedMethods = {
    .iVersion = 3,
    .xClose = noted_close,
    .xRead = [](sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
      errno = 0;
      const int rc = below_methods(f).xRead(below(f), buffer, amount, offset);
      return rc == SQLITE_IOERR_SHORT_READ ? rc : noted_result(f, rc);  // a read past the end is no failure
    },
    .xWrite = [](sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
      errno = 0;
      return noted_result(f, below_methods(f).xWrite(below(f), buffer, amount, offset));
    },
    .xTruncate = [](sqlite3_file* f, sqlite3_int64 size) { errno = 0; return noted_result(f, below_methods(f).xTruncate(below(f), size)); },
    .xSync = [](sqlite3_file* f, int flags) { errno = 0; return noted_result(f, below_methods(f).xSync(below(f), flags)); },
    .xFileSize = [](sqlite3_file* f, sqlite3_int64* size) { return below_methods(f).xFileSize(below(f), size); },
    .xLock = [](sqlite3_file* f, int level) { return below_methods(f).xLock(below(f), level); },
    .xUnlock = [](sqlite3_file* f, int level) { return below_methods(f).xUnlock(below(f), level); },
    .xCheckReservedLock = [](sqlite3_file* f, int* out) { return below_methods(f).xCheckReservedLock(below(f), out); },
    .xFileControl = [](sqlite3_file* f, int op, void* arg) { return below_methods(f).xFileControl(below(f), op, arg); },
    .xSectorSize = [](sqlite3_file* f) { return below_methods(f).xSectorSize(below(f)); },
    .xDeviceCharacteristics = [](sqlite3_file* f) { return below_methods(f).xDeviceCharacteristics(below(f)); },
    .xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
      return below_methods(f).xShmMap(below(f), region, size, extend, out);
    },
    .xShmLock = [](sqlite3_file* f, int offset, int n, int flags) { return below_methods(f).xShmLock(below(f), offset, n, flags); },
    .xShmBarrier = [](sqlite3_file* f) { below_methods(f).xShmBarrier(below(f)); },
    .xShmUnmap = [](sqlite3_file* f, int remove) { return below_methods(f).xShmUnmap(below(f), remove); },
    .xFetch = [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
      return below_methods(f).xFetch(below(f), offset, amount, out);
    },
    .xUnfetch = [](sqlite3_file* f, sqlite3_int64 offset, void* page) { return below_methods(f).xUnfetch(below(f), offset, page); },
};

sqlite3_vfs* default_layer() { return sqlite3_vfs_find(nullptr); }

int noted_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* noted = reinterpret_cast<NotedFile*>(file);
  // SQLite calls xClose on a file whose pMethods is set, even after a failed open. Left null until
  // the open has succeeded, it keeps noted_close from running on an inner file that is missing or
  // already freed.
  noted->base.pMethods = nullptr;
  sqlite3_vfs* layer = default_layer();
  // The size is read from the layer used for this very open, since the default layer can differ
  // between opens.
  noted->inner = static_cast<sqlite3_file*>(sqlite3_malloc(layer->szOsFile));
  if (noted->inner == nullptr) return SQLITE_NOMEM;
  std::memset(noted->inner, 0, static_cast<std::size_t>(layer->szOsFile));
  errno = 0;
  const int rc = layer->xOpen(layer, name, noted->inner, flags, out_flags);
  // Kept at once, because the xClose and sqlite3_free calls below may overwrite errno.
  const int errno_after = errno;
  // A failed xOpen may still have set pMethods, and then the lower file has to be closed before
  // its memory goes. An open that reports success without methods is unusable, and is turned into
  // SQLITE_CANTOPEN.
  if (rc != SQLITE_OK || noted->inner->pMethods == nullptr) {
    if (noted->inner->pMethods != nullptr) noted->inner->pMethods->xClose(noted->inner);
    sqlite3_free(noted->inner);
    note_failure(rc != SQLITE_OK ? rc : SQLITE_CANTOPEN, errno_after);
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  noted->base.pMethods = &kNotedMethods;
  return SQLITE_OK;
}

// The layer: opens go through noted_open, everything else to the default layer of the moment.
sqlite3_vfs* noted_layer() {
  // Static because SQLite keeps the pointer it is given at registration and uses it for later
  // opens.
  static sqlite3_vfs layer = [] {
    sqlite3_vfs made{};
    made.iVersion = 3;
    made.szOsFile = sizeof(NotedFile);
    made.mxPathname = default_layer()->mxPathname;
    made.zName = kLayerName;
    made.xOpen = noted_open;
    made.xDelete = [](sqlite3_vfs*, const char* name, int sync) { return default_layer()->xDelete(default_layer(), name, sync); };
    made.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) {
      return default_layer()->xAccess(default_layer(), name, flags, out);
    };
    made.xFullPathname = [](sqlite3_vfs*, const char* name, int size, char* out) {
      return default_layer()->xFullPathname(default_layer(), name, size, out);
    };
    made.xDlOpen = [](sqlite3_vfs*, const char* name) { return default_layer()->xDlOpen(default_layer(), name); };
    made.xDlError = [](sqlite3_vfs*, int size, char* out) { default_layer()->xDlError(default_layer(), size, out); };
    made.xDlSym = [](sqlite3_vfs*, void* handle, const char* symbol) {
      return default_layer()->xDlSym(default_layer(), handle, symbol);
    };
    made.xDlClose = [](sqlite3_vfs*, void* handle) { default_layer()->xDlClose(default_layer(), handle); };
    made.xRandomness = [](sqlite3_vfs*, int size, char* out) { return default_layer()->xRandomness(default_layer(), size, out); };
    made.xSleep = [](sqlite3_vfs*, int micros) { return default_layer()->xSleep(default_layer(), micros); };
    made.xCurrentTime = [](sqlite3_vfs*, double* out) { return default_layer()->xCurrentTime(default_layer(), out); };
    made.xGetLastError = [](sqlite3_vfs*, int size, char* out) {
      return default_layer()->xGetLastError(default_layer(), size, out);
    };
    made.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) {
      return default_layer()->xCurrentTimeInt64(default_layer(), out);
    };
    return made;
  }();
  static std::once_flag registered;
  // The 0 registers the layer without making it the default. As the default it would be found by
  // default_layer(), and each forwarded call would come back to this layer without end.
  std::call_once(registered, [] { (void)sqlite3_vfs_register(&layer, 0); });
  return &layer;
}

bool uri_plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string os_text(int error_number) { return os_error_text(fs::FsError::from_errno(error_number)); }

}  // namespace

// Registers the layer, so that a URI naming it can be opened from now on, and hides any outer
// object of this thread until the destructor puts it back.
CopyFileErrors::CopyFileErrors() : outer_(t_noting) {
  (void)noted_layer();
  t_noting = this;
}

// Restoring outer_ is right only when nested objects end in reverse order, each on the thread that
// made it.
CopyFileErrors::~CopyFileErrors() { t_noting = outer_; }

void CopyFileErrors::note(const CopyFileFailure& failure) {
  // The first failure is kept because later ones, such as those met while rolling back, may be
  // mere consequences of it.
  if (!first_) first_ = failure;
}

std::string noted_copy_uri(const std::filesystem::path& path) {
  std::string uri = "file:";
  // Bytes outside the plain set are escaped so that "?", "#" and "%" in a path are not read as URI
  // syntax: "/tmp/a b?.db" becomes "/tmp/a%20b%3F.db". The unsigned type matters for bytes above
  // 0x7F, which would otherwise be negative when formatted.
  for (const unsigned char c : path.string()) uri += uri_plain(c) ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  return uri + "?vfs=" + kLayerName;
}

std::optional<std::string> copy_failure_words(const CopyFileFailure& failure, const std::filesystem::path& folder) {
  // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778 &
  // 0xff is 10, SQLITE_IOERR.
  const int primary = failure.result_code & 0xff;
  const int error = failure.error_number;
  const std::string shown = folder.string();
  // Tested before the general disk error, because a full disk can also arrive as SQLITE_IOERR with
  // ENOSPC. With SQLITE_FULL and no errno, the text of ENOSPC is shown; a used-up quota keeps its
  // own text.
  if (error == ENOSPC || error == EDQUOT || primary == SQLITE_FULL) {
    return fmt::format(
        "there is no room left in {} ({}). Encrypting the copy needs about as much free space again as the copy "
        "itself: free some space there or choose another folder.",
        shown, os_text(error == EDQUOT ? EDQUOT : ENOSPC));
  }
  if (error == EROFS || error == EACCES || error == EPERM || primary == SQLITE_READONLY) {
    // SQLITE_READONLY can come without an errno, and error 0 would give a meaningless text, so
    // EROFS stands in.
    return fmt::format("{} cannot be written to ({}). Choose a folder you can write to.", shown,
                       os_text(error != 0 ? error : EROFS));
  }
  if (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) {
    // The full extended code is passed here, not the primary one, and serves when the system gave
    // no error number.
    const std::string cause = error != 0 ? os_text(error) : std::string(sqlite3_errstr(failure.result_code));
    return fmt::format("the disk holding {} reported an error ({}). Check the disk or choose another folder.", shown,
                       cause);
  }
  return std::nullopt;
}

}  // namespace palisor::backup

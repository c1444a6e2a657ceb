/*
 * Puts a wrapper around SQLite's default file layer that can stall or fail the writes to chosen
 * files. Opening a file through it decides once, from the path, whether the file is watched; calls
 * on the file then pass to the real layer's file, with held_write alone stepping in. Both public
 * classes install the same wrapper over one shared state, so only one of them may exist at a time.
 * The databases under test have to be opened while it is installed.
 */
#include "held_engine_writes.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace palisor::testing {
namespace {

struct HeldWritesState {
  std::mutex mutex;
  std::condition_variable changed;
  std::string name_part;
  std::string suffix;
  bool held = false;
  bool released = false;
  std::int64_t room = -1;  // failing: the size past which writes fail; holding: -1
  int fail_code = SQLITE_OK;
  int failed = 0;
  sqlite3_vfs* inner = nullptr;
  sqlite3_vfs vfs{};
};

// Static because SQLite keeps pointers into it: the registered vfs and its pAppData must stay
// valid even for a thread still held when the process ends.
HeldWritesState& held_writes() {
  static HeldWritesState state;
  return state;
}

// SQLite sees only base, which has to stay the first member for the casts between the two types to
// hold.
struct HeldFile {
  sqlite3_file base;
  sqlite3_file* inner;
  bool watched;
};

// Rounded up to a multiple of 16 so that the real layer's file, placed right behind the header, is
// suitably aligned: a 24-byte header takes 32 bytes.
constexpr std::size_t kHeldFileHeader = (sizeof(HeldFile) + 15) / 16 * 16;

sqlite3_file* inner_of(sqlite3_file* file) { return reinterpret_cast<HeldFile*>(file)->inner; }

int held_close(sqlite3_file* f) { return inner_of(f)->pMethods->xClose(inner_of(f)); }
int held_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return inner_of(f)->pMethods->xRead(inner_of(f), buffer, amount, offset);
}
int held_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  if (reinterpret_cast<HeldFile*>(f)->watched) {
    HeldWritesState& state = held_writes();
    std::unique_lock lock(state.mutex);
    if (state.room >= 0) {
      // With room for 8192 bytes, 4096-byte writes at 0 and 4096 pass, the second ending exactly
      // at the limit; one at 8192 would end at 12288, so it gets fail_code and no byte of it
      // reaches the real file.
      if (offset + amount > state.room) {
        ++state.failed;
        return state.fail_code;
      }
    } else if (!state.released) {
      state.held = true;
      state.changed.notify_all();
      // Waiting gives up the mutex, which wait_until_held() and release() need. Once released is
      // set, this write and the later ones go through unhindered.
      state.changed.wait(lock, [&] { return state.released; });
    }
  }
  return inner_of(f)->pMethods->xWrite(inner_of(f), buffer, amount, offset);
}
int held_truncate(sqlite3_file* f, sqlite3_int64 size) { return inner_of(f)->pMethods->xTruncate(inner_of(f), size); }
int held_sync(sqlite3_file* f, int flags) { return inner_of(f)->pMethods->xSync(inner_of(f), flags); }
int held_file_size(sqlite3_file* f, sqlite3_int64* size) { return inner_of(f)->pMethods->xFileSize(inner_of(f), size); }
int held_lock(sqlite3_file* f, int level) { return inner_of(f)->pMethods->xLock(inner_of(f), level); }
int held_unlock(sqlite3_file* f, int level) { return inner_of(f)->pMethods->xUnlock(inner_of(f), level); }
int held_check_reserved(sqlite3_file* f, int* out) {
  return inner_of(f)->pMethods->xCheckReservedLock(inner_of(f), out);
}
int held_file_control(sqlite3_file* f, int op, void* arg) {
  return inner_of(f)->pMethods->xFileControl(inner_of(f), op, arg);
}
int held_sector_size(sqlite3_file* f) { return inner_of(f)->pMethods->xSectorSize(inner_of(f)); }
int held_device(sqlite3_file* f) { return inner_of(f)->pMethods->xDeviceCharacteristics(inner_of(f)); }
int held_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return inner_of(f)->pMethods->xShmMap(inner_of(f), region, size, extend, out);
}
int held_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return inner_of(f)->pMethods->xShmLock(inner_of(f), offset, n, flags);
}
void held_shm_barrier(sqlite3_file* f) { inner_of(f)->pMethods->xShmBarrier(inner_of(f)); }
int held_shm_unmap(sqlite3_file* f, int remove) { return inner_of(f)->pMethods->xShmUnmap(inner_of(f), remove); }
int held_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return inner_of(f)->pMethods->xFetch(inner_of(f), offset, amount, out);
}
int held_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return inner_of(f)->pMethods->xUnfetch(inner_of(f), offset, page);
}

// Version 3 tells SQLite that the shared-memory and fetch methods are there too, so the real
// layer's files must provide them.
const sqlite3_io_methods kHeldFileMethods = {
    3,           held_close,       held_read,    held_write,     held_truncate,  held_sync,
    held_file_size, held_lock,     held_unlock,  held_check_reserved, held_file_control, held_sector_size,
    held_device, held_shm_map,     held_shm_lock, held_shm_barrier, held_shm_unmap, held_fetch,
    held_unfetch,
};

int held_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  HeldWritesState& state = *static_cast<HeldWritesState*>(vfs->pAppData);
  auto* held = reinterpret_cast<HeldFile*>(file);
  held->inner = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kHeldFileHeader);
  const std::string_view path = name != nullptr ? std::string_view(name) : std::string_view();
  // SQLite passes a null name for some temporary files; the empty path then matches no non-empty
  // name part.
  held->watched = path.find(state.name_part) != std::string_view::npos && path.ends_with(state.suffix);
  const int rc = state.inner->xOpen(state.inner, name, held->inner, flags, out_flags);
  // A null pMethods tells SQLite that there is nothing to close, so a failed open never reaches
  // held_close.
  held->base.pMethods = (rc == SQLITE_OK && held->inner->pMethods != nullptr) ? &kHeldFileMethods : nullptr;
  return rc;
}

// Makes the watching layer the default for files matching `name_part` and `suffix`; `room` -1
// holds writes, any other value fails those that end past it with `fail_code`.
void install_watching_layer(std::string name_part, std::string suffix, std::int64_t room, int fail_code) {
  HeldWritesState& state = held_writes();
  const std::scoped_lock lock(state.mutex);
  state.name_part = std::move(name_part);
  state.suffix = std::move(suffix);
  state.held = false;
  state.released = false;
  state.room = room;
  state.fail_code = fail_code;
  state.failed = 0;
  // Looked up before the wrapper is registered: afterwards the default would be the wrapper
  // itself, and held_open would call itself without end.
  state.inner = sqlite3_vfs_find(nullptr);
  if (state.inner == nullptr) throw std::runtime_error("no default database file layer");
  state.vfs = *state.inner;
  state.vfs.zName = "palisor_test_held_writes";
  // SQLite allocates this many bytes per open file, enough for the header and the real layer's
  // file behind it.
  state.vfs.szOsFile = static_cast<int>(kHeldFileHeader) + state.inner->szOsFile;
  // Replaces the real layer's own pAppData in the copy, which is why held_open hands state.inner,
  // not this vfs, to the real xOpen.
  state.vfs.pAppData = &state;
  state.vfs.xOpen = held_open;
  state.vfs.pNext = nullptr;
  if (sqlite3_vfs_register(&state.vfs, 1) != SQLITE_OK) throw std::runtime_error("the held file layer was refused");
}

void remove_watching_layer() {
  HeldWritesState& state = held_writes();
  sqlite3_vfs_unregister(&state.vfs);
  // Registering the real layer again makes it the default explicitly, whatever other layers SQLite
  // has in its list.
  sqlite3_vfs_register(state.inner, 1);
}

}  // namespace

HeldEngineWrites::HeldEngineWrites(std::string name_part, std::string suffix) {
  install_watching_layer(std::move(name_part), std::move(suffix), -1, SQLITE_OK);
}

HeldEngineWrites::~HeldEngineWrites() {
  // Wakes a writer still held, which would otherwise wait for ever once this object is gone.
  release();
  remove_watching_layer();
}

bool HeldEngineWrites::wait_until_held(std::chrono::milliseconds limit) {
  HeldWritesState& state = held_writes();
  std::unique_lock lock(state.mutex);
  // The condition also covers a write that was held before this call. The result is false if none
  // was held within the limit.
  return state.changed.wait_for(lock, limit, [&] { return state.held; });
}

void HeldEngineWrites::release() {
  HeldWritesState& state = held_writes();
  const std::scoped_lock lock(state.mutex);
  state.released = true;
  state.changed.notify_all();
}

FailingEngineWrites::FailingEngineWrites(std::string name_part, std::string suffix, std::int64_t room,
                                         int result_code) {
  // A negative room would select holding instead of failing in held_write.
  if (room < 0) throw std::invalid_argument("a failing file layer needs a size");
  install_watching_layer(std::move(name_part), std::move(suffix), room, result_code);
}

FailingEngineWrites::~FailingEngineWrites() { remove_watching_layer(); }

int FailingEngineWrites::failed_writes() const {
  HeldWritesState& state = held_writes();
  const std::scoped_lock lock(state.mutex);
  return state.failed;
}

}  // namespace palisor::testing

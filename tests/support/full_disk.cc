/*
 * Wraps SQLite's default file system in one named "full-disk" whose writes fail with SQLITE_FULL
 * while a process-wide flag is set. SQLite allocates each file with room for File followed by the
 * real file's state; open hands that trailing area to the real xOpen and installs kMethods, which
 * forwards every call there except xWrite. FullDisk objects register the file system once and only
 * flip the flag, so all databases on it share one disk state.
 */
#include "support/full_disk.h"

#include <sqlite3.h>

#include <atomic>
#include <stdexcept>

namespace tavilon::test {
namespace {

// Atomic because the test thread flips it while other threads may be writing.
std::atomic<bool> full{false};
sqlite3_vfs* real = nullptr;

// Our file: the real one's methods behind ours, its state right after ours.
struct File {
  sqlite3_file base;
  // Lies just past File, inside the szOsFile bytes reserved in make_vfs.
  sqlite3_file* real_file() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
const sqlite3_io_methods* real_methods(sqlite3_file* f) { return of(f)->real_file()->pMethods; }

int write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  if (full) return SQLITE_FULL;
  return real_methods(f)->xWrite(of(f)->real_file(), data, amount, offset);
}

// Every other method is the real one's, on the real file.
template <auto Member, typename... Args>
int forward(sqlite3_file* f, Args... args) {
  return (real_methods(f)->*Member)(of(f)->real_file(), args...);
}

int close(sqlite3_file* f) { return forward<&sqlite3_io_methods::xClose>(f); }
// Returns void, so it cannot go through forward, which returns int.
void shm_barrier(sqlite3_file* f) { real_methods(f)->xShmBarrier(of(f)->real_file()); }

// Version 3 fills every slot through xUnfetch; entries are positional and follow the struct's
// field order.
const sqlite3_io_methods kMethods = {
    3,
    close,
    forward<&sqlite3_io_methods::xRead, void*, int, sqlite3_int64>,
    write,
    forward<&sqlite3_io_methods::xTruncate, sqlite3_int64>,
    forward<&sqlite3_io_methods::xSync, int>,
    forward<&sqlite3_io_methods::xFileSize, sqlite3_int64*>,
    forward<&sqlite3_io_methods::xLock, int>,
    forward<&sqlite3_io_methods::xUnlock, int>,
    forward<&sqlite3_io_methods::xCheckReservedLock, int*>,
    forward<&sqlite3_io_methods::xFileControl, int, void*>,
    forward<&sqlite3_io_methods::xSectorSize>,
    forward<&sqlite3_io_methods::xDeviceCharacteristics>,
    forward<&sqlite3_io_methods::xShmMap, int, int, int, void volatile**>,
    forward<&sqlite3_io_methods::xShmLock, int, int, int>,
    shm_barrier,
    forward<&sqlite3_io_methods::xShmUnmap, int>,
    forward<&sqlite3_io_methods::xFetch, sqlite3_int64, int, void**>,
    forward<&sqlite3_io_methods::xUnfetch, sqlite3_int64, void*>,
};

int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = of(f);
  // Left null unless the real open yields methods, so SQLite does not close a file that never
  // opened.
  file->base.pMethods = nullptr;
  const int rc = real->xOpen(real, name, file->real_file(), flags, out_flags);
  if (file->real_file()->pMethods != nullptr) file->base.pMethods = &kMethods;
  return rc;
}

sqlite3_vfs make_vfs() {
  real = sqlite3_vfs_find(nullptr);
  if (real == nullptr || real->iVersion < 3) throw std::runtime_error("no default SQLite vfs");
  sqlite3_vfs vfs = *real;
  vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
  vfs.zName = "full-disk";
  vfs.pNext = nullptr;
  vfs.xOpen = open;
  return vfs;
}

}  // namespace

FullDisk::FullDisk() {
  // Statics run once per process; the file system is registered without becoming the default.
  static sqlite3_vfs vfs = make_vfs();
  static const int registered = sqlite3_vfs_register(&vfs, 0);
  if (registered != SQLITE_OK) throw std::runtime_error("cannot register the full-disk vfs");
  full = false;
}

FullDisk::~FullDisk() { full = false; }

void FullDisk::fill() { full = true; }
void FullDisk::free_space() { full = false; }

std::string FullDisk::uri(const std::string& path) { return "file:" + path + "?vfs=full-disk"; }

}  // namespace tavilon::test

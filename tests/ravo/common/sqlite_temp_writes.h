// The bytes SQLite writes to its temporary files (sorts, materialised
// subqueries, temporary tables that outgrow memory), and those it writes to
// the database files and their logs, counted by a VFS laid over the default
// one and made the default, for the connections opened after `install`. The
// counts cover every thread of the process.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ravo::testing {

class SqliteTempWrites {
 public:
  // Lays the counting VFS over the default one, once per process.
  static void install() {
    static const bool done = [] {
      base_ = sqlite3_vfs_find(nullptr);
      vfs_ = *base_;
      vfs_.zName = "temp-writes";
      vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
      vfs_.xOpen = &open;
      return sqlite3_vfs_register(&vfs_, 1) == SQLITE_OK;
    }();
    (void)done;
  }
  static int64_t bytes() { return bytes_.load(); }
  // What went to the database at `path` and its write-ahead log: what a disk
  // is asked to hold of them.
  static int64_t databaseBytes(const std::string& path) {
    return counter(path)->load() + counter(path + "-wal")->load();
  }

 private:
  struct File {
    sqlite3_file base;
    const sqlite3_io_methods* inner;
    bool temp;
    // A database's or a log's; none for the others.
    std::atomic<int64_t>* written;
    // The default VFS's file follows.
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  static File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

  // The count of the file at `path`, made at its first use and kept for the
  // process.
  static std::atomic<int64_t>* counter(const std::string& path) {
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<std::atomic<int64_t>>> counts;
    std::lock_guard<std::mutex> g(lock);
    auto& c = counts[path];
    if (!c) c = std::make_unique<std::atomic<int64_t>>(0);
    return c.get();
  }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags,
                  int* outFlags) {
    File* file = of(f);
    std::memset(file, 0, sizeof(File));
    int rc = base_->xOpen(base_, name, file->real(), flags, outFlags);
    if (rc != SQLITE_OK || !file->real()->pMethods) return rc;
    file->inner = file->real()->pMethods;
    file->temp = (flags & (SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL |
                           SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_SUBJOURNAL)) != 0;
    if (name && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0)
      file->written = counter(name);
    static const sqlite3_io_methods methods = makeMethods();
    // Forwarding needs the same version of methods as the file it wraps.
    file->base.pMethods = &methods;
    return rc;
  }

  static sqlite3_io_methods makeMethods() {
    sqlite3_io_methods m{};
    m.iVersion = 3;
    m.xClose = [](sqlite3_file* f) { return of(f)->inner->xClose(of(f)->real()); };
    m.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 at) {
      return of(f)->inner->xRead(of(f)->real(), b, n, at);
    };
    m.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 at) {
      if (of(f)->temp) bytes_ += n;
      if (of(f)->written) *of(f)->written += n;
      return of(f)->inner->xWrite(of(f)->real(), b, n, at);
    };
    m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      return of(f)->inner->xTruncate(of(f)->real(), size);
    };
    m.xSync = [](sqlite3_file* f, int flags) { return of(f)->inner->xSync(of(f)->real(), flags); };
    m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
      return of(f)->inner->xFileSize(of(f)->real(), size);
    };
    m.xLock = [](sqlite3_file* f, int l) { return of(f)->inner->xLock(of(f)->real(), l); };
    m.xUnlock = [](sqlite3_file* f, int l) { return of(f)->inner->xUnlock(of(f)->real(), l); };
    m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return of(f)->inner->xCheckReservedLock(of(f)->real(), out);
    };
    m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return of(f)->inner->xFileControl(of(f)->real(), op, arg);
    };
    m.xSectorSize = [](sqlite3_file* f) { return of(f)->inner->xSectorSize(of(f)->real()); };
    m.xDeviceCharacteristics = [](sqlite3_file* f) {
      return of(f)->inner->xDeviceCharacteristics(of(f)->real());
    };
    m.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
      return of(f)->inner->xShmMap(of(f)->real(), region, size, extend, out);
    };
    m.xShmLock = [](sqlite3_file* f, int at, int n, int flags) {
      return of(f)->inner->xShmLock(of(f)->real(), at, n, flags);
    };
    m.xShmBarrier = [](sqlite3_file* f) { of(f)->inner->xShmBarrier(of(f)->real()); };
    m.xShmUnmap = [](sqlite3_file* f, int del) {
      return of(f)->inner->xShmUnmap(of(f)->real(), del);
    };
    m.xFetch = [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
      return of(f)->inner->xFetch(of(f)->real(), at, n, out);
    };
    m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 at, void* p) {
      return of(f)->inner->xUnfetch(of(f)->real(), at, p);
    };
    return m;
  }

  static inline sqlite3_vfs* base_ = nullptr;
  static inline sqlite3_vfs vfs_{};
  static inline std::atomic<int64_t> bytes_{0};
};

}  // namespace ravo::testing

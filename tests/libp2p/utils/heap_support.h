// The bytes the process's allocator has handed out and not yet taken back, for
// tests that bound what a peer can make us hold. Under AddressSanitizer or
// ThreadSanitizer, whose runtimes keep a heap of their own that glibc does not
// see, their allocator answers; otherwise glibc's. And the process's resident
// size, its peak and the bytes it has written, for the figures a test
// prints, and the most it held at once over a stretch of a test
// (`PeakMemory`).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/test_support.h"

#ifdef RAVO_TEST_SANITIZED
// Declared here: g++ does not ship the sanitizers' allocator header.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace ravo::testing {

inline size_t heapInUse() {
#ifdef RAVO_TEST_SANITIZED
  return __sanitizer_get_current_allocated_bytes();
#else
  // Chunks in use in the arena, and those glibc mapped on their own.
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// The pages of the process in memory, in bytes.
inline int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// The most pages of the process in memory at once since the last
// `resetPeakResident`, in bytes.
inline int64_t peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  return 0;
}
inline void resetPeakResident() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The bytes the process has passed to write calls so far (/proc/self/io
// wchar: a database's log, its checkpoints, the log lines); -1 without it.
inline int64_t writtenBytes() {
  std::FILE* io = std::fopen("/proc/self/io", "r");
  if (io == nullptr) return -1;
  char key[64];
  long long value = 0, wchar = -1;
  while (std::fscanf(io, "%63s %lld", key, &value) == 2)
    if (std::string(key) == "wchar:") wchar = value;
  std::fclose(io);
  return wchar;
}

// The most the process held at once from its making on, above what it held
// then: the peak of its resident size, the kernel's high-water mark (reset at
// the making); under a sanitizer, whose allocator keeps freed blocks aside
// for a while and so grows the resident size with what was let go of, the
// most its allocator had handed out, sampled every millisecond by a thread of
// its own (what is held for less than that may be missed).
class PeakMemory {
 public:
  PeakMemory() {
#ifdef RAVO_TEST_SANITIZED
    start_ = static_cast<int64_t>(heapInUse());
    most_ = start_;
    sampler_ = std::thread([this] {
      while (!done_.load()) {
        const auto held = static_cast<int64_t>(heapInUse());
        if (held > most_.load()) most_.store(held);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
#else
    resetPeakResident();
    start_ = residentBytes();
#endif
  }
  ~PeakMemory() {
#ifdef RAVO_TEST_SANITIZED
    done_.store(true);
    sampler_.join();
#endif
  }
  PeakMemory(const PeakMemory&) = delete;
  PeakMemory& operator=(const PeakMemory&) = delete;

  // The most held so far, above the start.
  int64_t above() const {
#ifdef RAVO_TEST_SANITIZED
    return most_.load() - start_;
#else
    return std::max(peakResidentBytes(), residentBytes()) - start_;
#endif
  }
  // What is held now, above the start.
  int64_t now() const {
#ifdef RAVO_TEST_SANITIZED
    return static_cast<int64_t>(heapInUse()) - start_;
#else
    return residentBytes() - start_;
#endif
  }

 private:
  int64_t start_ = 0;
#ifdef RAVO_TEST_SANITIZED
  std::atomic<int64_t> most_{0};
  std::atomic<bool> done_{false};
  std::thread sampler_;
#endif
};

}  // namespace ravo::testing

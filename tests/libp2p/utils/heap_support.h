// The bytes the process's allocator has handed out and not yet taken back, for
// tests that bound what a peer can make us hold. Under AddressSanitizer or
// ThreadSanitizer, whose runtimes keep a heap of their own that glibc does not
// see, their allocator answers; otherwise glibc's. And the process's resident
// size, its peak, and the bytes it has written, for the figures a test
// prints.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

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

}  // namespace ravo::testing

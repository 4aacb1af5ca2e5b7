// The bytes the process's allocator has handed out and not yet taken back, for
// tests that bound what a peer can make us hold. Under AddressSanitizer or
// ThreadSanitizer, whose runtimes keep a heap of their own that glibc does not
// see, their allocator answers; otherwise glibc's. And the process's resident
// size, for the figures a test prints.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>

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

}  // namespace ravo::testing

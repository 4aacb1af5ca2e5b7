// `sourcePath`: where a source file named by `__FILE__` is, from any working
// directory. A compiler cache with a base directory hands the compiler the
// paths under the source tree relative to the build tree, where ninja runs
// it, so `__FILE__` can be relative to the build tree; the test and benchmark
// programs are in <build tree>/bin/. Any thread.
#pragma once

#include <filesystem>
#include <system_error>

namespace ravo::testing {

inline std::filesystem::path sourcePath(const char* file) {
  namespace fs = std::filesystem;
  fs::path path(file);
  if (path.is_absolute()) return path;
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return path;
  return (program.parent_path().parent_path() / path).lexically_normal();
}

}  // namespace ravo::testing

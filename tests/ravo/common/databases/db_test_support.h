// Helpers of the database tests beside TempDir: a working directory held for a
// scope.
#pragma once

#include <filesystem>
#include <string>

#include "ravo/common/databases/temp_dir.h"

namespace ravo::testing {

// Runs in `dir` while alive.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

}  // namespace ravo::testing

// A fresh directory under /tmp for the database tests, removed with the object.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace ravo::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ravo_db_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace ravo::testing

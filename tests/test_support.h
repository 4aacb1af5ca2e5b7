// Helpers shared by the test suites.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace ravo::testing {

// The path of a file under tests/testdata (published test vectors).
inline std::string testdataPath(const std::string& rel) {
  const char* root = std::getenv("RAVO_TESTDATA");
  return std::string(root ? root : "tests/testdata") + "/" + rel;
}

// Whether this is a CI run (CI=true, as CI services set it). There every
// service and tool that scripts/setup installs is part of the run: a test that
// finds one missing fails with the reason instead of skipping.
inline bool inCi() {
  const char* ci = std::getenv("CI");
  return ci && (std::string(ci) == "true" || std::string(ci) == "1");
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace ravo::testing

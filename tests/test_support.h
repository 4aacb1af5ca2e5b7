// Helpers shared by the test suites.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// Defined under AddressSanitizer or ThreadSanitizer, whose runtimes make the
// code several times slower and keep a heap of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RAVO_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RAVO_TEST_SANITIZED 1
#endif
#endif

namespace ravo::testing {

#ifdef RAVO_TEST_SANITIZED
inline constexpr bool SanitizedBuild = true;
#else
inline constexpr bool SanitizedBuild = false;
#endif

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

// What a test does when something it needs is missing or refused here: under
// CI it fails with the reason, so that the run cannot pass on tests that never
// ran; elsewhere it skips, saying why. Returns from the calling function either
// way, as GTEST_SKIP does (a test body, SetUp or another void function of a
// GoogleTest file).
#define RAVO_MISSING(why)                                                            \
  do {                                                                               \
    const std::string ravoWhy_ = (why);                                              \
    if (::ravo::testing::inCi()) GTEST_FAIL() << ravoWhy_ << " (required under CI)"; \
    GTEST_SKIP() << ravoWhy_;                                                        \
  } while (0)

// RAVO_MISSING(why) unless `condition` holds.
#define RAVO_REQUIRE(condition, why)     \
  do {                                   \
    if (!(condition)) RAVO_MISSING(why); \
  } while (0)

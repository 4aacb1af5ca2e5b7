// Helpers shared by the test suites.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

// Defined under AddressSanitizer or ThreadSanitizer, whose runtimes keep a
// heap of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RAVO_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RAVO_TEST_SANITIZED 1
#endif
#endif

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

// Whether this host has IPv6 on loopback: a socket can be bound to ::1. (A
// kernel with IPv6 can still have it turned off on lo, where making the
// socket works and binding it fails.)
inline bool ipv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return bound;
}

// How long the thread whose scheduler statistics `schedstat` holds (the
// caller, by default) has waited for a core, in seconds; 0 where the kernel
// keeps no such statistics. What a busy machine, not the code, made it wait.
inline double coreWaitedSeconds(const std::string& schedstat = "/proc/thread-self/schedstat") {
  std::ifstream in(schedstat);
  unsigned long long cpu = 0, wait = 0;
  in >> cpu >> wait;
  return static_cast<double>(wait) / 1e9;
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

namespace ravo::testing {

// The rows of a table that need something this host lacks (IPv6 on loopback,
// say). The test runs the other rows, then ends with RAVO_MISSING_ROWS, which
// names the rows left out: under CI they fail the test instead of dropping out
// without a word.
struct MissingRows {
  explicit MissingRows(std::string lacking) : why(std::move(lacking)) {}

  std::string why;    // what the host lacks
  std::string names;  // the rows left out, comma-separated

  // Whether to leave out the row `name`, which cannot run when `missing`.
  bool leaveOut(bool missing, const std::string& name) {
    if (missing) names += (names.empty() ? "" : ", ") + name;
    return missing;
  }
};

}  // namespace ravo::testing

#define RAVO_MISSING_ROWS(rows)                                                         \
  do {                                                                                  \
    if (!(rows).names.empty()) RAVO_MISSING((rows).why + ": left out " + (rows).names); \
  } while (0)

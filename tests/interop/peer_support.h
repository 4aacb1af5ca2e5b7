// What our interop programs (ravo_test_peer, ravo_light_peer) share: their
// failure, the reading of their command lines, their log records on stderr
// when RAVO_TEST_PEER_LOG names a level, and the wait for the end of stdin,
// the sign that the runner is done with them.
//
// Each program runs one loop on its main thread; `waitForStdinEnd` watches
// stdin from a thread of its own and wakes that loop.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "dravent/dravent.h"
#include "dravent/threadsync.h"
#include "foundation/errors.h"
#include "foundation/quillspire/log.h"

namespace ravo::interop {

RAVO_ERROR_CLASS(PeerFailure, CatchableError);

// The arguments after a flag, each failure naming the flag.
class ArgReader {
 public:
  ArgReader(int argc, char** argv) : argc_(argc), argv_(argv) {}
  // The value after argument `i`, which then stands on it.
  std::string value(int& i) const {
    if (i + 1 >= argc_) throw PeerFailure(std::string(argv_[i]) + " needs a value");
    return argv_[++i];
  }
  // An integer value from `low` to `high`.
  long integer(int& i, long low, long high, const std::string& what) const {
    std::string name = argv_[i];
    std::string v = value(i);
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || n < low || n > high)
      throw PeerFailure(name + " needs " + what);
    return n;
  }
  int count(int& i) const { return static_cast<int>(integer(i, 1, 100000, "a positive integer")); }

 private:
  int argc_;
  char** argv_;
};

inline void logToStderr() {
  const char* level = std::getenv("RAVO_TEST_PEER_LOG");
  if (level == nullptr || *level == '\0') return;
  defaultQuillspireStreamOutputs[0].writer = [](LogLevel, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
  defaultQuillspireStreamOutputs[0].colors = false;
  setLogLevel(parseEnum<LogLevel>(level));
}

// Runs the loop until stdin ends.
inline void waitForStdinEnd() {
  auto ended = ThreadSignalPtr::create().value();
  std::thread watcher([ended] {
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    (void)ended.fireSync();
  });
  waitFor(ended.wait());
  watcher.join();
  (void)ended.close();
}

}  // namespace ravo::interop

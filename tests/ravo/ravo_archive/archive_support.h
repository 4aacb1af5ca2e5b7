// Helpers of the archive tests: messages with chosen times and hashes, a test
// clock whose sleeps the test ends, a temporary directory, and the sqlite3
// tool as the independent reader of database files.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dravent/asyncfutures.h"
#include "ravo/common/databases/db_test_support.h"
#include "ravo/ravo_archive/driver.h"

namespace ravo::testing {

inline RavoMessage message(node::Timestamp ts, std::string contentTopic = "/app/1/chat/proto",
                           Bytes payload = {1, 2, 3}) {
  RavoMessage m;
  m.timestamp = ts;
  m.contentTopic = std::move(contentTopic);
  m.payload = std::move(payload);
  return m;
}

// A hash whose first byte orders it.
inline RavoMessageHash hashOf(uint8_t first, uint8_t last = 1) {
  RavoMessageHash h;
  h.data[0] = first;
  h.data[31] = last;
  return h;
}

template <class T>
T value(ArchiveFuture<T> f) {
  return waitFor(f).value();
}

template <class T>
std::string errorOf(ArchiveFuture<T> f) {
  auto r = waitFor(f);
  return r.isErr() ? r.error() : "<ok>";
}

// The wall clock and the loops' sleeps under the test's hand: each sleep is
// recorded and stays pending until the test ends it.
class TestClock {
 public:
  node::Timestamp now = 1'700'000'000'000'000'000;
  std::vector<Duration> asked;
  std::vector<Future<void, CancelOnly>> pending;

  std::function<node::Timestamp()> wall() {
    return [this] { return now; };
  }
  std::function<Future<void, CancelOnly>(Duration)> sleeper() {
    return [this](Duration d) {
      asked.push_back(d);
      auto f = Future<void, CancelOnly>::init("TestClock.sleep");
      pending.push_back(f);
      return f;
    };
  }
  // Ends the latest sleep and lets the loop run on.
  void wake() {
    auto f = pending.back();
    f.complete();
    waitFor(sleepAsync(ZeroDuration));
  }
};

// The sqlite3 tool's output for `sql` on the file.
inline std::string sqlite3Tool(const std::string& file, const std::string& sql) {
  std::string cmd = "sqlite3 '" + file + "' \"" + sql + "\" 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "<popen failed>";
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

}  // namespace ravo::testing

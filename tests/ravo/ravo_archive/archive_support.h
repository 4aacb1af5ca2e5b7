// Helpers of the archive tests: messages with chosen times and hashes, a test
// clock whose sleeps the test ends, a temporary directory, the sqlite3 tool
// as the independent reader of database files, and the check of a driver's
// page cut at its bytes.
#pragma once

#include <gtest/gtest.h>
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

// A driver's page of six rows read under bounds on its bytes (`page` of a
// bound; `bytesOf` as the driver counts a row): two rows reach a bound of
// their bytes, and the row after them comes by its hash alone; a bound a byte
// larger takes a third; one the six stay below cuts nothing.
template <class Page, class BytesOf>
void expectCutAtBytes(Page page, BytesOf bytesOf) {
  const auto all = page(UnboundedPageBytes);
  ASSERT_EQ(all.size(), 6u);
  const int64_t two = bytesOf(all[0]) + bytesOf(all[1]);
  for (auto [bound, whole] : {std::pair{two, size_t{2}}, std::pair{two + 1, size_t{3}}}) {
    const auto cut = page(bound);
    ASSERT_EQ(cut.size(), whole + 1);
    for (size_t i = 0; i < whole; ++i) EXPECT_EQ(cut[i], all[i]) << i;
    EXPECT_EQ(cut[whole].hash, all[whole].hash);
    EXPECT_TRUE(cut[whole].message.payload.empty());
    EXPECT_TRUE(cut[whole].pubsubTopic.empty());
  }
  EXPECT_EQ(page(6 * bytesOf(all[0]) + 1), all);
}

}  // namespace ravo::testing

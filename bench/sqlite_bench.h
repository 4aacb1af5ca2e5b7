// What the SQLite benchmarks share: a database's files (with its WAL and
// shared-memory files), the checks of their bare C loops, the p50 and p99 of
// each query case, kept for the summary printed after the run, the bytes the
// process has written, and the pace of a relayed flood. Used from the
// benchmark's one thread.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dravent/asyncfutures.h"
#include "dravent/timer.h"

namespace bench {

inline void removeDbFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

// A failed call of a bare loop ends the benchmark with SQLite's message.
inline void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

inline void exec(sqlite3* db, const std::string& sql) {
  check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db);
}

// The bytes this process has passed to write calls so far (/proc/self/io
// wchar): SQLite's WAL and checkpoint writes, and the log. 0 without it.
inline long long writtenBytes() {
  std::FILE* io = std::fopen("/proc/self/io", "r");
  if (io == nullptr) return 0;
  char key[64];
  long long value = 0, wchar = 0;
  while (std::fscanf(io, "%63s %lld", key, &value) == 2)
    if (std::string(key) == "wchar:") wchar = value;
  std::fclose(io);
  return wchar;
}

// One run of a relayed flood: `store(i)` for messages 0 to `count` - 1 at
// 3,000 a second (three per millisecond, the loop running between), then
// `finish()`, which awaits what is pending and closes the archive. Counted:
// the bytes written per message, close and final checkpoint included, and
// the messages stored per second of the run.
template <class Store, class Finish>
void runPacedFlood(benchmark::State& state, int64_t count, Store store, Finish finish) {
  const long long before = writtenBytes();
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < count; ++i) {
    store(i);
    if (i % 3 == 2) ravo::waitFor(ravo::sleepAsync(ravo::milliseconds(1)));
  }
  finish();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["written_per_msg"] =
      static_cast<double>(writtenBytes() - before) / static_cast<double>(count);
  state.counters["stored_per_s"] = static_cast<double>(count) / seconds;
}

// p50 and p99 in µs of each query case, by name.
inline std::map<std::string, std::pair<double, double>>& percentiles() {
  static std::map<std::string, std::pair<double, double>> p;
  return p;
}

// The case's name: the benchmark's, then its two arguments.
inline std::string nameOf(const char* bench, benchmark::State& state) {
  return std::string(bench) + "/" + std::to_string(state.range(0)) + "/" +
         std::to_string(state.range(1));
}

inline void recordPercentiles(benchmark::State& state, const std::string& name,
                              std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  double p50 = us[us.size() / 2], p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  percentiles()[name] = {p50, p99};
}

}  // namespace bench

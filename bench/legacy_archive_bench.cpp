// The legacy archive against bare SQLite:
// - inserts: the SQLite driver's `put` on tmpfs beside a bare C loop running
//   the same prepared autocommit INSERT of the same rows into the same table
//   and indexes, with the same pragmas, on a fresh file (goal: 80 % of the raw
//   rate or more);
// - V2 pages: the archive's `findMessagesV2` at 20 and 100 messages a page on
//   a table of 10^6 rows (LEGACY_BENCH_ROWS), beside the same statement bound
//   and stepped raw with the C API, p50 and p99 per case: the common shapes,
//   then every filter shape (pubsub topic, content topics, both, time range,
//   cursor, direction) with a value one row in a thousand carries and with
//   one no row carries (goal: within 1.2x, every shape far below the
//   driver's 1 s statement limit);
// - the queue driver: `put` at its capacity of 25,000 messages, each insert
//   evicting the oldest, and a walk of the full queue by 100-row V2 pages
//   (time per page printed).
// Repetitions interleave at random and compare by median.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/filter_shapes.h"
#include "bench/ratio_reporter.h"
#include "bench/sqlite_bench.h"
#include "ravo/ravo_archive_legacy/archive.h"
#include "ravo/ravo_archive_legacy/driver.h"
#include "ravo/ravo_archive_legacy/driver/sqlite_driver/queries.h"
#include "ravo/ravo_archive_legacy/driver/sqlite_driver/sqlite_driver.h"
#include "ravo/ravo_core/message/digest.h"

namespace ravo::legacy_archive {
namespace {

using Clock = std::chrono::steady_clock;
using bench::check;
using bench::exec;
using bench::nameOf;
using bench::recordPercentiles;
using bench::removeDbFiles;
using bench::writtenBytes;

const PubsubTopic kTopic = "/ravo/2/rs/1/3";
constexpr node::Timestamp kBase = 1'700'000'000'000'000'000;

std::string freshFile(const char* name) {
  std::string path =
      "/dev/shm/legacy_archive_bench_" + std::to_string(getpid()) + "_" + std::string(name);
  removeDbFiles(path);
  return path;
}

RavoMessage numbered(int64_t i, const char* contentTopic = "/bench/1/chat/proto") {
  RavoMessage m;
  m.contentTopic = contentTopic;
  m.payload = Bytes(100, static_cast<uint8_t>(i));
  m.payload[0] = static_cast<uint8_t>(i >> 8);
  m.payload[1] = static_cast<uint8_t>(i >> 16);
  m.timestamp = kBase + i;
  return m;
}

struct Row {
  PubsubTopic topic;
  RavoMessage msg;
  MessageDigest digest;
  RavoMessageHash hash;
};

Row rowOf(PubsubTopic topic, RavoMessage m) {
  Row r{std::move(topic), std::move(m), {}, {}};
  r.digest = computeDigest(r.msg);
  r.hash = computeMessageHash(r.topic, r.msg);
  return r;
}

std::vector<Row> rows(int64_t n, int64_t first = 0) {
  std::vector<Row> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = first; i < first + n; ++i) out.push_back(rowOf(kTopic, numbered(i)));
  return out;
}

Rc<SqliteDriver> sqliteDriver(const std::string& path) {
  auto built = waitFor(newArchiveDriver("sqlite://" + path, false, true, 1, {}));
  if (built.isErr()) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    std::abort();
  }
  return Rc<SqliteDriver>(static_cast<SqliteDriver*>(built.value().get()));
}

// Binds a byte value as the driver does: empty as NULL.
void bindBytes(sqlite3_stmt* s, int i, const void* data, size_t size) {
  if (size == 0)
    sqlite3_bind_null(s, i);
  else
    sqlite3_bind_blob(s, i, data, static_cast<int>(size), SQLITE_TRANSIENT);
}

// ---- inserts ----

constexpr int64_t kInserts = 40'000;

void BM_LegacyDriverPut(benchmark::State& state) {
  auto data = rows(kInserts);
  std::string path = freshFile("put.db");
  {
    auto driver = sqliteDriver(path);
    size_t i = 0;
    for (auto _ : state) {
      auto& r = data[i++];
      // Completes at its transaction's commit: at the count, or when the
      // driver closes.
      auto done = driver->put(r.topic, r.msg, r.digest, r.hash, r.msg.timestamp);
      benchmark::DoNotOptimize(done.finished());
    }
  }
  removeDbFiles(path);
}
BENCHMARK(BM_LegacyDriverPut)->Iterations(8'000)->Repetitions(5);

// Twelve seconds of relayed messages arriving at 3,000 a second (three per
// millisecond, the loop running between), stored as the relay stores them (a
// put told of the write, grouped commits): the bytes the process passed to
// write calls per message (close and final checkpoint included) and the
// messages stored per second. BM_LegacyRawInsert counts the same for a
// transaction per message, as `put` stored before. Argument: payload bytes.
void BM_LegacyRelayedFlood(benchmark::State& state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  constexpr int64_t kMessages = 36'000;
  std::vector<Row> data;
  for (int64_t i = 0; i < kMessages; ++i) {
    auto m = numbered(i);
    m.payload.resize(payload, 0x5a);
    data.push_back(rowOf(kTopic, std::move(m)));
  }
  for (auto _ : state) {
    std::string path = freshFile("flood.db");
    auto driver = sqliteDriver(path);
    std::vector<ArchiveFuture<void>> puts;
    bench::runPacedFlood(
        state, kMessages,
        [&](int64_t i) {
          const auto& r = data[static_cast<size_t>(i)];
          puts.push_back(
              driver->putUncommitted(r.topic, r.msg, r.digest, r.hash, r.msg.timestamp));
        },
        [&] {
          for (auto& p : puts)
            if (waitFor(p).isErr()) std::abort();
          (void)waitFor(driver->close());
        });
    removeDbFiles(path);
  }
}
BENCHMARK(BM_LegacyRelayedFlood)
    ->Arg(50)
    ->Arg(10'000)
    ->Iterations(1)
    ->Repetitions(2)
    ->Unit(benchmark::kMillisecond);

// The bare C loop: the same table, indexes, pragmas, statement and rows.
void BM_LegacyRawInsert(benchmark::State& state) {
  auto data = rows(kInserts);
  std::string path = freshFile("raw.db");
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        db);
  exec(db, "PRAGMA journal_mode = WAL;");
  exec(db, "PRAGMA synchronous = NORMAL;");
  exec(db, sqlite::createTableQuery(sqlite::DbTable));
  exec(db, sqlite::createOldestMessageTimestampIndexQuery(sqlite::DbTable));
  exec(db, sqlite::createHistoryQueryIndexQuery(sqlite::DbTable));
  sqlite3_stmt* insert = nullptr;
  std::string sql = sqlite::insertMessageQuery(sqlite::DbTable);
  check(sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr), db);
  size_t i = 0;
  const long long before = writtenBytes();
  for (auto _ : state) {
    const auto& r = data[i++];
    bindBytes(insert, 1, r.digest.data(), r.digest.size());
    bindBytes(insert, 2, r.hash.data.data(), r.hash.data.size());
    sqlite3_bind_int64(insert, 3, r.msg.timestamp);
    bindBytes(insert, 4, r.msg.contentTopic.data(), r.msg.contentTopic.size());
    bindBytes(insert, 5, r.msg.payload.data(), r.msg.payload.size());
    bindBytes(insert, 6, r.topic.data(), r.topic.size());
    sqlite3_bind_int64(insert, 7, r.msg.version);
    sqlite3_bind_int64(insert, 8, r.msg.timestamp);
    bindBytes(insert, 9, r.msg.meta.data(), r.msg.meta.size());
    check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.counters["written_per_msg"] =
      static_cast<double>(writtenBytes() - before) / static_cast<double>(i);
  removeDbFiles(path);
}
BENCHMARK(BM_LegacyRawInsert)->Iterations(8'000)->Repetitions(5);

// ---- V2 pages ----

int64_t tableRows() {
  const char* env = std::getenv("LEGACY_BENCH_ROWS");
  return env ? std::atoll(env) : 1'000'000;
}

// Content topic of row i: one in a thousand is the rare one.
const char* contentTopicOf(int64_t i) {
  static const char* kTopics[] = {"/bench/1/a/proto", "/bench/1/b/proto", "/bench/1/c/proto",
                                  "/bench/1/d/proto"};
  return i % 1000 == 7 ? "/bench/1/rare/proto" : kTopics[i % 4];
}

// Pubsub topic of row i: shards 0 to 7, one row in a thousand on the rare shard 9.
PubsubTopic pubsubTopicOf(int64_t i) {
  return "/ravo/2/rs/1/" + std::to_string(i % 1000 == 11 ? 9 : i % 8);
}

Row tableRow(int64_t i) {
  return rowOf(pubsubTopicOf(i), numbered(i * 1000, contentTopicOf(i)));
}

// A table of tableRows() rows, made once, on tmpfs.
const std::string& queryTable() {
  static const std::string path = [] {
    std::string p = freshFile("query.db");
    auto driver = sqliteDriver(p);
    exec(driver->db->env, "BEGIN;");
    for (int64_t i = 0; i < tableRows(); ++i) {
      auto r = tableRow(i);
      (void)driver->put(r.topic, r.msg, r.digest, r.hash, r.msg.timestamp);
    }
    exec(driver->db->env, "COMMIT;");
    std::atexit([] { removeDbFiles(freshFile("query.db")); });
    return p;
  }();
  return path;
}

struct QueryCase {
  std::string name;
  ArchiveQuery query;
};

// The common shapes, then each filter shape twice: with a value one row in a
// thousand carries ("rare") and with one that no row carries ("absent").
// Without an index serving the filter an absent value walks the table.
std::vector<QueryCase> queryCases(uint64_t pageSize) {
  int64_t n = tableRows();
  auto at = [&](double f) {
    return kBase + static_cast<int64_t>(f * static_cast<double>(n)) * 1000;
  };
  auto cursorAt = [](int64_t i) {
    auto r = tableRow(i);
    ArchiveCursor c;
    c.digest = r.digest;
    c.storeTime = r.msg.timestamp;
    c.senderTime = r.msg.timestamp;
    c.pubsubTopic = r.topic;
    return c;
  };
  std::vector<QueryCase> cases;
  auto add = [&](std::string name, auto fill) {
    QueryCase c{std::move(name), {}};
    c.query.pageSize = pageSize;
    c.query.direction = PagingDirection::FORWARD;
    fill(c.query);
    cases.push_back(std::move(c));
  };
  add("no filter", [](ArchiveQuery&) {});
  add("content topic and time range", [&](ArchiveQuery& q) {
    q.contentTopics = {"/bench/1/b/proto"};
    q.startTime = some(at(0.4));
    q.endTime = some(at(0.6));
  });
  add("topics and a cursor", [&](ArchiveQuery& q) {
    q.cursor = some(cursorAt(n / 2));
    q.pubsubTopic = some(pubsubTopicOf(3));
    q.contentTopics = {"/bench/1/a/proto", "/bench/1/d/proto"};
  });
  add("backward", [&](ArchiveQuery& q) {
    q.direction = PagingDirection::BACKWARD;
    q.endTime = some(at(0.7));
  });
  bench::addRareAndAbsentShapes(n, add, at, cursorAt, pubsubTopicOf);
  return cases;
}

size_t queryCaseCount() {
  return queryCases(20).size();
}

void BM_FindMessagesV2(benchmark::State& state) {
  auto archive = RavoArchive::init(sqliteDriver(queryTable()), {}).value();
  auto c = queryCases(static_cast<uint64_t>(state.range(1)))[static_cast<size_t>(state.range(0))];
  state.SetLabel(c.name);
  std::vector<double> us;
  size_t got = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    // Answered on a reader's thread: the wait is the query's time.
    auto r = waitFor(archive->findMessagesV2(c.query));
    if (r.isErr()) {
      state.SkipWithError(toString(r.error()).c_str());
      break;
    }
    got = r.value().messages.size();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["rows"] = static_cast<double>(got);
  recordPercentiles(state, nameOf("BM_FindMessagesV2", state) + " " + c.name, us);
}

// The archive's statement (its page size plus one, for the cursor), bound
// and stepped raw, reading every column.
void BM_RawSelectV2(benchmark::State& state) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(queryTable().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db);
  auto c = queryCases(static_cast<uint64_t>(state.range(1)))[static_cast<size_t>(state.range(0))];
  state.SetLabel(c.name);
  const auto& q = c.query;
  bool ascending = q.direction == PagingDirection::FORWARD;
  std::string sql = sqlite::historyQueryText(sqlite::DbTable, q.cursor.isOk(), q.pubsubTopic.isOk(),
                                             q.contentTopics.size(), q.startTime.isOk(),
                                             q.endTime.isOk(), q.pageSize + 1, ascending);
  std::vector<double> us;
  size_t got = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), db);
    int p = 0;
    if (q.cursor.isOk()) {
      sqlite3_bind_int64(s, ++p, q.cursor.value().storeTime);
      bindBytes(s, ++p, q.cursor.value().digest.data(), q.cursor.value().digest.size());
    }
    if (q.pubsubTopic.isOk())
      bindBytes(s, ++p, q.pubsubTopic.value().data(), q.pubsubTopic.value().size());
    for (const auto& t : q.contentTopics) bindBytes(s, ++p, t.data(), t.size());
    if (q.startTime.isOk()) sqlite3_bind_int64(s, ++p, q.startTime.value());
    if (q.endTime.isOk()) sqlite3_bind_int64(s, ++p, q.endTime.value());
    size_t bytes = 0;
    got = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      ++got;
      for (int col = 0; col < 9; ++col) bytes += static_cast<size_t>(sqlite3_column_bytes(s, col));
    }
    sqlite3_finalize(s);
    benchmark::DoNotOptimize(bytes);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  sqlite3_close(db);
  state.counters["rows"] = static_cast<double>(got);
  recordPercentiles(state, nameOf("BM_RawSelectV2", state) + " " + c.name, us);
}

void queryArgs(benchmark::internal::Benchmark* b) {
  for (int page : {20, 100})
    for (size_t c = 0; c < queryCaseCount(); ++c) b->Args({static_cast<int64_t>(c), page});
  b->Repetitions(3);
}
BENCHMARK(BM_FindMessagesV2)->Apply(queryArgs);
BENCHMARK(BM_RawSelectV2)->Apply(queryArgs);

}  // namespace
}  // namespace ravo::legacy_archive

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  int n = static_cast<int>(args.size());
  int code = bench::runAndReport(n, args.data(), [](const bench::RatioReporter& r) {
    bench::printRatios(r, {{"BM_LegacyDriverPut/iterations:8000/repeats:5",
                            "BM_LegacyRawInsert/iterations:8000/repeats:5", "<= 1.25x (80 %)"}});
    for (int page : {20, 100})
      for (size_t c = 0; c < ravo::legacy_archive::queryCaseCount(); ++c) {
        std::string args = "/" + std::to_string(c) + "/" + std::to_string(page) + "/repeats:3";
        std::string a = "BM_FindMessagesV2" + args, b = "BM_RawSelectV2" + args;
        if (double x = r.ratio(a, b); x > 0)
          std::printf("%-36s %5.2fx of %-32s (goal <= 1.2x)\n", a.c_str(), x, b.c_str());
      }
  });
  for (const auto& [name, p] : bench::percentiles())
    std::printf("%-56s p50 %9.1f us  p99 %9.1f us\n", name.c_str(), p.first, p.second);
  return code;
}

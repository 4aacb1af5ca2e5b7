// The PostgreSQL archive on a throw-away server of its own (the tests'
// harness, on 127.0.0.1): the pool's round trips, the driver's writes (and the
// legacy archive's driver's, on the same tables), store
// queries on a million rows and the capacity and time trims, each beside a
// bare libpq program doing the same work on as many connections (and the
// queries beside the SQLite driver on the same rows). Without the server's
// packages the benchmarks report the reason and skip.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pg_support.h"
#include "ratio_reporter.h"
#include "ravo/common/databases/db_postgres/pgasyncpool.h"
#include "ravo/ravo_archive/archive.h"
#include "ravo/ravo_archive/driver/postgres_driver/migrations.h"
#include "ravo/ravo_archive/driver/postgres_driver/postgres_driver.h"
#include "ravo/ravo_archive/driver/sqlite_driver/sqlite_driver.h"
#include "ravo/ravo_archive_legacy/archive.h"
#include "ravo/ravo_archive_legacy/common.h"
#include "ravo/ravo_archive_legacy/driver/postgres_driver/postgres_driver.h"
#include "ravo/ravo_core/message/digest.h"
#include "ravo/ravo_core/time.h"

namespace {

using namespace ravo;
using ravo::testing::PgCluster;

PgCluster* server(benchmark::State& state) {
  PgCluster& pg = ravo::testing::sharedPg();
  if (!pg.running()) {
    state.SkipWithError(("no PostgreSQL server: " + pg.problem()).c_str());
    return nullptr;
  }
  return &pg;
}

// One database per benchmark, migrated by a driver.
std::string migratedDatabase(PgCluster& pg) {
  std::string db = pg.createDatabase();
  auto d = PostgresDriver::init(pg.url(db), 4, {}).value();
  auto m = waitFor(postgres_archive::migrate(d));
  if (m.isErr()) std::fprintf(stderr, "migration failed: %s\n", m.error().c_str());
  (void)waitFor(d->close());
  return db;
}

PGconn* bareConnection(PgCluster& pg, const std::string& db) {
  PGconn* c = PQconnectdb(pg.url(db).c_str());
  if (PQstatus(c) != CONNECTION_OK) std::fprintf(stderr, "bare connect: %s", PQerrorMessage(c));
  return c;
}

void check(PGresult* r, const char* what) {
  auto s = PQresultStatus(r);
  if (s != PGRES_TUPLES_OK && s != PGRES_COMMAND_OK && s != PGRES_PIPELINE_SYNC)
    std::fprintf(stderr, "%s: %s", what, PQresultErrorMessage(r));
  PQclear(r);
}

// ---- round trips ----

void BM_RoundTripPool(benchmark::State& state) {
  auto* pg = server(state);
  if (!pg) return;
  auto pool = PgAsyncPool::init(pg->url(pg->createDatabase()), 1).value();
  std::string got;
  PgDataProc read = [&got](const PGresult* r) { got = pgValue(r, 0, 0); };
  for (auto _ : state) {
    auto r = waitFor(pool->pgQuery("SELECT ?::text", {"ravo"}, read));
    if (r.isErr()) state.SkipWithError(r.error().c_str());
  }
  (void)waitFor(pool->close());
}
BENCHMARK(BM_RoundTripPool)->Iterations(100'000)->Unit(benchmark::kMicrosecond);

void BM_RoundTripBare(benchmark::State& state) {
  auto* pg = server(state);
  if (!pg) return;
  PGconn* c = bareConnection(*pg, pg->createDatabase());
  const char* values[] = {"ravo"};
  std::string got;
  for (auto _ : state) {
    PGresult* r = PQexecParams(c, "SELECT $1::text", 1, nullptr, values, nullptr, nullptr, 0);
    got = PQgetvalue(r, 0, 0);
    PQclear(r);
  }
  PQfinish(c);
}
BENCHMARK(BM_RoundTripBare)->Iterations(100'000)->Unit(benchmark::kMicrosecond);

// 16 queries at once on 8 connections, per iteration.
void BM_ConcurrentPool(benchmark::State& state) {
  auto* pg = server(state);
  if (!pg) return;
  auto pool = PgAsyncPool::init(pg->url(pg->createDatabase()), 8).value();
  for (auto _ : state) {
    std::vector<PgAsyncPool::QueryFuture> queries;
    for (int i = 0; i < 16; ++i) queries.push_back(pool->pgQuery("SELECT ?::text", {"ravo"}));
    for (auto& q : queries)
      if (waitFor(q).isErr()) state.SkipWithError("query failed");
  }
  (void)waitFor(pool->close());
}
BENCHMARK(BM_ConcurrentPool)->Iterations(5'000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ConcurrentBare(benchmark::State& state) {
  auto* pg = server(state);
  if (!pg) return;
  std::string db = pg->createDatabase();
  std::vector<PGconn*> conns;
  for (int i = 0; i < 8; ++i) conns.push_back(bareConnection(*pg, db));
  const char* values[] = {"ravo"};
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      for (auto* c : conns)
        PQsendQueryParams(c, "SELECT $1::text", 1, nullptr, values, nullptr, nullptr, 0);
      for (auto* c : conns)
        while (PGresult* r = PQgetResult(c)) PQclear(r);
    }
  }
  for (auto* c : conns) PQfinish(c);
}
BENCHMARK(BM_ConcurrentBare)->Iterations(5'000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- writes ----

const char* const kInsertRow =
    "INSERT INTO messages (id, messageHash, pubsubTopic, contentTopic, payload, version, "
    "timestamp, meta) VALUES ($1, $2, $3, $4, $5, $6, $7, CASE WHEN $8 = '' THEN NULL ELSE $8 END) "
    "ON CONFLICT DO NOTHING";
const char* const kInsertLookup =
    "INSERT INTO messages_lookup (messageHash, timestamp) VALUES ($1, $2) ON CONFLICT DO NOTHING";

struct Written {
  RavoMessageHash hash;
  RavoMessage message;
};

// A message never written before, timed now (inside the current hour).
Written freshMessage(uint64_t n) {
  Written w;
  w.message.contentTopic = "/app/1/bench/proto";
  w.message.payload = Bytes(100, uint8_t(n));
  w.message.timestamp = getNowInNanosecondTime();
  for (int i = 0; i < 8; ++i) w.message.payload[i] = uint8_t(n >> (8 * i));
  w.hash = computeMessageHash("/ravo/2/rs/1/0", w.message);
  return w;
}

// The current and the next hour, so that a message timed now has a partition.
void addHours(PostgresDriver& d) {
  int64_t hour = getNowInNanosecondTime() / 1'000'000'000 / 3600 * 3600;
  (void)waitFor(d.addPartition(hour));
  (void)waitFor(d.addPartition(hour + 3600));
}

// `writers` puts at once per iteration, on a driver whose write pool holds 25.
void BM_PutDriver(benchmark::State& state) {
  auto* pg = server(state);
  if (!pg) return;
  auto driver = PostgresDriver::init(pg->url(migratedDatabase(*pg)), 50, {}).value();
  addHours(*driver);
  uint64_t n = 0;
  const auto writers = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Written> batch;
    for (int64_t i = 0; i < writers; ++i) batch.push_back(freshMessage(n++));
    state.ResumeTiming();
    std::vector<ArchiveFuture<void>> puts;
    for (auto& w : batch) puts.push_back(driver->put(w.hash, "/ravo/2/rs/1/0", w.message));
    for (auto& p : puts)
      if (waitFor(p).isErr()) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(state.iterations() * writers);
  (void)waitFor(driver->close());
}
BENCHMARK(BM_PutDriver)
    ->Arg(1)
    ->Arg(8)
    ->Arg(25)
    ->Iterations(2'000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The legacy archive's driver, on the same tables and pools.
void BM_PutLegacyDriver(benchmark::State& state) {
  auto* pg = server(state);
  if (!pg) return;
  auto driver =
      legacy_archive::PostgresDriver::init(pg->url(migratedDatabase(*pg)), 50, {}).value();
  addHours(*driver->tables);
  uint64_t n = uint64_t(1) << 41;
  const auto writers = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Written> batch;
    for (int64_t i = 0; i < writers; ++i) batch.push_back(freshMessage(n++));
    state.ResumeTiming();
    std::vector<ArchiveFuture<void>> puts;
    for (auto& w : batch)
      puts.push_back(driver->put("/ravo/2/rs/1/0", w.message,
                                 legacy_archive::computeDigest(w.message), w.hash, 0));
    for (auto& p : puts)
      if (waitFor(p).isErr()) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(state.iterations() * writers);
  (void)waitFor(driver->close());
}
BENCHMARK(BM_PutLegacyDriver)
    ->Arg(1)
    ->Arg(8)
    ->Arg(25)
    ->Iterations(2'000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The same two-insert transaction in pipeline mode, one per connection at once.
void BM_PutBare(benchmark::State& state) {
  auto* pg = server(state);
  if (!pg) return;
  std::string db = migratedDatabase(*pg);
  {
    auto d = PostgresDriver::init(pg->url(db), 4, {}).value();
    addHours(*d);
    (void)waitFor(d->close());
  }
  const auto writers = state.range(0);
  std::vector<PGconn*> conns;
  for (int64_t i = 0; i < writers; ++i) {
    PGconn* c = bareConnection(*pg, db);
    check(PQprepare(c, "InsertRow", kInsertRow, 8, nullptr), "prepare");
    check(PQprepare(c, "InsertRowMessagesLookup", kInsertLookup, 2, nullptr), "prepare");
    PQenterPipelineMode(c);
    conns.push_back(c);
  }
  uint64_t n = uint64_t(1) << 40;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<std::string>> rows;
    for (int64_t i = 0; i < writers; ++i) {
      auto w = freshMessage(n++);
      auto digest = legacy_archive::computeDigest(w.message);
      rows.push_back({toHex(ByteView(digest.data(), digest.size())),
                      toHex(ByteView(w.hash.data.data(), w.hash.data.size())), "/ravo/2/rs/1/0",
                      w.message.contentTopic, toHex(ByteView(w.message.payload)), "0",
                      std::to_string(w.message.timestamp), ""});
    }
    state.ResumeTiming();
    for (int64_t i = 0; i < writers; ++i) {
      PGconn* c = conns[i];
      const auto& v = rows[i];
      const char* row[8];
      for (int k = 0; k < 8; ++k) row[k] = v[k].c_str();
      const char* lookup[] = {row[1], row[6]};
      PQsendQueryParams(c, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0);
      PQsendQueryPrepared(c, "InsertRow", 8, row, nullptr, nullptr, 0);
      PQsendQueryPrepared(c, "InsertRowMessagesLookup", 2, lookup, nullptr, nullptr, 0);
      PQsendQueryParams(c, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0);
      PQpipelineSync(c);
    }
    for (auto* c : conns) {
      // Four statements, each ending with a null result, then the sync.
      for (int k = 0; k < 4; ++k) {
        while (PGresult* r = PQgetResult(c)) check(r, "bare put");
      }
      check(PQgetResult(c), "sync");
    }
  }
  state.SetItemsProcessed(state.iterations() * writers);
  for (auto* c : conns) PQfinish(c);
}
BENCHMARK(BM_PutBare)
    ->Arg(1)
    ->Arg(8)
    ->Arg(25)
    ->Iterations(2'000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// ---- retention ----

constexpr int64_t kTrimRows = 1'300'000;
constexpr int64_t kTrimKeep = 1'150'000;
constexpr int64_t kTrimHour = 1'699'999'200;

// A migrated database with `hours` hourly partitions from kTrimHour and
// `rows` rows spread evenly over them (with their lookup rows), written by
// the server itself: row g has the hash g (64 hex digits), pubsub topic
// "/ravo/2/rs/1/<g % 5>" and content topic "/app/1/topic-<g % 20>/proto".
// `idOf` is the SQL of the id column of row g: the legacy driver reads a
// 64-digit digest as it is and computes one from the content otherwise.
std::string filledDatabase(PgCluster& pg, int64_t rows, int hours = 6,
                           const std::string& idOf = "md5(g::text)") {
  std::string db = migratedDatabase(pg);
  std::string sql;
  for (int h = 0; h < hours; ++h) {
    int64_t s = kTrimHour + h * 3600;
    sql += "CREATE TABLE messages_" + std::to_string(s) + "_" + std::to_string(s + 3600) +
           " PARTITION OF messages FOR VALUES FROM (" + std::to_string(s) + "000000000) TO (" +
           std::to_string(s + 3600) + "000000000);";
  }
  std::string spread = "(" + std::to_string(kTrimHour) + "000000000::bigint + g * (" +
                       std::to_string(int64_t(hours) * 3600'000'000'000) + " / " +
                       std::to_string(rows) + "))";
  sql +=
      "INSERT INTO messages (id, messageHash, pubsubTopic, contentTopic, payload, version, "
      "timestamp, meta) SELECT " + idOf + ", lpad(to_hex(g), 64, '0'), '/ravo/2/rs/1/' || (g % "
      "5), '/app/1/topic-' || (g % 20) || '/proto', md5((-g)::text), 0, " +
      spread + ", NULL FROM generate_series(0, " + std::to_string(rows - 1) + ") g;";
  sql +=
      "INSERT INTO messages_lookup (messageHash, timestamp) SELECT messageHash, timestamp FROM "
      "messages;";
  auto r = pg.psql(db, sql);
  if (r.status != 0) std::fprintf(stderr, "fill failed: %s\n", r.output.c_str());
  // Vacuumed as the server's autovacuum leaves a table after a million inserts:
  // otherwise the first side timed pays for setting every row's visibility
  // bits, and races the autovacuum that the insertions started.
  r = pg.psql(db, "VACUUM ANALYZE");
  if (r.status != 0) std::fprintf(stderr, "vacuum failed: %s\n", r.output.c_str());
  return db;
}

// A driver trimming a database of kTrimRows rows (its partitions listed), the
// trim alone timed; the rows left are the "kept" counter.
template <class Trim>
void timeTrim(benchmark::State& state, Trim trim) {
  auto* pg = server(state);
  if (!pg) return;
  for (auto _ : state) {
    state.PauseTiming();
    std::string db = filledDatabase(*pg, kTrimRows);
    auto driver = PostgresDriver::init(pg->url(db), 4, {}).value();
    (void)waitFor(driver->refreshPartitionsInfo());
    // Both pools connected, as the raw side's connection is, and as a running
    // node's are: a first connection's log-in is not the trim's.
    (void)waitFor(driver->performWriteQuery("SELECT 1"));
    state.ResumeTiming();
    auto r = waitFor(trim(*driver));
    state.PauseTiming();
    if (r.isErr()) state.SkipWithError(r.error().c_str());
    state.counters["kept"] = std::stod(pg->psql(db, "SELECT count(*) FROM messages").output);
    (void)waitFor(driver->close());
    state.ResumeTiming();
  }
}

void BM_CapacityTrimDriver(benchmark::State& state) {
  timeTrim(state,
           [](PostgresDriver& d) { return d.deleteOldestMessagesNotWithinLimit(kTrimKeep); });
}
BENCHMARK(BM_CapacityTrimDriver)->Iterations(1)->Unit(benchmark::kMillisecond);

// The cut-off row found, then both tables trimmed below it, sent raw; with
// `counted`, the rows counted first, as a program that is not told the count
// must (the driver's three statements).
void rawTrim(benchmark::State& state, bool counted) {
  auto* pg = server(state);
  if (!pg) return;
  for (auto _ : state) {
    state.PauseTiming();
    std::string db = filledDatabase(*pg, kTrimRows);
    PGconn* c = bareConnection(*pg, db);
    state.ResumeTiming();
    int64_t rows = kTrimRows;
    if (counted) {
      PGresult* count = PQexec(c, "SELECT COUNT(1) FROM messages");
      rows = std::stoll(PQgetvalue(count, 0, 0));
      PQclear(count);
    }
    const std::string offset = std::to_string(rows - kTrimKeep);
    const char* offsetValue[] = {offset.c_str()};
    PGresult* cut = PQexecParams(c,
                                 "SELECT timestamp, messageHash FROM messages ORDER BY timestamp "
                                 "ASC, messageHash ASC OFFSET $1 LIMIT 1",
                                 1, nullptr, offsetValue, nullptr, nullptr, 0);
    const char* bound[] = {PQgetvalue(cut, 0, 0), PQgetvalue(cut, 0, 1)};
    check(PQexecParams(c, "DELETE FROM messages WHERE (timestamp, messageHash) < ($1, $2)", 2,
                       nullptr, bound, nullptr, nullptr, 0),
          "raw trim");
    check(PQexecParams(c, "DELETE FROM messages_lookup WHERE (timestamp, messageHash) < ($1, $2)",
                       2, nullptr, bound, nullptr, nullptr, 0),
          "raw lookup trim");
    PQclear(cut);
    state.PauseTiming();
    PQfinish(c);
    state.counters["kept"] = std::stod(pg->psql(db, "SELECT count(*) FROM messages").output);
    state.ResumeTiming();
  }
}

void BM_CapacityTrimRaw(benchmark::State& state) { rawTrim(state, false); }
BENCHMARK(BM_CapacityTrimRaw)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CapacityTrimRawCounted(benchmark::State& state) { rawTrim(state, true); }
BENCHMARK(BM_CapacityTrimRawCounted)->Iterations(1)->Unit(benchmark::kMillisecond);

// A cut-off just past the oldest partition's end: that partition is dropped
// and the rows of the next one before the cut-off deleted.
void BM_TimeTrimDriver(benchmark::State& state) {
  timeTrim(state, [](PostgresDriver& d) {
    return d.deleteMessagesOlderThanTimestamp((kTrimHour + 3600 + 1) * 1'000'000'000);
  });
}
BENCHMARK(BM_TimeTrimDriver)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- queries ----

constexpr int64_t kQueryRows = 1'000'000;
constexpr int kQueryHours = 24;
constexpr int kQueriesTimed = 300;

// The row's hash: g in 32 big-endian bytes.
RavoMessageHash rowHash(uint64_t g) {
  RavoMessageHash h;
  for (int i = 0; i < 8; ++i) h.data[31 - i] = uint8_t(g >> (8 * i));
  return h;
}

// The database of the query benchmarks, filled once.
const std::string& queryDatabase(PgCluster& pg) {
  static const std::string db = filledDatabase(pg, kQueryRows, kQueryHours);
  return db;
}

// Three shapes of a store query: 0, a content topic, its pubsub topic and
// twelve hours; 1, a pubsub topic alone; 2, 100 hashes (the k-th query's own).
ArchiveQuery shapeQuery(int shape, uint64_t pageSize, int k) {
  ArchiveQuery q;
  q.includeData = true;
  q.pageSize = pageSize;
  if (shape == 0) {
    q.contentTopics = {"/app/1/topic-3/proto"};
    q.pubsubTopic = some(std::string("/ravo/2/rs/1/3"));
    q.startTime = some((kTrimHour + 5 * 3600) * 1'000'000'000);
    q.endTime = some((kTrimHour + 17 * 3600) * 1'000'000'000);
  } else if (shape == 1) {
    q.pubsubTopic = some(std::string("/ravo/2/rs/1/2"));
  } else {
    std::mt19937_64 rng(k);
    for (int i = 0; i < 100; ++i) q.hashes.push_back(rowHash(rng() % kQueryRows));
  }
  return q;
}

// p50 and p99 in microseconds by "<side> <shape>/<page>", for the comparison
// printed at the end; also shown as the benchmark's counters, named after
// `counter` when one run times more than one side.
std::map<std::string, std::pair<double, double>> gPercentiles;

void reportPercentiles(benchmark::State& state, const std::string& side, std::vector<double> micros,
                       const std::string& counter = "") {
  std::sort(micros.begin(), micros.end());
  double p50 = micros[micros.size() / 2], p99 = micros[micros.size() * 99 / 100];
  state.counters[counter + "p50_us"] = p50;
  state.counters[counter + "p99_us"] = p99;
  gPercentiles[side + " " + std::to_string(state.range(0)) + "/" + std::to_string(state.range(1))] =
      {p50, p99};
}

// Microseconds since `start`.
double microsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

// The statement the driver sends for a query of one of the three shapes, with
// its text parameters, for the bare loop.
struct BareStatement {
  std::string sql;
  std::vector<std::string> values;
};

BareStatement bareStatement(int shape, const ArchiveQuery& q) {
  // The archive asks one row more than a page, to tell whether another follows.
  const std::string limit = std::to_string(q.pageSize + 1);
  const std::string select =
      "SELECT messageHash, pubsubTopic, contentTopic, payload, version, timestamp, meta FROM "
      "messages ";
  if (shape == 0)
    return {select +
                "WHERE contentTopic IN ($1) AND pubsubTopic = $2 AND timestamp >= $3 AND "
                "timestamp <= $4 ORDER BY timestamp DESC, messageHash DESC LIMIT $5",
            {q.contentTopics[0], q.pubsubTopic.value(), std::to_string(q.startTime.value()),
             std::to_string(q.endTime.value()), limit}};
  if (shape == 1)
    return {select + "WHERE pubsubTopic = $1 ORDER BY timestamp DESC, messageHash DESC LIMIT $2",
            {q.pubsubTopic.value(), limit}};
  std::string list, list2;
  for (int i = 1; i <= 100; ++i) list += (i > 1 ? ",$" : "$") + std::to_string(i);
  for (int i = 101; i <= 200; ++i) list2 += (i > 101 ? ",$" : "$") + std::to_string(i);
  BareStatement s{
      "WITH min_timestamp AS (SELECT MIN(timestamp) AS min_ts FROM "
      "messages_lookup WHERE messagehash IN (" +
          list +
          ")) SELECT m.messageHash, pubsubTopic, contentTopic, payload, version, m.timestamp, "
          "meta FROM messages m INNER JOIN messages_lookup l ON m.timestamp = l.timestamp AND "
          "m.messagehash = l.messagehash WHERE l.timestamp >= (SELECT min_ts FROM "
          "min_timestamp) AND l.messagehash IN (" +
          list2 + ") ORDER BY m.timestamp DESC, m.messagehash DESC LIMIT $201",
      {}};
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& h : q.hashes) s.values.push_back(toHex(ByteView(h.data.data(), 32)));
  s.values.push_back(limit);
  return s;
}

// Puts every client backend of `c`'s database on one CPU, the last this
// process may use. Each connection has a server process of its own, and where
// the scheduler places it decides how much of the machine's other load its
// queries meet: left free, one side's backend can sit beside a busy compiler
// for seconds while the other's does not. The sides' queries never overlap, so
// on one CPU they meet the same load. Without the right to move them (another
// user's server) they stay where they are, and the bench says so.
void pinBackendsTogether(PGconn* c, benchmark::State& state) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  int last = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) last = cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(last, &one);
  PGresult* r = PQexec(c,
                       "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND "
                       "backend_type = 'client backend'");
  int pinned = 0;
  for (int i = 0; i < PQntuples(r); ++i)
    if (sched_setaffinity(std::stoi(PQgetvalue(r, i, 0)), sizeof one, &one) == 0) ++pinned;
  state.counters["backends_pinned"] = pinned;
  if (pinned < PQntuples(r)) std::fprintf(stderr, "server backends left unpinned: %m\n");
  PQclear(r);
}

constexpr int kQueryPairs = 5000;
constexpr int kQueryWarmUp = 50;

// `findMessages` through the archive and the same statements through a bare
// synchronous libpq loop, one query of each in turn on the same database, so
// that a spike of the machine's load falls on both sides alike rather than on
// whichever ran during it, and on server processes that share one CPU. Which
// side goes first alternates as well, so that neither always finds the pages
// the other just read. Both sides are warmed (connections made, plans and
// pages cached) before kQueryPairs queries each are timed; p50 and p99 per
// side.
void BM_QueryArchiveBesideBare(benchmark::State& state) {
  auto* pg = server(state);
  if (!pg) return;
  auto driver = PostgresDriver::init(pg->url(queryDatabase(*pg)), 8, {}).value();
  (void)waitFor(driver->refreshPartitionsInfo());
  auto archive = RavoArchive::init(driver, {}, {}).value();
  PGconn* c = bareConnection(*pg, queryDatabase(*pg));
  const int shape = int(state.range(0));
  const uint64_t pageSize = uint64_t(state.range(1));

  auto archiveQuery = [&](const ArchiveQuery& q) {
    auto start = std::chrono::steady_clock::now();
    auto r = waitFor(archive->findMessages(q));
    double us = microsSince(start);
    if (r.isErr() || r.value().hashes.empty()) state.SkipWithError("query failed or found nothing");
    return us;
  };
  auto bareQuery = [&](const BareStatement& s) {
    std::vector<const char*> params;
    for (const auto& v : s.values) params.push_back(v.c_str());
    auto start = std::chrono::steady_clock::now();
    PGresult* r = PQexecParams(c, s.sql.c_str(), int(params.size()), nullptr, params.data(),
                               nullptr, nullptr, 0);
    double us = microsSince(start);
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) == 0)
      state.SkipWithError("bare query failed or found nothing");
    PQclear(r);
    return us;
  };

  for (int k = 0; k < kQueryWarmUp; ++k) {
    auto q = shapeQuery(shape, pageSize, kQueryPairs + k);
    archiveQuery(q);
    bareQuery(bareStatement(shape, q));
  }
  pinBackendsTogether(c, state);
  std::vector<double> archiveMicros, bareMicros;
  for (auto _ : state) {
    for (int k = 0; k < kQueryPairs; ++k) {
      auto q = shapeQuery(shape, pageSize, k);
      auto s = bareStatement(shape, q);
      if (k % 2 == 0) {
        archiveMicros.push_back(archiveQuery(q));
        bareMicros.push_back(bareQuery(s));
      } else {
        bareMicros.push_back(bareQuery(s));
        archiveMicros.push_back(archiveQuery(q));
      }
    }
  }
  reportPercentiles(state, "archive", archiveMicros, "archive_");
  reportPercentiles(state, "bare", bareMicros, "bare_");
  PQfinish(c);
  (void)waitFor(driver->close());
}
BENCHMARK(BM_QueryArchiveBesideBare)
    ->ArgsProduct({{0, 1, 2}, {20, 100}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The SQLite driver on the same rows (one file, filled once through the
// driver), the same shapes through the archive: printed beside.
void BM_QuerySqlite(benchmark::State& state) {
  static std::string file;
  static Rc<SqliteDriver> driver;
  if (!driver) {
    file = "/tmp/ravo_pg_bench_" + std::to_string(::getpid()) + ".sqlite3";
    driver = SqliteDriver::init(SqliteDatabase::init(file).value(), seconds(60)).value();
    for (int64_t g = 0; g < kQueryRows; ++g) {
      RavoMessage m;
      m.contentTopic = "/app/1/topic-" + std::to_string(g % 20) + "/proto";
      m.payload = Bytes(16, uint8_t(g));
      m.timestamp =
          kTrimHour * 1'000'000'000 + g * (int64_t(kQueryHours) * 3600'000'000'000 / kQueryRows);
      (void)waitFor(driver->put(rowHash(uint64_t(g)), "/ravo/2/rs/1/" + std::to_string(g % 5), m));
    }
  }
  auto archive = RavoArchive::init(driver, {}, {}).value();
  const int shape = int(state.range(0));
  const uint64_t pageSize = uint64_t(state.range(1));
  std::vector<double> micros;
  for (auto _ : state) {
    for (int k = 0; k < kQueriesTimed; ++k) {
      auto q = shapeQuery(shape, pageSize, k);
      auto start = std::chrono::steady_clock::now();
      auto r = waitFor(archive->findMessages(q));
      micros.push_back(microsSince(start));
      if (r.isErr() || r.value().hashes.empty())
        state.SkipWithError("query failed or found nothing");
    }
  }
  reportPercentiles(state, "sqlite", micros);
  if (shape == 2 && pageSize == 100) {
    (void)waitFor(driver->close());
    driver = nullptr;
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((file + suffix).c_str());
  }
}
BENCHMARK(BM_QuerySqlite)
    ->ArgsProduct({{0, 1, 2}, {20, 100}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);


// ---- legacy V2 pages ----

// The query rows again, with 64-digit digests as the legacy driver writes
// them.
const std::string& legacyQueryDatabase(PgCluster& pg) {
  static const std::string db =
      filledDatabase(pg, kQueryRows, kQueryHours, "encode(sha256(g::text::bytea), 'hex')");
  return db;
}

// Two shapes of a legacy V2 page, newest first: 0, a content topic, its pubsub
// topic and twelve hours (a named statement); 1, a pubsub topic alone (a
// built query).
legacy_archive::ArchiveQuery legacyShapeQuery(int shape, uint64_t pageSize) {
  legacy_archive::ArchiveQuery q;
  q.pageSize = pageSize;
  q.pubsubTopic = some(std::string(shape == 0 ? "/ravo/2/rs/1/3" : "/ravo/2/rs/1/2"));
  if (shape == 0) {
    q.contentTopics = {"/app/1/topic-3/proto"};
    q.startTime = some((kTrimHour + 5 * 3600) * 1'000'000'000);
    q.endTime = some((kTrimHour + 17 * 3600) * 1'000'000'000);
  }
  return q;
}

// `findMessagesV2` through the legacy archive; p50 and p99 of kQueriesTimed
// pages.
void BM_LegacyPagesV2(benchmark::State& state) {
  auto* pg = server(state);
  if (!pg) return;
  auto driver = legacy_archive::PostgresDriver::init(pg->url(legacyQueryDatabase(*pg)), 8, {})
                    .value();
  auto archive = legacy_archive::RavoArchive::init(driver, {}).value();
  auto q = legacyShapeQuery(int(state.range(0)), uint64_t(state.range(1)));
  std::vector<double> micros;
  for (auto _ : state) {
    for (int k = 0; k < kQueriesTimed; ++k) {
      auto start = std::chrono::steady_clock::now();
      auto r = waitFor(archive->findMessagesV2(q));
      micros.push_back(microsSince(start));
      if (r.isErr() || r.value().messages.size() != q.pageSize)
        state.SkipWithError("legacy page failed or came short");
    }
  }
  reportPercentiles(state, "legacy", micros);
  waitFor(archive->close());
}
BENCHMARK(BM_LegacyPagesV2)
    ->ArgsProduct({{0, 1}, {20, 100}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The statements the legacy driver sends for the two shapes, with the page
// size plus one the archive asks for, through a bare synchronous loop.
void BM_LegacyPagesV2Bare(benchmark::State& state) {
  auto* pg = server(state);
  if (!pg) return;
  PGconn* c = bareConnection(*pg, legacyQueryDatabase(*pg));
  auto q = legacyShapeQuery(int(state.range(0)), uint64_t(state.range(1)));
  const std::string select =
      "SELECT contentTopic, payload, pubsubTopic, version, timestamp, id, messageHash, meta FROM "
      "messages";
  const std::string limit = std::to_string(q.pageSize + 1);
  std::string sql;
  std::vector<std::string> values;
  if (state.range(0) == 0) {
    sql = select +
          "\n    WHERE contentTopic IN ($1) AND\n          pubsubTopic = $2 AND\n          "
          "timestamp >= $3 AND\n          timestamp <= $4\n    ORDER BY timestamp DESC, id DESC "
          "LIMIT $5;";
    values = {q.contentTopics[0], q.pubsubTopic.value(), std::to_string(q.startTime.value()),
              std::to_string(q.endTime.value()), limit};
  } else {
    sql = select + " WHERE pubsubTopic = $1 ORDER BY timestamp DESC, id DESC LIMIT $2";
    values = {q.pubsubTopic.value(), limit};
  }
  std::vector<const char*> params;
  for (const auto& v : values) params.push_back(v.c_str());
  std::vector<double> micros;
  for (auto _ : state) {
    for (int k = 0; k < kQueriesTimed; ++k) {
      auto start = std::chrono::steady_clock::now();
      PGresult* r = PQexecParams(c, sql.c_str(), int(params.size()), nullptr, params.data(),
                                 nullptr, nullptr, 0);
      micros.push_back(microsSince(start));
      if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != int(q.pageSize + 1))
        state.SkipWithError("bare legacy query failed or came short");
      PQclear(r);
    }
  }
  reportPercentiles(state, "legacybare", micros);
  PQfinish(c);
}
BENCHMARK(BM_LegacyPagesV2Bare)
    ->ArgsProduct({{0, 1}, {20, 100}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::runAndReport(argc, argv, [](const bench::RatioReporter& r) {
    bench::printRatios(r, {{"BM_RoundTripPool/iterations:100000",
                            "BM_RoundTripBare/iterations:100000", "at most 1/0.9 = 1.11x"},
                           {"BM_ConcurrentPool/iterations:5000/real_time",
                            "BM_ConcurrentBare/iterations:5000/real_time", "at most 1.11x"},
                           {"BM_PutDriver/1/iterations:2000/real_time",
                            "BM_PutBare/1/iterations:2000/real_time", "at most 1/0.8 = 1.25x"},
                           {"BM_PutDriver/8/iterations:2000/real_time",
                            "BM_PutBare/8/iterations:2000/real_time", "at most 1.25x"},
                           {"BM_PutDriver/25/iterations:2000/real_time",
                            "BM_PutBare/25/iterations:2000/real_time", "at most 1.25x"},
                           {"BM_PutLegacyDriver/1/iterations:2000/real_time",
                            "BM_PutBare/1/iterations:2000/real_time", "at most 1.25x"},
                           {"BM_PutLegacyDriver/8/iterations:2000/real_time",
                            "BM_PutBare/8/iterations:2000/real_time", "at most 1.25x"},
                           {"BM_PutLegacyDriver/25/iterations:2000/real_time",
                            "BM_PutBare/25/iterations:2000/real_time", "at most 1.25x"},
                           {"BM_CapacityTrimDriver/iterations:1", "BM_CapacityTrimRaw/iterations:1",
                            "at most 1.1x"},
                           {"BM_CapacityTrimDriver/iterations:1",
                            "BM_CapacityTrimRawCounted/iterations:1", "shown beside"}});
    const char* legacyShapes[] = {"content topic and time range", "pubsub topic only"};
    for (const auto& [key, legacy] : gPercentiles) {
      if (key.rfind("legacy ", 0) != 0) continue;
      auto bare = gPercentiles.find("legacybare " + key.substr(7));
      if (bare == gPercentiles.end()) continue;
      std::printf(
          "legacy V2 %-26s page %-4s p50 %6.2fx p99 %6.2fx of the bare statements (goal: at "
          "most 1.2x)\n",
          legacyShapes[key[7] - '0'], key.substr(9).c_str(), legacy.first / bare->second.first,
          legacy.second / bare->second.second);
    }
    const char* shapes[] = {"content topic and time range", "pubsub topic only", "100 hashes"};
    for (const auto& [key, archive] : gPercentiles) {
      if (key.rfind("archive ", 0) != 0) continue;
      auto bare = gPercentiles.find("bare " + key.substr(8));
      if (bare == gPercentiles.end()) continue;
      int shape = key[8] - '0';
      auto sqlite = gPercentiles.find("sqlite " + key.substr(8));
      if (sqlite != gPercentiles.end())
        std::printf("query %-30s page %-4s SQLite driver p50 %8.1f us p99 %8.1f us\n",
                    shapes[shape], key.substr(10).c_str(), sqlite->second.first,
                    sqlite->second.second);
      std::printf(
          "query %-30s page %-4s p50 %6.2fx p99 %6.2fx of the bare statements (goal: at "
          "most 1.2x)\n",
          shapes[shape], key.substr(10).c_str(), archive.first / bare->second.first,
          archive.second / bare->second.second);
    }
  });
}

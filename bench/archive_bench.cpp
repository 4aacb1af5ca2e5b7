// The message archive against bare SQLite and std::map:
// - inserts: `handleMessage` (hash, validator, metrics, put) and the driver's
//   `put` alone beside a bare C loop running the same prepared autocommit
//   INSERT of the same rows with the same pragmas on a fresh file of the same
//   file system, on tmpfs and on disk (goal: 80 % of the raw rate or more);
// - relayed floods at 3,000 messages a second, small and large, grouped or a
//   transaction each, and the small grouped one beside four peers' store
//   queries asked as fast as they are answered (for hashes nobody stored, or
//   for the message stored last): bytes written per stored
//   message (goal: 4 KiB or less for a small one, queries beside or not), the
//   rate stored and the queries answered; and the small one on an archive of
//   10^5 rows beside four peers' queries of 45,000 hashes: the log's size;
// - queries: `findMessages` at 20 and 100 rows per page on a table of 10^6
//   rows (ARCHIVE_BENCH_ROWS) beside the same SQL run raw, p50 and p99 per case:
//   the common shapes, then every filter shape (pubsub topic, content topics,
//   both, time range, cursor, direction, hashes) with a value one row in a
//   thousand carries and with one no row carries (goal: within 1.2x of raw,
//   and every shape far below the driver's 1 s statement limit);
// - retention: a capacity trim from 1.3 to 1.15 times 10^6 rows of 100 bytes
//   on tmpfs, and of a fifth as many of 1 KiB on disk, and a time delete of
//   as many, beside the same DELETE run raw as one statement: the rows
//   deleted a second and the longest step of the loop each causes, beside the
//   watchdog's 3 s (goal: within 1.4x of raw, whose one statement holds the
//   loop for all of it; the driver deletes in pieces of a twentieth of its
//   statement limit and leaves the loop a quarter of each piece's time);
// - the queue driver's `put` at 25,000 messages beside std::map insertion and
//   erasure of the same keys (goal: within 2x).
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
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/filter_shapes.h"
#include "bench/ratio_reporter.h"
#include "bench/sqlite_bench.h"
#include "ravo/ravo_archive/archive.h"
#include "ravo/ravo_archive/driver/builder.h"
#include "ravo/ravo_archive/driver/queue_driver/queue_driver.h"
#include "ravo/ravo_archive/driver/sqlite_driver/queries.h"
#include "ravo/ravo_archive/driver/sqlite_driver/sqlite_driver.h"
#include "ravo/ravo_archive/retention_policy/retention_policy_capacity.h"
#include "ravo/ravo_archive/retention_policy/retention_policy_time.h"

namespace ravo {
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

std::string dirOf(int fs) {
  if (fs == 0) return "/dev/shm";
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

std::string freshFile(int fs, const char* name) {
  std::string path = dirOf(fs) + "/archive_bench_" + std::to_string(getpid()) + "_" + name;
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
  RavoMessageHash hash;
  RavoMessage msg;
};

std::vector<Row> rows(int64_t n, int64_t first = 0) {
  std::vector<Row> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = first; i < first + n; ++i) {
    auto m = numbered(i);
    out.push_back({computeMessageHash(kTopic, m), std::move(m)});
  }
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

// ---- inserts ----

int64_t insertCount(int fs) {
  return fs == 0 ? 40'000 : 8'000;
}

void BM_HandleMessage(benchmark::State& state) {
  int fs = static_cast<int>(state.range(0));
  auto data = rows(insertCount(fs));
  std::string path = freshFile(fs, "handle.db");
  {
    auto archive =
        RavoArchive::init(sqliteDriver(path), messageValidator([] { return kBase; }), {}).value();
    size_t i = 0;
    for (auto _ : state) {
      auto done = archive->handleMessage(kTopic, data[i++].msg);
      benchmark::DoNotOptimize(done.finished());
    }
  }
  removeDbFiles(path);
}
BENCHMARK(BM_HandleMessage)->Arg(0)->Arg(1)->Iterations(8'000)->Repetitions(5);

void BM_DriverPut(benchmark::State& state) {
  int fs = static_cast<int>(state.range(0));
  auto data = rows(insertCount(fs));
  std::string path = freshFile(fs, "put.db");
  {
    auto driver = sqliteDriver(path);
    size_t i = 0;
    for (auto _ : state) {
      auto& r = data[i++];
      // Completes at its transaction's commit: at the count, or when the
      // driver closes.
      auto done = driver->put(r.hash, kTopic, r.msg);
      benchmark::DoNotOptimize(done.finished());
    }
  }
  removeDbFiles(path);
}
BENCHMARK(BM_DriverPut)->Arg(0)->Arg(1)->Iterations(8'000)->Repetitions(5);

// Store queries of one random hash and a page of one (of `costly` hashes, a
// page of 100, when given; of `latest`, the hash of the message put last,
// when given), each asked as soon as the last is answered, as a querying peer
// of the store does; `answered` counts them until `stop`.
Future<void, CancelOnly> queryAsFastAsAnswered(
    Rc<SqliteDriver> driver, uint64_t seed, std::shared_ptr<bool> stop,
    std::shared_ptr<int64_t> answered, const std::vector<RavoMessageHash>* costly,
    const RavoMessageHash* latest) {
  std::mt19937_64 random(seed);
  while (!*stop) {
    std::vector<RavoMessageHash> hashes(1);
    for (auto& b : hashes[0].data) b = static_cast<uint8_t>(random());
    if (costly) hashes = *costly;
    if (latest) hashes[0] = *latest;
    auto asked = driver->getMessages(true, {}, some(kTopic), {}, {}, {}, std::move(hashes),
                                     costly ? 100 : 1, true, "bench");
    auto page = co_await asked;
    if (page.isErr()) std::abort();
    ++*answered;
  }
}

// Relayed messages arriving at 3,000 a second (three per millisecond, the
// loop running between), stored as the relay stores them (a put told of the
// write, grouped commits), or each in its own transaction as an autocommitted
// insert of the driver's own statement (how `put` stored before); beside
// them, `queriers` peers' store queries as fast as they are answered, for a
// hash nobody stored, or (`fresh`) for the message put last.
// With `stored` rows in the archive before, the queriers ask 45,000 of
// their hashes each, a page of 100. Counted: the bytes the process passed to
// write calls (/proc/self/io wchar: the WAL, the checkpoints into the file,
// the log) per message, close and final checkpoint included, the messages
// stored per second of the run, the queries answered per second, and the
// largest the log grew (its file's size before the close).
void relayedFlood(benchmark::State& state, bool grouped, size_t payload, int queriers,
                  int64_t stored = 0, bool fresh = false) {
  // Twelve seconds of the pace below: an archive that ends far larger than
  // one transaction.
  constexpr int64_t kMessages = 36'000;
  std::vector<Row> data;
  for (int64_t i = 0; i < kMessages; ++i) {
    auto m = numbered(stored + i);
    m.payload.resize(payload, 0x5a);
    data.push_back({computeMessageHash(kTopic, m), std::move(m)});
  }
  const std::vector<Row> before = rows(stored);
  std::vector<std::vector<RavoMessageHash>> costly;
  for (int q = 0; q < queriers && stored >= 45'000; ++q) {
    costly.emplace_back();
    for (int64_t i = 0; i < 45'000; ++i)
      costly.back().push_back(before[static_cast<size_t>((q * 13'001 + i) % stored)].hash);
  }
  for (auto _ : state) {
    std::string path = freshFile(1, "flood.db");
    auto driver = sqliteDriver(path);
    for (size_t first = 0; first < before.size(); first += 1000) {
      std::vector<ArchiveFuture<void>> filling;
      for (size_t i = first; i < std::min(before.size(), first + 1000); ++i)
        filling.push_back(driver->putUncommitted(before[i].hash, kTopic, before[i].msg));
      for (auto& f : filling)
        if (waitFor(f).isErr()) std::abort();
    }
    std::vector<ArchiveFuture<void>> puts;
    auto stop = std::make_shared<bool>(false);
    auto answered = std::make_shared<int64_t>(0);
    RavoMessageHash latest{};
    std::vector<Future<void, CancelOnly>> querying;
    for (int q = 0; q < queriers; ++q)
      querying.push_back(queryAsFastAsAnswered(
          driver, static_cast<uint64_t>(q), stop, answered,
          costly.empty() ? nullptr : &costly[static_cast<size_t>(q)], fresh ? &latest : nullptr));
    const auto start = Clock::now();
    bench::runPacedFlood(
        state, kMessages,
        [&](int64_t i) {
          const auto& r = data[static_cast<size_t>(i)];
          if (grouped) {
            puts.push_back(driver->putUncommitted(r.hash, kTopic, r.msg));
            latest = r.hash;
          }
          else if (sqlite_archive::execInsert(driver->insertStmt, r.hash, kTopic, r.msg).isErr()) {
            std::abort();
          }
        },
        [&] {
          *stop = true;
          for (auto& q : querying) waitFor(q);
          for (auto& p : puts)
            if (waitFor(p).isErr()) std::abort();
          std::error_code none;
          state.counters["log_mib"] =
              static_cast<double>(std::filesystem::file_size(path + "-wal", none)) / (1 << 20);
          (void)waitFor(driver->close());
        });
    if (queriers > 0)
      state.counters["queries_per_s"] = static_cast<double>(*answered) /
                                        std::chrono::duration<double>(Clock::now() - start).count();
    removeDbFiles(path);
  }
}

// Arguments: grouped or not, payload bytes.
void BM_RelayedFlood(benchmark::State& state) {
  relayedFlood(state, state.range(0) != 0, static_cast<size_t>(state.range(1)), 0);
}
BENCHMARK(BM_RelayedFlood)
    ->Args({0, 50})
    ->Args({1, 50})
    ->Args({0, 10'000})
    ->Args({1, 10'000})
    ->Iterations(1)
    ->Repetitions(2)
    ->Unit(benchmark::kMillisecond);

// The grouped flood of small messages with one host's four addresses asking
// store queries beside it, for hashes nobody stored or for the message put
// last (goal: the same 4 KiB or less a message written). Arguments: the
// queriers, fresh or not.
void BM_RelayedFloodBesideQueries(benchmark::State& state) {
  relayedFlood(state, true, 50, static_cast<int>(state.range(0)), 0, state.range(1) != 0);
}
BENCHMARK(BM_RelayedFloodBesideQueries)
    ->Args({4, 0})
    ->Args({4, 1})
    ->Iterations(1)
    ->Repetitions(2)
    ->Unit(benchmark::kMillisecond);

// The same flood on an archive of 100,000 rows, alone and beside four
// queriers each keeping a query of 45,000 stored hashes in flight, whose
// reads hold their snapshots throughout (goal: the log no larger than alone,
// the same rate stored). Argument: the queriers.
void BM_RelayedFloodBesideCostlyQueries(benchmark::State& state) {
  relayedFlood(state, true, 50, static_cast<int>(state.range(0)), 100'000);
}
BENCHMARK(BM_RelayedFloodBesideCostlyQueries)
    ->Arg(0)
    ->Arg(4)
    ->Iterations(1)
    ->Repetitions(2)
    ->Unit(benchmark::kMillisecond);

// Every message put at once (a backlog of store synchronisation, say): the
// rate the grouped commits store at when nothing paces them.
void BM_GroupedPutRate(benchmark::State& state) {
  auto data = rows(insertCount(1));
  std::string path = freshFile(1, "rate.db");
  double bytesPerMessage = 0;
  {
    auto driver = sqliteDriver(path);
    const long long before = writtenBytes();
    std::vector<ArchiveFuture<void>> puts;
    size_t i = 0;
    for (auto _ : state) {
      auto& r = data[i++];
      puts.push_back(driver->put(r.hash, kTopic, r.msg));
    }
    for (auto& p : puts)
      if (waitFor(p).isErr()) std::abort();
    bytesPerMessage = static_cast<double>(writtenBytes() - before) / static_cast<double>(i);
  }
  state.counters["written_per_msg"] = bytesPerMessage;
  removeDbFiles(path);
}
BENCHMARK(BM_GroupedPutRate)->Iterations(8'000)->Repetitions(3);

// The bare C loop: the same table, pragmas, statement and rows.
void BM_RawInsert(benchmark::State& state) {
  int fs = static_cast<int>(state.range(0));
  auto data = rows(insertCount(fs));
  std::string path = freshFile(fs, "raw.db");
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        db);
  exec(db, "PRAGMA journal_mode = WAL;");
  exec(db, "PRAGMA synchronous = NORMAL;");
  exec(db, sqlite_archive::createTableQuery("Message"));
  exec(db, sqlite_archive::createOldestMessageTimestampIndexQuery("Message"));
  for (const auto& s : sqlite_archive::createTopicIndexesQueries("Message")) exec(db, s);
  sqlite3_stmt* insert = nullptr;
  std::string sql = sqlite_archive::insertMessageQuery("Message");
  check(sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr), db);
  size_t i = 0;
  for (auto _ : state) {
    const auto& r = data[i++];
    sqlite3_bind_blob(insert, 1, r.hash.data.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, kTopic.data(), static_cast<int>(kTopic.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 3, r.msg.contentTopic.data(),
                      static_cast<int>(r.msg.contentTopic.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 4, r.msg.payload.data(), static_cast<int>(r.msg.payload.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 5, r.msg.version);
    sqlite3_bind_int64(insert, 6, r.msg.timestamp);
    sqlite3_bind_blob(insert, 7, nullptr, 0, SQLITE_TRANSIENT);
    check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  removeDbFiles(path);
}
BENCHMARK(BM_RawInsert)->Arg(0)->Arg(1)->Iterations(8'000)->Repetitions(5);

// ---- queries ----

int64_t tableRows() {
  const char* env = std::getenv("ARCHIVE_BENCH_ROWS");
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

// A table of tableRows() rows, made once, on tmpfs.
const std::string& queryTable() {
  static const std::string path = [] {
    std::string p = freshFile(0, "query.db");
    auto driver = sqliteDriver(p);
    exec(driver->db->env, "BEGIN;");
    for (int64_t i = 0; i < tableRows(); ++i) {
      auto m = numbered(i * 1000, contentTopicOf(i));
      auto topic = pubsubTopicOf(i);
      (void)driver->put(computeMessageHash(topic, m), topic, m);
    }
    exec(driver->db->env, "COMMIT;");
    std::atexit([] { removeDbFiles(freshFile(0, "query.db")); });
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
  auto hashOfRow = [](int64_t i) {
    auto m = numbered(i * 1000, contentTopicOf(i));
    return computeMessageHash(pubsubTopicOf(i), m);
  };
  std::vector<QueryCase> cases;
  auto add = [&](std::string name, auto fill) {
    QueryCase c{std::move(name), {}};
    c.query.includeData = true;
    c.query.pageSize = pageSize;
    c.query.direction = PagingDirection::FORWARD;
    fill(c.query);
    cases.push_back(std::move(c));
  };
  add("time range", [&](ArchiveQuery& q) {
    q.startTime = some(at(0.4));
    q.endTime = some(at(0.6));
  });
  add("topic and time range", [&](ArchiveQuery& q) {
    q.pubsubTopic = some(pubsubTopicOf(3));
    q.startTime = some(at(0.4));
    q.endTime = some(at(0.6));
  });
  add("with a cursor", [&](ArchiveQuery& q) {
    q.cursor = some(hashOfRow(n / 2));
    q.contentTopics = {"/bench/1/a/proto", "/bench/1/b/proto"};
  });
  add("backward", [&](ArchiveQuery& q) {
    q.direction = PagingDirection::BACKWARD;
    q.endTime = some(at(0.7));
  });
  bench::addRareAndAbsentShapes(n, add, at, hashOfRow, pubsubTopicOf);
  for (bool rare : {true, false}) {
    const std::string kind = rare ? ", rare" : ", absent";
    add("hashes and both topics" + kind, [&](ArchiveQuery& q) {
      // Rows 1000 k + 7 carry the rare content topic on shard 7.
      for (int64_t k = 0; k < 20; ++k) {
        auto h = hashOfRow(k * 1000 + 7);
        if (!rare) h.data[31] ^= 0xff;
        q.hashes.push_back(h);
      }
      q.pubsubTopic = some(pubsubTopicOf(7));
      q.contentTopics = {"/bench/1/d/proto", "/bench/1/rare/proto"};
    });
  }
  // What one peer may send: a request frame of hashes, half of them stored;
  // and a page over many content topics, or one topic named again and again.
  add("45,000 hashes", [&](ArchiveQuery& q) {
    for (int64_t k = 0; k < 45'000; ++k) {
      auto h = hashOfRow(k * 7919 % n);
      if (k % 2) h.data[31] ^= 0xff;
      q.hashes.push_back(h);
    }
  });
  add("ten topics", [&](ArchiveQuery& q) {
    q.contentTopics = {"/bench/1/a/proto", "/bench/1/b/proto", "/bench/1/c/proto",
                       "/bench/1/d/proto", "/bench/1/rare/proto"};
    for (int i = 0; i < 5; ++i) q.contentTopics.push_back("/bench/1/absent" + std::to_string(i));
  });
  add("one topic ten times",
      [&](ArchiveQuery& q) { q.contentTopics.assign(10, "/bench/1/a/proto"); });
  return cases;
}

size_t queryCaseCount() {
  return queryCases(20).size();
}

void BM_FindMessages(benchmark::State& state) {
  auto driver = sqliteDriver(queryTable());
  auto archive = RavoArchive::init(driver, {}, {}).value();
  auto c = queryCases(static_cast<uint64_t>(state.range(1)))[static_cast<size_t>(state.range(0))];
  state.SetLabel(c.name);
  std::vector<double> us;
  std::string failure;
  size_t found = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    // Answered on a reader's thread: the wait is the query's time.
    auto r = waitFor(archive->findMessages(c.query));
    benchmark::DoNotOptimize(r.isOk());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (r.isErr())
      failure = toString(r.error());
    else
      found = r.value().hashes.size();
  }
  // A query the driver's time limit ended is timed to its end; the label tells.
  state.SetLabel(c.name + (failure.empty() ? ", " + std::to_string(found) + " rows"
                                           : ", failed: " + failure));
  recordPercentiles(state, nameOf("BM_FindMessages", state) + " " + c.name, us);
}

// The driver's SQL text, bound and stepped raw, reading the same columns.
void BM_RawSelect(benchmark::State& state) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(queryTable().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db);
  auto c = queryCases(static_cast<uint64_t>(state.range(1)))[static_cast<size_t>(state.range(0))];
  state.SetLabel(c.name);
  const auto& q = c.query;
  bool ascending = into(q.direction);
  sqlite_archive::StoreQuery shape;
  shape.contentTopics = q.contentTopics;
  shape.pubsubTopic = q.pubsubTopic;
  shape.cursor = q.cursor;
  shape.startTime = q.startTime;
  shape.endTime = q.endTime;
  shape.hashes = q.hashes;
  shape.limit = std::min<uint64_t>(q.pageSize == 0 ? 20 : q.pageSize, 100) + 1;
  shape.ascending = ascending;
  std::string sql = sqlite_archive::storeQueryText("Message", shape, true);
  std::string lookup = sqlite_archive::selectTimestampByHashQuery("Message");
  std::vector<double> us;
  for (auto _ : state) {
    auto start = Clock::now();
    int64_t cursorTime = 0;
    if (q.cursor.isOk()) {
      sqlite3_stmt* s = nullptr;
      check(sqlite3_prepare_v2(db, lookup.c_str(), -1, &s, nullptr), db);
      sqlite3_bind_blob(s, 1, q.cursor.value().data.data(), 32, SQLITE_TRANSIENT);
      while (sqlite3_step(s) == SQLITE_ROW) cursorTime = sqlite3_column_int64(s, 0);
      sqlite3_finalize(s);
    }
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), db);
    int p = 0;
    if (q.cursor.isOk()) {
      sqlite3_bind_int64(s, ++p, cursorTime);
      sqlite3_bind_blob(s, ++p, q.cursor.value().data.data(), 32, SQLITE_TRANSIENT);
    }
    if (q.pubsubTopic.isOk())
      sqlite3_bind_blob(s, ++p, q.pubsubTopic.value().data(),
                        static_cast<int>(q.pubsubTopic.value().size()), SQLITE_TRANSIENT);
    for (const auto& t : q.contentTopics)
      sqlite3_bind_blob(s, ++p, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    if (q.startTime.isOk()) sqlite3_bind_int64(s, ++p, q.startTime.value());
    if (q.endTime.isOk()) sqlite3_bind_int64(s, ++p, q.endTime.value());
    Bytes hashes;
    for (const auto& h : q.hashes) hashes.insert(hashes.end(), h.data.begin(), h.data.end());
    if (!hashes.empty())
      sqlite3_bind_blob(s, ++p, hashes.data(), static_cast<int>(hashes.size()), SQLITE_TRANSIENT);
    size_t bytes = 0;
    while (sqlite3_step(s) == SQLITE_ROW)
      for (int col : {0, 1, 2, 3, 6}) bytes += static_cast<size_t>(sqlite3_column_bytes(s, col));
    sqlite3_finalize(s);
    benchmark::DoNotOptimize(bytes);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  sqlite3_close(db);
  recordPercentiles(state, nameOf("BM_RawSelect", state) + " " + c.name, us);
}

void queryArgs(benchmark::internal::Benchmark* b) {
  for (int page : {20, 100})
    for (size_t c = 0; c < queryCaseCount(); ++c) b->Args({static_cast<int64_t>(c), page});
  b->Repetitions(3);
}
BENCHMARK(BM_FindMessages)->Apply(queryArgs);
BENCHMARK(BM_RawSelect)->Apply(queryArgs);

// ---- retention deletes ----

// Row i of a trim table is stamped i ms after kBase.
constexpr int64_t kTrimSpacing = 1'000'000;

// The tables a trim runs on: 1.3 × 10^6 rows of 100 bytes on tmpfs (scaled
// by ARCHIVE_BENCH_ROWS), and a fifth as many of 1 KiB on disk, where each
// row has an overflow page and a delete reads and frees it: the rows of the
// archive that grew past its capacity under load.
struct TrimShape {
  int fs;
  int payload;
  int64_t capacity;
};
TrimShape trimShape(int shape) {
  return shape == 0 ? TrimShape{0, 100, tableRows()} : TrimShape{1, 1024, tableRows() / 5};
}

// Made once per shape; each run works on a copy. Written in one statement in
// key order without a journal: a million random keys one by one would read
// and write a page each.
const std::string& trimTemplate(int shape) {
  static std::map<int, std::string> paths;
  auto& path = paths[shape];
  if (!path.empty()) return path;
  const TrimShape t = trimShape(shape);
  const std::string name = "trim_template_" + std::to_string(shape) + ".db";
  path = freshFile(t.fs, name.c_str());
  (void)waitFor(sqliteDriver(path)->close());
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db);
  exec(db, "PRAGMA journal_mode = OFF;");
  exec(db, "PRAGMA cache_size = -262144;");
  const int64_t n = t.capacity * 13 / 10;
  exec(db,
       "INSERT INTO Message (messageHash, pubsubTopic, contentTopic, payload, version, "
       "timestamp, meta) SELECT h, CAST('" +
           kTopic +
           "' AS BLOB), CAST('/bench/1/chat/proto' "
           "AS BLOB), randomblob(" +
           std::to_string(t.payload) +
           "), 0, ts, NULL FROM (WITH "
           "RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x + 1 < " +
           std::to_string(n) + ") SELECT randomblob(32) AS h, " + std::to_string(kBase) +
           " + x * " + std::to_string(kTrimSpacing) + " AS ts FROM c ORDER BY h);");
  exec(db, "PRAGMA journal_mode = WAL;");
  sqlite3_close(db);
  static bool registered = false;
  if (!std::exchange(registered, true))
    std::atexit([] {
      for (auto& [s, p] : paths) removeDbFiles(p);
    });
  return path;
}

std::map<std::string, double>& stalls() {
  static std::map<std::string, double> s;
  return s;
}

// The longest time the loop went without a turn while it ticks every 1 ms.
struct StallMeter : RcObject {
  Clock::time_point last = Clock::now();
  double longest = 0;
};

Future<void, CancelOnly> tick(Rc<StallMeter> m) {
  for (;;) {
    m->last = Clock::now();
    co_await sleepAsync(milliseconds(1));
    m->longest =
        std::max(m->longest, std::chrono::duration<double>(Clock::now() - m->last).count());
  }
}

int64_t countOf(SqliteDriver& driver) {
  return waitFor(driver.getMessagesCount()).value();
}

// Arguments: kind 0 a capacity trim, 1 a time delete; the table's shape.
// `raw`: the same DELETE without the driver, as one statement. Both leave
// 1.15 of 1.3 times the capacity. Counted: the rows deleted a second and the
// longest step of the loop (raw: the whole statement, which holds it).
void trimRun(benchmark::State& state, bool raw) {
  const int kind = static_cast<int>(state.range(0)), shape = static_cast<int>(state.range(1));
  const TrimShape t = trimShape(shape);
  const int64_t n = t.capacity * 13 / 10, keep = t.capacity * 115 / 100;
  node::Timestamp cut = kBase + (n - keep) * kTrimSpacing;
  std::string name = std::string(raw ? "BM_RawTrim/" : "BM_Trim/") +
                     (kind == 0 ? "capacity/" : "time/") +
                     (shape == 0 ? "100B-tmpfs" : "1KiB-disk");
  const std::string& from = trimTemplate(shape);
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = freshFile(t.fs, "trim.db");
    std::filesystem::copy_file(from, path);
    state.ResumeTiming();
    double seconds = 0, stall = 0;
    if (raw) {
      sqlite3* db = nullptr;
      check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db);
      exec(db, "PRAGMA synchronous = NORMAL;");
      // The capacity trim as one statement: the newest rows' boundary, then a
      // range delete below it. (The single NOT IN statement costs rows ×
      // limit: hours at this size.)
      auto start = Clock::now();
      if (kind == 0) {
        sqlite3_stmt* b = nullptr;
        std::string sql =
            "SELECT timestamp, messageHash FROM Message ORDER BY timestamp DESC, "
            "messageHash DESC LIMIT 1 OFFSET " +
            std::to_string(keep - 1) + ";";
        check(sqlite3_prepare_v2(db, sql.c_str(), -1, &b, nullptr), db);
        check(sqlite3_step(b), db);
        sqlite3_stmt* d = nullptr;
        check(sqlite3_prepare_v2(db, "DELETE FROM Message WHERE (timestamp, messageHash) < (?, ?);",
                                 -1, &d, nullptr),
              db);
        sqlite3_bind_int64(d, 1, sqlite3_column_int64(b, 0));
        sqlite3_bind_blob(d, 2, sqlite3_column_blob(b, 1), 32, SQLITE_TRANSIENT);
        check(sqlite3_step(d), db);
        sqlite3_finalize(d);
        sqlite3_finalize(b);
      } else {
        exec(db, sqlite_archive::deleteMessagesOlderThanTimestampQuery("Message", cut));
      }
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      stall = seconds;  // one statement: the loop waits for all of it
      sqlite3_close(db);
    } else {
      auto driver = sqliteDriver(path);
      Rc<RetentionPolicy> policy;
      if (kind == 0) {
        policy = makeRc<CapacityRetentionPolicy>(t.capacity);
      } else {
        // Deletes below now − r once the oldest is older than 1.1 r: r reaches
        // from the cut to the newest row.
        int64_t r = keep * kTrimSpacing / 1'000'000'000;
        node::Timestamp now = cut + r * 1'000'000'000;
        policy = makeRc<TimeRetentionPolicy>(r, [now] { return now; });
      }
      auto meter = makeRc<StallMeter>();
      auto ticking = tick(meter);
      auto start = Clock::now();
      auto done = waitFor(policy->execute(driver));
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      // What ran inside the call, before the loop got back, counts too.
      stall = std::max(meter->longest,
                       std::chrono::duration<double>(Clock::now() - meter->last).count());
      waitFor(cancelAndWait(ticking));
      if (done.isErr()) state.SkipWithError(done.error().c_str());
      if (countOf(*driver) != keep) state.SkipWithError("wrong count");
    }
    state.SetIterationTime(seconds);
    state.counters["rows_per_s"] = static_cast<double>(n - keep) / seconds;
    state.counters["longest_step_s"] = stall;
    stalls()[name] = std::max(stalls()[name], stall);
    removeDbFiles(path);
  }
}

void BM_Trim(benchmark::State& state) {
  trimRun(state, false);
}
void BM_RawTrim(benchmark::State& state) {
  trimRun(state, true);
}
void trimArgs(benchmark::internal::Benchmark* b) {
  for (int shape : {0, 1})
    for (int kind : {0, 1}) b->Args({kind, shape});
  b->UseManualTime()->Iterations(1)->Repetitions(3);
}
BENCHMARK(BM_Trim)->Apply(trimArgs);
BENCHMARK(BM_RawTrim)->Apply(trimArgs);

// ---- the queue driver ----

void BM_QueuePut(benchmark::State& state) {
  QueueDriver driver(QueueDriverCapacity);
  auto data = rows(QueueDriverCapacity);
  for (auto& r : data) (void)driver.put(r.hash, kTopic, r.msg);
  auto more = rows(200'000, QueueDriverCapacity);
  size_t i = 0;
  for (auto _ : state) {
    auto& r = more[i++ % more.size()];
    auto done = driver.put(r.hash, kTopic, r.msg);
    benchmark::DoNotOptimize(done.value().isOk());
  }
}
BENCHMARK(BM_QueuePut)->Iterations(200'000)->Repetitions(5);

void BM_MapPut(benchmark::State& state) {
  using Key = std::pair<node::Timestamp, RavoMessageHash>;
  std::map<Key, std::pair<PubsubTopic, RavoMessage>> map;
  auto data = rows(QueueDriverCapacity);
  for (auto& r : data) map.emplace(Key{r.msg.timestamp, r.hash}, std::pair{kTopic, r.msg});
  auto more = rows(200'000, QueueDriverCapacity);
  size_t i = 0;
  for (auto _ : state) {
    auto& r = more[i++ % more.size()];
    map.emplace(Key{r.msg.timestamp, r.hash}, std::pair{kTopic, r.msg});
    map.erase(map.begin());
    benchmark::DoNotOptimize(map.size());
  }
}
BENCHMARK(BM_MapPut)->Iterations(200'000)->Repetitions(5);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  int n = static_cast<int>(args.size());
  int code =
      bench::runAndPrintRatios(n, args.data(),
                               {{"BM_HandleMessage/0/iterations:8000/repeats:5",
                                 "BM_RawInsert/0/iterations:8000/repeats:5", "<= 1.25x (80 %)"},
                                {"BM_DriverPut/0/iterations:8000/repeats:5",
                                 "BM_RawInsert/0/iterations:8000/repeats:5", "<= 1.25x (80 %)"},
                                {"BM_HandleMessage/1/iterations:8000/repeats:5",
                                 "BM_RawInsert/1/iterations:8000/repeats:5", "<= 1.25x (80 %)"},
                                {"BM_DriverPut/1/iterations:8000/repeats:5",
                                 "BM_RawInsert/1/iterations:8000/repeats:5", "<= 1.25x (80 %)"},
                                {"BM_Trim/0/0/iterations:1/repeats:3/manual_time",
                                 "BM_RawTrim/0/0/iterations:1/repeats:3/manual_time", "<= 1.4x"},
                                {"BM_Trim/1/0/iterations:1/repeats:3/manual_time",
                                 "BM_RawTrim/1/0/iterations:1/repeats:3/manual_time", "<= 1.4x"},
                                {"BM_Trim/0/1/iterations:1/repeats:3/manual_time",
                                 "BM_RawTrim/0/1/iterations:1/repeats:3/manual_time", "<= 1.4x"},
                                {"BM_Trim/1/1/iterations:1/repeats:3/manual_time",
                                 "BM_RawTrim/1/1/iterations:1/repeats:3/manual_time", "<= 1.4x"},
                                {"BM_QueuePut/iterations:200000/repeats:5",
                                 "BM_MapPut/iterations:200000/repeats:5", "<= 2x"}});
  for (const auto& [name, p] : bench::percentiles())
    std::printf("%-40s p50 %9.1f us  p99 %9.1f us\n", name.c_str(), p.first, p.second);
  for (const auto& [name, s] : ravo::stalls())
    std::printf("%-40s longest loop step %.3f s (watchdog: 3 s)\n", name.c_str(), s);
  return code;
}

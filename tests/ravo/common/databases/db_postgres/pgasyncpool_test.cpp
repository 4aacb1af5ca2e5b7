#include "ravo/common/databases/db_postgres/pgasyncpool.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>

#include "pg_support.h"

namespace ravo::testing {
namespace {

using ::testing::HasSubstr;

TEST(PgUrl, SplitsIntoSeparateKeywordsAndRedactsThePassword) {
  struct Case {
    std::string url;
    std::string user, password, host, port, dbname;  // empty user: refused
  };
  const Case cases[] = {
      {"postgres://reader:secret@dbhost:5432/msgs", "reader", "secret", "dbhost", "5432", "msgs"},
      {"postgres://u:pa:ss@h:1/d", "u", "pa:ss", "h", "1", "d"},
      // The password ends at its first "@"; the rest up to ":" is the host.
      {"postgres://u:p@ss@h:1/d", "u", "p", "ss@h", "1", "d"},
      {"postgres://u:p@h:1/a/b:c?x", "u", "p", "h", "1", "a/b:c?x"},
      {"postgres://u:p@h/d", "", "", "", "", ""},
      {"postgresql://u:p@h:1/d", "", "", "", "", ""},
      {"postgres://u:p@h:1/", "", "", "", "", ""},
      {"postgres://u:p@h:x/d", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto s = parsePgUrl(c.url);
    if (c.user.empty()) {
      ASSERT_TRUE(s.isErr());
      EXPECT_EQ(s.error(), "could not properly parse dbUrl: " + redactDbUrl(c.url));
      EXPECT_EQ(s.error().find(":p@"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(s.isOk()) << s.error();
    EXPECT_EQ(s.value().user, c.user);
    EXPECT_EQ(s.value().password, c.password);
    EXPECT_EQ(s.value().host, c.host);
    EXPECT_EQ(s.value().port, c.port);
    EXPECT_EQ(s.value().dbname, c.dbname);
  }
  EXPECT_EQ(redactDbUrl("postgres://u:p@h/d"), "postgres://u:***@h/d");
  EXPECT_EQ(redactDbUrl("postgresql://u:p@x@h:1/d"), "postgresql://u:***@h:1/d");
  EXPECT_EQ(redactDbUrl("postgres://host:5432/db"), "postgres://host:5432/db");
  EXPECT_EQ(redactDbUrl("none"), "none");
  EXPECT_EQ(PgAsyncPool::init("postgres://u:p@h:1/d", 0).error(),
            "could not create pool: maxConnections must be at least 1");
}

struct OnServer {
  PgCluster& pg = sharedPg();
  std::string db = pg.running() ? pg.createDatabase() : "";
  Rc<PgAsyncPool> pool(int64_t max) { return PgAsyncPool::init(pg.url(db), max).value(); }
};

// A lock held on a connection of its own, which the queries of a test wait
// for until the test lets them go: a query then holds its connection for as
// long as the test needs, however fast the machine runs it.
struct HeldLock {
  explicit HeldLock(OnServer& f) : pool(f.pool(1)) {
    EXPECT_TRUE(waitFor(pool->pgQuery("SELECT pg_advisory_lock(7001)")).isOk());
  }
  void release() {
    EXPECT_TRUE(waitFor(pool->pgQuery("SELECT pg_advisory_unlock(7001)")).isOk());
    EXPECT_TRUE(waitFor(pool->close()).isOk());
  }
  // What a query selects to wait for the lock.
  static constexpr const char* Wait = "pg_advisory_xact_lock_shared(7001)";
  Rc<PgAsyncPool> pool;
};

// The answers' backend processes, as the queries ran.
struct Pids {
  std::vector<std::string> seen;
  PgDataProc callback() {
    return [this](const PGresult* r) { seen.push_back(pgValue(r, 0, 0)); };
  }
};

TEST(PgAsyncPool, GrowsOnDemandAndQueuesPastItsMaximum) {
  OnServer f;
  RAVO_REQUIRE_PG(f.pg);
  auto pool = f.pool(2);
  HeldLock lock(f);
  Pids pids;
  const std::string q = std::string("SELECT pg_backend_pid()::text, ") + HeldLock::Wait;
  auto a = pool->pgQuery(q, {}, pids.callback());
  auto b = pool->pgQuery(q, {}, pids.callback());
  auto c = pool->pgQuery(q, {}, pids.callback());
  EXPECT_EQ(pool->waiting(), 1u);
  ASSERT_TRUE(loopUntil([&] { return pool->connections() == 2; }));
  EXPECT_EQ(pool->busyConnections(), 2u);
  EXPECT_EQ(pool->waiting(), 1u);
  lock.release();
  EXPECT_TRUE(waitFor(a).isOk());
  EXPECT_TRUE(waitFor(b).isOk());
  EXPECT_TRUE(waitFor(c).isOk());
  ASSERT_EQ(pids.seen.size(), 3u);
  EXPECT_EQ(std::set<std::string>(pids.seen.begin(), pids.seen.end()).size(), 2u);
  EXPECT_EQ(pool->connectionsOpened(), 2u);
  // Queries that never overlap use the lowest connection.
  Pids later;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(waitFor(pool->pgQuery(q, {}, later.callback())).isOk());
  EXPECT_EQ(std::set<std::string>(later.seen.begin(), later.seen.end()).size(), 1u);
  EXPECT_EQ(pool->busyConnections(), 0u);
}

// Every query runs alone on its connection (the pool and the connection
// abort on a second one), whichever queries are cancelled while they wait for
// a connection or for their answer.
TEST(PgAsyncPool, ThousandQueriesWithCancellationsShareFourConnections) {
  OnServer f;
  RAVO_REQUIRE_PG(f.pg);
  auto pool = f.pool(4);
  std::mt19937 rng(44);
  std::vector<PgAsyncPool::QueryFuture> queries;
  for (int i = 0; i < 1000; ++i) {
    if (i % 2)
      queries.push_back(pool->pgQuery("SELECT ?::int, pg_sleep(0.001)", {std::to_string(i)}));
    else
      queries.push_back(pool->runStmt("Sleepy", "SELECT $1::int, pg_sleep(0.001)",
                                      {std::to_string(i)}, paramLengthsOf({std::to_string(i)}),
                                      {0}));
    if (rng() % 4 == 0) waitFor(sleepAsync(ZeroDuration));
    if (rng() % 7 == 0) {
      auto& victim = queries[rng() % queries.size()];
      if (!victim.finished()) cancelSoon(baseOf(victim));
    }
    EXPECT_LE(pool->connections(), 4u);
  }
  size_t completed = 0, cancelled = 0;
  for (auto& q : queries) {
    pollFor(baseOf(q));
    if (q.cancelled()) {
      ++cancelled;
    } else {
      ASSERT_TRUE(q.completed());
      EXPECT_TRUE(q.value().isOk()) << q.value().error();
      ++completed;
    }
  }
  EXPECT_GT(cancelled, 0u);
  EXPECT_GT(completed, 500u);
  EXPECT_EQ(pool->busyConnections(), 0u);
  EXPECT_EQ(pool->waiting(), 0u);
  EXPECT_LE(pool->peakConnections(), 4u);
  EXPECT_TRUE(waitFor(pool->pgQuery("SELECT 1")).isOk());
}

TEST(PgAsyncPool, CloseWaitsForBusyQueriesAndAResetPreparesAgain) {
  OnServer f;
  RAVO_REQUIRE_PG(f.pg);
  auto pool = f.pool(3);
  HeldLock lock(f);
  auto slow = pool->pgQuery(std::string("SELECT ") + HeldLock::Wait);
  ASSERT_TRUE(loopUntil([&] { return pool->busyConnections() == 1; }));
  auto closing = pool->close();
  waitFor(sleepAsync(milliseconds(50)));
  EXPECT_FALSE(closing.finished());
  lock.release();
  EXPECT_TRUE(waitFor(closing).isOk());
  EXPECT_TRUE(slow.finished());
  EXPECT_TRUE(slow.value().isOk());
  EXPECT_EQ(pool->connections(), 0u);
  // Used again after a close, and after a reset a statement is prepared on
  // the new connection before it runs.
  auto stmt = [&] {
    return waitFor(pool->runStmt("Twice", "SELECT $1::int", {"1"}, {1}, {0}));
  };
  ASSERT_TRUE(stmt().isOk());
  ASSERT_TRUE(waitFor(pool->resetConnPool()).isOk());
  EXPECT_EQ(pool->connections(), 0u);
  auto again = stmt();
  EXPECT_TRUE(again.isOk()) << again.error();
  EXPECT_EQ(pool->connectionsOpened(), 3u);
  EXPECT_EQ(f.pg.psql(f.db, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()")
                .output,
            "2\n");  // psql's session and the pool's one connection
}

TEST(PgAsyncPool, ACancelledQueryDropsItsConnection) {
  OnServer f;
  RAVO_REQUIRE_PG(f.pg);
  auto pool = f.pool(2);
  auto q = pool->pgQuery("SELECT pg_sleep(5)");
  ASSERT_TRUE(loopUntil([&] { return pool->busyConnections() == 1; }));
  waitFor(sleepAsync(milliseconds(50)));
  waitFor(cancelAndWait(q));
  EXPECT_TRUE(q.cancelled());
  EXPECT_EQ(pool->connections(), 0u);
  EXPECT_TRUE(waitFor(pool->pgQuery("SELECT 1")).isOk());
  EXPECT_EQ(pool->connectionsOpened(), 2u);
}

// How often a 1 ms timer of the loop fired in each quarter of a wait of
// `wait` while `work` ran on it, the quarters marked off by three timers of
// the loop started with it, at a quarter, a half and three quarters of the
// wait; the last quarter lasts until `work` returns. Counted in the order the
// loop ran them, so a driver that blocked the thread while it waited for the
// server leaves the quarters it blocked with no turn, however it turned the
// loop before or after; a loaded machine only makes the turns fewer than a
// quarter's milliseconds.
template <class F>
std::array<int, 4> timerTurnsByQuarter(Duration wait, F work) {
  std::array<int, 4> turns{};
  size_t quarter = 0;
  bool done = false;
  auto ticker = [&]() -> Future<void, CancelOnly> {
    while (!done) {
      co_await sleepAsync(milliseconds(1));
      if (!done) ++turns[quarter];
    }
  };
  auto mark = [&](int64_t quarters) -> Future<void, CancelOnly> {
    co_await sleepAsync(Duration::fromNanos(wait.nanos() / 4 * quarters));
    ++quarter;
  };
  auto t = ticker();
  std::vector<Future<void, CancelOnly>> marks;
  for (int64_t q = 1; q <= 3; ++q) marks.push_back(mark(q));
  work();
  done = true;
  waitFor(t);
  for (auto& m : marks) waitFor(cancelAndWait(m));
  return turns;
}

// Enough turns in each quarter that no blocking wait left them: one before
// and one after a blocked quarter would be two.
constexpr int kTurnsOfARunningLoop = 10;

MATCHER(EveryQuarterTurned, "the loop's timer turned in every quarter of the wait") {
  return std::all_of(arg.begin(), arg.end(), [](int n) { return n >= kTurnsOfARunningLoop; });
}

TEST(PgAsyncPool, TheLoopRunsOnWhileAQueryWaits) {
  OnServer f;
  RAVO_REQUIRE_PG(f.pg);
  auto pool = f.pool(2);
  Moment start = now();
  auto turns = timerTurnsByQuarter(
      seconds(2), [&] { ASSERT_TRUE(waitFor(pool->pgQuery("SELECT pg_sleep(2)")).isOk()); });
  EXPECT_GE(now() - start, seconds(2));
  EXPECT_THAT(turns, EveryQuarterTurned());
}

// A listener that completes the TCP handshake (the kernel does) and never
// says a word.
TEST(PgAsyncPool, AServerThatNeverAnswersTimesOutWhileTheLoopRunsOn) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string url = "postgres://u:pw@127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/d";
  auto pool = PgAsyncPool::init(url, 2).value();
  Result<void, std::string> r = ok();
  Moment start = now();
  // The connection limit (10 s), not something later, ends the attempt: a
  // 30 s timer, started first on the same loop, is still waiting.
  auto later = sleepAsync(seconds(30));
  auto turns =
      timerTurnsByQuarter(DefaultConnectLimit, [&] { r = waitFor(pool->pgQuery("SELECT 1")); });
  Duration took = now() - start;
  ::close(fd);
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(),
            "connRes.isErr in query: error creating DbConnWrapper: failed to establish a new "
            "connection: exception opening new connection: connection attempt timed out");
  EXPECT_GE(took, DefaultConnectLimit);
  EXPECT_FALSE(later.finished());
  waitFor(cancelAndWait(later));
  EXPECT_THAT(turns, EveryQuarterTurned());
  EXPECT_EQ(pool->connections(), 0u);
}

TEST(PgAsyncPool, SectionsHoldOneConnection) {
  OnServer f;
  RAVO_REQUIRE_PG(f.pg);
  auto pool = f.pool(2);
  std::string inside, outside;
  std::string* seen = &inside;
  auto section = pool->withConnection([seen](Rc<DbConnWrapper> c) -> PgAsyncPool::QueryFuture {
    std::string set = "SELECT set_config('app.x', ?, false)", get = "SELECT current_setting('app.x')";
    std::vector<std::string> args = {"pinned"};
    auto a = co_await pgSessionQuery(c, set, args);
    if (a.isErr()) co_return a;
    co_await sleepAsync(milliseconds(100));
    PgDataProc read = [seen](const PGresult* r) { *seen = pgValue(r, 0, 0); };
    auto b = co_await pgSessionQuery(c, get, {}, read);
    co_return b;
  });
  // Meanwhile another query takes the other connection.
  ASSERT_TRUE(waitFor(pool->pgQuery("SELECT current_setting('app.x', true)", {},
                                    [&](const PGresult* r) { outside = pgValue(r, 0, 0); }))
                  .isOk());
  ASSERT_TRUE(waitFor(section).isOk());
  EXPECT_EQ(inside, "pinned");
  EXPECT_EQ(outside, "");
  EXPECT_EQ(pool->connections(), 2u);
}

}  // namespace
}  // namespace ravo::testing

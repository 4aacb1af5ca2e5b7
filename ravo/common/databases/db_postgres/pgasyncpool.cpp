#include "ravo/common/databases/db_postgres/pgasyncpool.h"

#include <utility>

#include "foundation/quillspire/log.h"
#include "ravo/common/databases/statement_limit.h"
#include "ravo/common/text_pattern.h"

namespace ravo {

namespace {

// postgres://user:password@host:port/name
const WholeTextPattern& pgUrlPattern() {
  static const WholeTextPattern pattern("postgres://[^:]+:[^@]+@[^:]+:[0-9]+/.+");
  return pattern;
}

constexpr int64_t kSlowQueryNanos = 1'000'000'000;

// Logs a statement that held its connection longer than a second, however it
// ended.
class SlowQueryLog {
 public:
  SlowQueryLog(bool prepared, const std::string& query, const std::string& requestId)
      : prepared_(prepared), query_(query), requestId_(requestId), start_(now()) {}
  ~SlowQueryLog() {
    int64_t elapsed = nanoseconds(now() - start_);
    if (elapsed <= kSlowQueryNanos) return;
    double secs = static_cast<double>(elapsed) / 1e9;
    if (prepared_)
      RAVO_DEBUG("runStmt slow query", (query_duration, secs), (query, query_),
                 (requestId, requestId_));
    else
      RAVO_DEBUG("pgQuery slow query", (query_duration_secs, secs), (query, query_),
                 (requestId, requestId_));
  }

 private:
  bool prepared_;
  const std::string& query_;
  const std::string& requestId_;
  Moment start_;
};

}  // namespace

std::string redactDbUrl(std::string_view dbUrl) {
  size_t scheme = dbUrl.find("://");
  size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t colon = dbUrl.find(':', from);
  size_t at = dbUrl.rfind('@');
  if (colon == std::string_view::npos || at == std::string_view::npos || at <= colon)
    return std::string(dbUrl);
  return std::string(dbUrl.substr(0, colon + 1)) + "***" + std::string(dbUrl.substr(at));
}

Result<PgConnSettings, std::string> parsePgUrl(std::string_view dbUrl) {
  if (!pgUrlPattern().matches(dbUrl))
    return err("could not properly parse dbUrl: " + redactDbUrl(dbUrl));
  std::string_view rest = dbUrl.substr(std::string_view("postgres://").size());
  PgConnSettings s;
  size_t colon = rest.find(':');
  s.user = rest.substr(0, colon);
  rest.remove_prefix(colon + 1);
  size_t at = rest.find('@');
  s.password = rest.substr(0, at);
  rest.remove_prefix(at + 1);
  colon = rest.find(':');
  s.host = rest.substr(0, colon);
  rest.remove_prefix(colon + 1);
  size_t slash = rest.find('/');
  s.port = rest.substr(0, slash);
  s.dbname = rest.substr(slash + 1);
  return ok(std::move(s));
}

std::vector<int32_t> paramLengthsOf(const std::vector<std::string>& values) {
  std::vector<int32_t> lengths;
  lengths.reserve(values.size());
  for (const auto& v : values) lengths.push_back(static_cast<int32_t>(v.size()));
  return lengths;
}

// A connection the pool handed to one call; given back when the call ends,
// however it ends.
class PgAsyncPool::Lease {
 public:
  Lease(Rc<PgAsyncPool> pool, Rc<DbConnWrapper> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  ~Lease() {
    if (conn_) pool_->release(conn_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  const Rc<DbConnWrapper>& conn() const { return conn_; }

 private:
  Rc<PgAsyncPool> pool_;
  Rc<DbConnWrapper> conn_;
};

Result<Rc<PgAsyncPool>, std::string> PgAsyncPool::init(std::string_view dbUrl,
                                                       int64_t maxConnections,
                                                       Duration connectLimit) {
  if (maxConnections < 1)
    return err(std::string("could not create pool: maxConnections must be at least 1"));
  auto settings = parsePgUrl(dbUrl);
  if (settings.isErr()) return err(settings.error());
  auto lib = loadPgLib();
  if (lib.isErr()) return err(lib.error());
  return ok(makeRc<PgAsyncPool>(std::move(settings.value()), maxConnections, connectLimit));
}

size_t PgAsyncPool::busyConnections() const {
  size_t n = 0;
  for (const auto& c : conns_) n += c->busy;
  return n;
}

size_t PgAsyncPool::waiting() const {
  size_t n = 0;
  for (const auto& w : waiters_) n += !w.finished();
  return n;
}

void PgAsyncPool::markBusy(const Rc<DbConnWrapper>& conn) {
  RAVO_ASSERT(!conn->busy, "a PostgreSQL connection handed to two queries");
  conn->busy = true;
  conn->futBecomeFree = Future<void, CancelOnly>::init("DbConnWrapper.futBecomeFree");
}

void PgAsyncPool::notifyChange() {
  if (changed_ && !changed_.finished()) changed_.complete();
  changed_ = {};
}

void PgAsyncPool::release(const Rc<DbConnWrapper>& conn) {
  RAVO_ASSERT(conn->busy, "a PostgreSQL connection given back twice");
  if (!conn->usable()) {
    conn->busy = false;
    conn->futBecomeFree.complete();
    for (size_t i = 0; i < conns_.size(); ++i)
      if (conns_[i] == conn) {
        conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    // Its slot is free: the first waiter opens a connection of its own.
    while (!waiters_.empty()) {
      auto w = waiters_.front();
      waiters_.pop_front();
      if (w.finished()) continue;
      w.complete(Rc<DbConnWrapper>());
      break;
    }
    notifyChange();
    return;
  }
  while (!waiters_.empty()) {
    auto w = waiters_.front();
    waiters_.pop_front();
    if (w.finished()) continue;
    // Stays busy: its busy time runs on into the waiter's query.
    w.complete(conn);
    notifyChange();
    return;
  }
  conn->busy = false;
  conn->futBecomeFree.complete();
  notifyChange();
}

Future<PgAsyncPool::Acquired, CancelOnly> PgAsyncPool::acquire() {
  Rc<PgAsyncPool> self(this);
  for (;;) {
    for (const auto& c : conns_)
      if (!c->busy) {
        markBusy(c);
        co_return ok(c);
      }
    if (conns_.size() + opening_ < static_cast<size_t>(max_)) {
      struct Opening {
        PgAsyncPool& pool;
        explicit Opening(PgAsyncPool& p) : pool(p) { ++pool.opening_; }
        ~Opening() {
          --pool.opening_;
          pool.notifyChange();
        }
      };
      Result<Rc<DbConnWrapper>, std::string> opened = err(std::string());
      {
        Opening scope(*this);
        auto attempt = co_await DbConnWrapper::open(settings_, connectLimit_);
        opened = std::move(attempt);
      }
      if (opened.isErr()) {
        // The slot this call did not fill may serve a waiter.
        while (!waiters_.empty()) {
          auto w = waiters_.front();
          waiters_.pop_front();
          if (w.finished()) continue;
          w.complete(Rc<DbConnWrapper>());
          break;
        }
        co_return err("error creating DbConnWrapper: " + opened.error());
      }
      Rc<DbConnWrapper> c = opened.value();
      conns_.push_back(c);
      ++opened_;
      if (conns_.size() > peak_) peak_ = conns_.size();
      markBusy(c);
      co_return ok(c);
    }
    auto w = Future<Rc<DbConnWrapper>, CancelOnly>::init("PgAsyncPool.waitForConnection");
    waiters_.push_back(w);
    Rc<DbConnWrapper> handed = co_await w;
    if (handed) co_return ok(handed);
  }
}

PgAsyncPool::QueryFuture pgSessionQuery(Rc<DbConnWrapper> conn, std::string query,
                                        std::vector<std::string> args, PgDataProc rowCallback,
                                        std::string requestId) {
  return conn->dbConnQuery(std::move(query), std::move(args), std::move(rowCallback),
                           std::move(requestId));
}

namespace {

PgAsyncPool::QueryFuture runPreparedOn(Rc<DbConnWrapper> conn, std::string stmtName,
                                       std::string stmtDefinition,
                                       std::vector<std::string> paramValues,
                                       std::vector<int32_t> paramLengths,
                                       std::vector<int32_t> paramFormats, PgDataProc rowCallback,
                                       std::string requestId) {
  // A name already prepared here runs as prepared, whatever the text now says.
  if (!conn->containsPreparedStmt(stmtName)) {
    auto prepared = co_await conn->prepare(stmtName, stmtDefinition,
                                           static_cast<int>(paramValues.size()));
    if (prepared.isErr())
      co_return err(failureText("failed prepare in runStmt: ", prepared.error()));
  }
  auto r = co_await conn->dbConnQueryPrepared(stmtName, std::move(paramValues),
                                              std::move(paramLengths), std::move(paramFormats),
                                              std::move(rowCallback), std::move(requestId));
  if (r.isErr()) co_return err(failureText("error in runStmt: ", r.error()));
  co_return ok();
}

}  // namespace

PgAsyncPool::QueryFuture pgSessionStmt(Rc<DbConnWrapper> conn, std::string stmtName,
                                       std::string stmtDefinition,
                                       std::vector<std::string> paramValues, PgDataProc rowCallback,
                                       std::string requestId) {
  auto lengths = paramLengthsOf(paramValues);
  std::vector<int32_t> formats(paramValues.size(), 0);
  return runPreparedOn(std::move(conn), std::move(stmtName), std::move(stmtDefinition),
                       std::move(paramValues), std::move(lengths), std::move(formats),
                       std::move(rowCallback), std::move(requestId));
}

PgAsyncPool::QueryFuture PgAsyncPool::pgQuery(std::string query, std::vector<std::string> args,
                                              PgDataProc rowCallback, std::string requestId,
                                              Duration statementLimit) {
  Rc<PgAsyncPool> self(this);
  auto got = co_await acquire();
  if (got.isErr()) co_return err("connRes.isErr in query: " + got.error());
  Lease lease(self, got.value());
  auto limited = co_await lease.conn()->limitStatementTime(statementLimit);
  if (limited.isErr()) co_return err("error in asyncpool query: " + limited.error());
  SlowQueryLog slow(false, query, requestId);
  auto r = co_await lease.conn()->dbConnQuery(query, std::move(args), std::move(rowCallback),
                                              requestId);
  if (r.isErr()) co_return err(failureText("error in asyncpool query: ", r.error()));
  co_return ok();
}

PgAsyncPool::QueryFuture PgAsyncPool::runStmt(std::string stmtName, std::string stmtDefinition,
                                              std::vector<std::string> paramValues,
                                              std::vector<int32_t> paramLengths,
                                              std::vector<int32_t> paramFormats,
                                              PgDataProc rowCallback, std::string requestId,
                                              Duration statementLimit) {
  Rc<PgAsyncPool> self(this);
  auto got = co_await acquire();
  if (got.isErr()) co_return err("Error in runStmt: " + got.error());
  Lease lease(self, got.value());
  auto limited = co_await lease.conn()->limitStatementTime(statementLimit);
  if (limited.isErr()) co_return err("error in runStmt: " + limited.error());
  SlowQueryLog slow(true, stmtDefinition, requestId);
  auto r = co_await runPreparedOn(lease.conn(), stmtName, stmtDefinition, std::move(paramValues),
                                  std::move(paramLengths), std::move(paramFormats),
                                  std::move(rowCallback), requestId);
  co_return r;
}

PgAsyncPool::QueryFuture PgAsyncPool::withConnection(PgSection section) {
  Rc<PgAsyncPool> self(this);
  auto got = co_await acquire();
  if (got.isErr()) co_return err("could not get a connection: " + got.error());
  Lease lease(self, got.value());
  auto r = co_await section(lease.conn());
  co_return r;
}

PgAsyncPool::QueryFuture PgAsyncPool::close() {
  Rc<PgAsyncPool> self(this);
  RAVO_DEBUG("close PgAsyncPool");
  while (busyConnections() > 0 || opening_ > 0 || waiting() > 0) {
    if (!changed_) changed_ = Future<void, CancelOnly>::init("PgAsyncPool.changed");
    auto changed = changed_;
    co_await changed;
  }
  RAVO_DEBUG("closing all connection PgAsyncPool");
  waiters_.clear();
  conns_.clear();
  co_return ok();
}

PgAsyncPool::QueryFuture PgAsyncPool::resetConnPool() {
  Rc<PgAsyncPool> self(this);
  auto r = co_await close();
  if (r.isErr()) co_return err("error in resetConnPool: " + r.error());
  co_return ok();
}

}  // namespace ravo

#include "ravo/common/databases/db_sqlite_offloop.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("sqlite");

namespace {

constexpr std::string_view kClosed = "database is closed";

// The groups of this thread with a transaction open. Two connections of one
// node may write one file (both archives keep one database): one's open
// transaction would refuse the other's writes, so a group commits the others
// on its file before it begins.
thread_local std::vector<SqliteGroupCommit*> openGroups;

std::string fileOf(SqliteDatabase& db) {
  const char* name = db.env ? sqlite3_db_filename(db.env, "main") : nullptr;
  return name ? std::string(name) : std::string();
}

}  // namespace

bool inMemory(SqliteDatabase& db) {
  return fileOf(db).empty();
}

SqliteGroupCommit::SqliteGroupCommit(Rc<SqliteDatabase> writer)
    : db_(std::move(writer)), link_(makeRc<Link>()) {
  link_->group = this;
  if (db_ && db_->env) {
    file_ = fileOf(*db_);
    grouped_ = !file_.empty();
  }
}

SqliteGroupCommit::~SqliteGroupCommit() {
  close();
}

SqliteResult<void> SqliteGroupCommit::begin() {
  for (auto* other : std::vector<SqliteGroupCommit*>(openGroups))
    if (other != this && other->file_ == file_) (void)other->commit();
  if (auto begun = execute(*db_, "BEGIN;"); begun.isErr()) return begun;
  open_ = true;
  ++generation_;
  openGroups.push_back(this);
  timer_ = commitLater(link_, generation_);
  return ok();
}

Future<void, CancelOnly> SqliteGroupCommit::commitLater(Rc<Link> link, uint64_t generation) {
  co_await sleepAsync(GroupCommitInterval);
  // Closed, or committed meanwhile (full or settled) and perhaps begun again.
  SqliteGroupCommit* group = link->group;
  if (group && group->open_ && group->generation_ == generation) (void)group->commit(false);
}

SqliteResult<void> SqliteGroupCommit::commit(bool stopTimer) {
  if (!open_) return ok();
  open_ = false;
  std::erase(openGroups, this);
  if (stopTimer && timer_ && !timer_.finished()) cancelSoon(baseOf(timer_));
  auto done = execute(*db_, "COMMIT;");
  if (done.isErr()) {
    RAVO_ERROR("an archive transaction did not commit", (file, file_), (writes, waiting_.size()),
               (error, done.error() + " " + sqliteLastError(*db_)));
    (void)execute(*db_, "ROLLBACK;");
  }
  bytes_ = 0;
  // A waiter may write again, into a new transaction.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& f : waiting) f.complete(SqliteResult<void>(done));
  return done;
}

SqliteFuture<void> SqliteGroupCommit::write(const std::function<SqliteResult<void>()>& write,
                                            size_t bytes, bool commitNow) {
  using F = SqliteFuture<void>;
  if (!db_ || !db_->env) return F::completedWith(SqliteResult<void>(err(std::string(kClosed))));
  // Ungrouped, or inside a transaction the connection's owner began itself.
  if (!grouped_ || (!open_ && sqlite3_get_autocommit(db_->env) == 0))
    return F::completedWith(write());
  if (!open_)
    if (auto begun = begin(); begun.isErr()) return F::completedWith(std::move(begun));
  // A failing statement is undone alone; the transaction goes on.
  if (auto done = write(); done.isErr()) return F::completedWith(std::move(done));
  if (commitNow) return F::completedWith(commit());
  auto committed = F::init("SqliteGroupCommit.write");
  waiting_.push_back(committed);
  bytes_ += bytes;
  if (waiting_.size() >= GroupCommitMessages || bytes_ >= GroupCommitBytes) (void)commit();
  return committed;
}

SqliteResult<void> SqliteGroupCommit::settle() {
  for (auto* other : std::vector<SqliteGroupCommit*>(openGroups))
    if (other != this && other->file_ == file_) (void)other->commit();
  return commit();
}

void SqliteGroupCommit::close() {
  (void)commit();
  link_->group = nullptr;
  db_ = nullptr;
}

// ---- reader ----

SqliteReader::SqliteReader(std::vector<Rc<SqliteDatabase>> conns) {
  for (auto& conn : conns) conns_.push_back(std::make_unique<Conn>(std::move(conn)));
}

SqliteResult<std::unique_ptr<SqliteReader>> SqliteReader::open(SqliteDatabase& writer,
                                                               Duration statementTimeLimit,
                                                               size_t connections) {
  std::unique_ptr<SqliteReader> none;
  if (!writer.env || inMemory(writer)) return ok(std::move(none));
  std::vector<Rc<SqliteDatabase>> conns;
  for (size_t i = 0; i < std::max<size_t>(connections, 1); ++i) {
    auto conn = SqliteDatabase::init(fileOf(writer));
    if (conn.isErr()) {
      for (auto& c : conns) c->close();
      return err(conn.error());
    }
    conn.value()->limitStatementTime(statementTimeLimit);
    conns.push_back(std::move(conn.value()));
  }
  return ok(std::make_unique<SqliteReader>(std::move(conns)));
}

SqliteReader::~SqliteReader() {
  close();
}

SqliteReader::Conn* SqliteReader::idlest() {
  Conn* best = nullptr;
  for (auto& c : conns_)
    if (!best || c->worker.pending() < best->worker.pending()) best = c.get();
  return best;
}

std::vector<SqliteDatabase*> SqliteReader::connections() const {
  std::vector<SqliteDatabase*> out;
  for (const auto& c : conns_) out.push_back(c->conn.get());
  return out;
}

void SqliteReader::close() {
  // Thread-safe: each running read ends at its next step, so the joins wait
  // for a moment, not for the reads' time limit.
  for (auto& c : conns_)
    if (c->conn->env) sqlite3_interrupt(c->conn->env);
  for (auto& c : conns_) {
    c->worker.close();
    c->conn->close();
  }
  conns_.clear();
}

}  // namespace ravo

#include "ravo/common/databases/db_sqlite_offloop.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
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
  timer_ = {};
  return ok();
}

void SqliteGroupCommit::commitWithin(Duration interval) {
  const Moment due = now() + interval;
  if (timer_ && !timer_.finished()) {
    if (due_ <= due) return;
    cancelSoon(baseOf(timer_));
  }
  due_ = due;
  timer_ = commitLater(link_, generation_, interval);
}

Future<void, CancelOnly> SqliteGroupCommit::commitLater(Rc<Link> link, uint64_t generation,
                                                        Duration interval) {
  co_await sleepAsync(interval);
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
  lastCommit_ = now();
  if (done.isErr()) {
    RAVO_ERROR("an archive transaction did not commit", (file, file_), (writes, writes_),
               (error, done.error() + " " + sqliteLastError(*db_)));
    (void)execute(*db_, "ROLLBACK;");
  }
  bytes_ = 0;
  writes_ = 0;
  // A waiter may write again, into a new transaction.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& f : waiting) f.complete(SqliteResult<void>(done));
  return done;
}

SqliteFuture<void> SqliteGroupCommit::write(std::function<SqliteResult<void>()> write,
                                            size_t bytes, CommitWait wait) {
  using F = SqliteFuture<void>;
  if (!db_ || !db_->env) return F::completedWith(SqliteResult<void>(err(std::string(kClosed))));
  // Ungrouped, or inside a transaction the connection's owner began itself.
  if (!grouped_ || (!open_ && sqlite3_get_autocommit(db_->env) == 0))
    return F::completedWith(write());
  F done = F::init("SqliteGroupCommit.write");
  // Behind the held ones, also one written while they run.
  if (!holding_ && held_.empty()) return run(write, bytes, wait, std::move(done));
  heldBytes_ += bytes;
  held_.push_back({std::move(write), bytes, wait, done});
  // What waits is the callers' memory: past a transaction's worth the
  // writes go on, and the log does not start afresh this time.
  if (holding_ && (held_.size() >= GroupCommitMessages || heldBytes_ >= GroupCommitBytes))
    release();
  return done;
}

SqliteFuture<void> SqliteGroupCommit::run(const std::function<SqliteResult<void>()>& write,
                                          size_t bytes, CommitWait wait, SqliteFuture<void> done) {
  if (!open_)
    if (auto begun = begin(); begun.isErr()) {
      done.complete(std::move(begun));
      return done;
    }
  // A failing statement is undone alone; the transaction goes on.
  if (auto written = write(); written.isErr()) {
    done.complete(std::move(written));
    return done;
  }
  if (wait == CommitWait::Now) {
    done.complete(commit());
    return done;
  }
  ++writes_;
  bytes_ += bytes;
  if (wait == CommitWait::Group)
    waiting_.push_back(done);
  else
    done.complete(ok());
  if (writes_ >= GroupCommitMessages || bytes_ >= GroupCommitBytes)
    (void)commit();
  else
    commitWithin(wait == CommitWait::Group ? GroupCommitInterval : UncommittedWriteInterval);
  return done;
}

void SqliteGroupCommit::hold() {
  if (grouped_ && db_ && db_->env) holding_ = true;
}

void SqliteGroupCommit::release() {
  holding_ = false;
  if (draining_ || held_.empty()) {
    (void)runHeld(0);
    return;
  }
  draining_ = true;
  drainer_ = drain(link_);
}

Future<void, CancelOnly> SqliteGroupCommit::drain(Rc<Link> link) {
  for (;;) {
    SqliteGroupCommit* group = link->group;
    if (!group || !group->runHeld(HeldWritesPerTurn)) co_return;
    // The rest of the node between two slices: a hold of seconds on a busy
    // disk leaves thousands.
    co_await sleepAsync(ZeroDuration);
  }
}

bool SqliteGroupCommit::runHeld(size_t most) {
  // In the order written; a commit among them may hold the writes again.
  for (size_t n = 0; n < most && !held_.empty() && !holding_ && db_ && db_->env; ++n) {
    Held next = std::move(held_.front());
    held_.pop_front();
    heldBytes_ -= next.bytes;
    (void)run(next.write, next.bytes, next.wait, next.done);
  }
  const bool open = db_ && db_->env;
  if (!holding_ && open && !held_.empty()) return true;
  draining_ = false;
  if (holding_) return false;
  for (auto& h : held_) h.done.complete(SqliteResult<void>(err(std::string(kClosed))));
  held_.clear();
  heldBytes_ = 0;
  auto waiting = std::move(released_);
  released_.clear();
  for (auto& f : waiting) f.complete();
  return false;
}

Future<void, CancelOnly> SqliteGroupCommit::released() {
  if (!holding_ && held_.empty()) return Future<void, CancelOnly>::completedVoid();
  auto done = Future<void, CancelOnly>::init("SqliteGroupCommit.released");
  released_.push_back(done);
  return done;
}

SqliteResult<void> SqliteGroupCommit::settle() {
  for (auto* other : std::vector<SqliteGroupCommit*>(openGroups))
    if (other != this && other->file_ == file_) (void)other->commit();
  return commit();
}

SqliteFuture<void> SqliteGroupCommit::commitForRead() {
  using F = SqliteFuture<void>;
  if (!open_) return F::completedWith(ok());
  const Moment due = lastCommit_ + ReadCommitInterval;
  if (now() >= due) return F::completedWith(commit());
  commitWithin(due - now());
  auto done = F::init("SqliteGroupCommit.commitForRead");
  waiting_.push_back(done);
  return done;
}

Future<void, CancelOnly> SqliteGroupCommit::committedForRead() {
  std::vector<SqliteFuture<void>> pending;
  for (auto* group : std::vector<SqliteGroupCommit*>(openGroups))
    if (group->file_ == file_)
      if (auto f = group->commitForRead(); !f.finished()) pending.push_back(std::move(f));
  if (pending.empty()) return Future<void, CancelOnly>::completedVoid();
  return [](std::vector<SqliteFuture<void>> pending) -> Future<void, CancelOnly> {
    for (auto& f : pending) (void)co_await f;
  }(std::move(pending));
}

void SqliteGroupCommit::close() {
  holding_ = false;
  (void)runHeld(SIZE_MAX);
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
    // Negative: a size in KiB rather than in pages.
    const std::string cache =
        "PRAGMA cache_size = -" + std::to_string(SqliteReaderCacheBytes / 1024) + ";";
    if (auto bounded = execute(*conn.value(), cache); bounded.isErr()) {
      for (auto& c : conns) c->close();
      return err(bounded.error());
    }
    conns.push_back(std::move(conn.value()));
  }
  return ok(std::make_unique<SqliteReader>(std::move(conns)));
}

std::unique_ptr<SqliteReader> SqliteReader::forArchive(const Rc<SqliteDatabase>& writer,
                                                       SqliteGroupCommit* group,
                                                       Duration statementTimeLimit,
                                                       std::string_view archive) {
  auto reader = open(*writer, statementTimeLimit);
  if (reader.isErr()) {
    RAVO_WARN("an archive's reads run on the loop: no reader connection",
              (archive, std::string(archive)), (error, reader.error()));
    return nullptr;
  }
  if (reader.value()) reader.value()->takeCheckpoints(writer, group);
  return std::move(reader.value());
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

void SqliteReader::takeCheckpoints(Rc<SqliteDatabase> writer, SqliteGroupCommit* group) {
  if (conns_.empty() || !writer || !writer->env) return;
  writer_ = std::move(writer);
  group_ = group;
  // Replaces the writer's own checkpoints after its commits.
  sqlite3_wal_hook(writer_->env, &SqliteReader::afterCommit, this);
}

int SqliteReader::afterCommit(void* self, sqlite3* writer, const char*, int frames) {
  auto* reader = static_cast<SqliteReader*>(self);
  if (reader->lastCopyLog_ >= 0) {
    // The first commit after the last copy: in a log started afresh it is
    // alone. Behind the old log, something wrote meanwhile (a hold cut
    // short, a vacuum, the other archive on this file): the next last copy
    // is the writer's own, which nothing can come between.
    if (frames > reader->lastCopyLog_) reader->lastCopyOnLoop_ = true;
    reader->lastCopyLog_ = -1;
  }
  if (reader->checkpoint_ == Checkpoint::Copied) {
    // What was committed while the reader copied: a commit or two. With the
    // log then wholly in the file, the writer's next transaction starts the
    // log afresh (it cannot while any frame is left, and under a steady flood
    // one always would be). A reader copies it while the group holds that
    // transaction back: the copy syncs the file, which on a busy disk takes
    // seconds that would be the loop's.
    if (reader->group_ && !reader->lastCopyOnLoop_ && reader->copyLast()) return SQLITE_OK;
    reader->lastCopyOnLoop_ = false;
    (void)sqlite3_wal_checkpoint_v2(writer, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    reader->checkpoint_ = Checkpoint::None;
    return SQLITE_OK;
  }
  if (frames < CheckpointFrames || reader->checkpoint_ != Checkpoint::None) return SQLITE_OK;
  Conn* to = reader->idlest();
  if (!to) return SQLITE_OK;
  SqliteDatabase* conn = to->conn.get();
  auto rc = std::make_shared<int>(SQLITE_OK);
  const bool queued = to->worker.run(
      [conn, rc] {
        // Passive: it copies what is committed and leaves the writer be.
        *rc = sqlite3_wal_checkpoint_v2(conn->env, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                        nullptr);
      },
      [reader, rc](bool) {
        reader->checkpoint_ = Checkpoint::Copied;
        if (*rc != SQLITE_OK && *rc != SQLITE_BUSY)
          RAVO_WARN("an archive checkpoint failed", (error, std::string(sqlite3_errstr(*rc))));
      });
  if (queued) reader->checkpoint_ = Checkpoint::Copying;
  return SQLITE_OK;
}

bool SqliteReader::copyLast() {
  Conn* to = idlest();
  if (!to) return false;
  SqliteDatabase* conn = to->conn.get();
  struct Copy {
    int rc = SQLITE_OK;
    int log = 0;
  };
  auto copy = std::make_shared<Copy>();
  const bool queued = to->worker.run(
      [conn, copy] {
        copy->rc = sqlite3_wal_checkpoint_v2(conn->env, "main", SQLITE_CHECKPOINT_PASSIVE,
                                             &copy->log, nullptr);
      },
      [this, copy](bool) {
        checkpoint_ = Checkpoint::None;
        if (copy->rc != SQLITE_OK && copy->rc != SQLITE_BUSY)
          RAVO_WARN("an archive checkpoint failed", (error, std::string(sqlite3_errstr(copy->rc))));
        lastCopyLog_ = copy->log;
        if (group_) group_->release();
      });
  if (!queued) return false;
  checkpoint_ = Checkpoint::Copying;
  group_->hold();
  return true;
}

void SqliteReader::close() {
  // SQLite's own checkpoints again, of its default size.
  if (writer_ && writer_->env) sqlite3_wal_autocheckpoint(writer_->env, 1000);
  writer_ = nullptr;
  // Thread-safe: each running read ends at its next step, so the joins wait
  // for a moment, not for the reads' time limit.
  for (auto& c : conns_)
    if (c->conn->env) sqlite3_interrupt(c->conn->env);
  // A last copy still due releases the group it held.
  for (auto& c : conns_) {
    c->worker.close();
    c->conn->close();
  }
  conns_.clear();
  group_ = nullptr;
}

}  // namespace ravo

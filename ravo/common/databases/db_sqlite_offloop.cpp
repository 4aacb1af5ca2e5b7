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

SqliteFuture<void> SqliteGroupCommit::write(const std::function<SqliteResult<void>()>& write,
                                            size_t bytes, CommitWait wait) {
  using F = SqliteFuture<void>;
  if (!db_ || !db_->env) return F::completedWith(SqliteResult<void>(err(std::string(kClosed))));
  // Ungrouped, or inside a transaction the connection's owner began itself.
  if (!grouped_ || (!open_ && sqlite3_get_autocommit(db_->env) == 0))
    return F::completedWith(write());
  if (!open_)
    if (auto begun = begin(); begun.isErr()) return F::completedWith(std::move(begun));
  // A failing statement is undone alone; the transaction goes on.
  if (auto done = write(); done.isErr()) return F::completedWith(std::move(done));
  if (wait == CommitWait::Now) return F::completedWith(commit());
  ++writes_;
  bytes_ += bytes;
  F done = F::completedWith(ok());
  if (wait == CommitWait::Group) {
    done = F::init("SqliteGroupCommit.write");
    waiting_.push_back(done);
  }
  if (writes_ >= GroupCommitMessages || bytes_ >= GroupCommitBytes)
    (void)commit();
  else
    commitWithin(wait == CommitWait::Group ? GroupCommitInterval : UncommittedWriteInterval);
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
                                                       Duration statementTimeLimit,
                                                       std::string_view archive) {
  auto reader = open(*writer, statementTimeLimit);
  if (reader.isErr()) {
    RAVO_WARN("an archive's reads run on the loop: no reader connection",
              (archive, std::string(archive)), (error, reader.error()));
    return nullptr;
  }
  if (reader.value()) reader.value()->takeCheckpoints(writer);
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

void SqliteReader::takeCheckpoints(Rc<SqliteDatabase> writer) {
  if (conns_.empty() || !writer || !writer->env) return;
  writer_ = std::move(writer);
  // Replaces the writer's own checkpoints after its commits.
  sqlite3_wal_hook(writer_->env, &SqliteReader::afterCommit, this);
}

int SqliteReader::afterCommit(void* self, sqlite3* writer, const char*, int frames) {
  auto* reader = static_cast<SqliteReader*>(self);
  if (reader->checkpoint_ == Checkpoint::Copied) {
    // What was committed while the reader copied: a commit or two. With the
    // log then wholly in the file, the writer's next transaction starts the
    // log afresh (it cannot while any frame is left, and under a steady flood
    // one always would be).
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

void SqliteReader::close() {
  // SQLite's own checkpoints again, of its default size.
  if (writer_ && writer_->env) sqlite3_wal_autocheckpoint(writer_->env, 1000);
  writer_ = nullptr;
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

#include "ravo/common/databases/db_sqlite_offloop.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("sqlite");

namespace {

constexpr std::string_view kClosed = "database is closed";

// The live groups of this thread. Two connections of one node may write one
// file (both archives keep one database): one's open transaction would refuse
// the other's writes, so a group commits the others on its file before it
// begins, and the groups of a file share the writer's thread that orders it.
thread_local std::vector<SqliteGroupCommit*> liveGroups;
// The open readers of this thread, whose reads of one file a group holds
// while it copies the rest of the log.
thread_local std::vector<SqliteReader*> liveReaders;

std::string fileOf(SqliteDatabase& db) {
  const char* name = db.env ? sqlite3_db_filename(db.env, "main") : nullptr;
  return name ? std::string(name) : std::string();
}

uint64_t fingerprint(ByteView key) {
  // A message hash: its first bytes are as random as all of them.
  if (key.size() >= sizeof(uint64_t)) {
    uint64_t v = 0;
    std::memcpy(&v, key.data(), sizeof v);
    return v;
  }
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

uint64_t fingerprint(std::string_view text) {
  return std::hash<std::string_view>{}(text);
}

}  // namespace

bool inMemory(SqliteDatabase& db) {
  return fileOf(db).empty();
}

RowKeys::RowKeys(ByteView key, std::string_view pubsubTopic, std::string_view contentTopic)
    : key(fingerprint(key)),
      pubsubTopic(fingerprint(pubsubTopic)),
      contentTopic(fingerprint(contentTopic)) {}

void RowFilter::addKey(ByteView key) {
  keys.push_back(fingerprint(key));
}

void RowFilter::setPubsubTopic(std::string_view topic) {
  pubsubTopic = some(fingerprint(topic));
}

void RowFilter::addContentTopic(std::string_view topic) {
  contentTopics.push_back(fingerprint(topic));
}

void RowFilter::setCursor(ByteView key) {
  cursor = some(fingerprint(key));
}

void OpenRows::add(const RowKeys* keys) {
  any_ = true;
  if (!keys) {
    unknown_ = true;
    return;
  }
  keys_.insert(keys->key);
  pubsubTopics_.insert(keys->pubsubTopic);
  contentTopics_.insert(keys->contentTopic);
}

bool OpenRows::mayHold(const RowFilter* filter) const {
  if (!any_) return false;
  if (unknown_ || !filter) return true;
  // The looked-up row must be found, whatever the rest asks.
  if (filter->cursor.isOk() && keys_.contains(filter->cursor.value())) return true;
  auto among = [](const std::vector<uint64_t>& asked, const std::unordered_set<uint64_t>& open) {
    return asked.empty() ||
           std::any_of(asked.begin(), asked.end(), [&](uint64_t v) { return open.contains(v); });
  };
  if (filter->pubsubTopic.isOk() && !pubsubTopics_.contains(filter->pubsubTopic.value()))
    return false;
  return among(filter->keys, keys_) && among(filter->contentTopics, contentTopics_);
}

std::string SqliteGroupCommit::closedText() {
  return std::string(kClosed);
}

SqliteGroupCommit::SqliteGroupCommit(Rc<SqliteDatabase> writer)
    : db_(std::move(writer)), side_(std::make_shared<Side>()), link_(makeRc<Link>()) {
  link_->group = this;
  if (db_ && db_->env) {
    file_ = fileOf(*db_);
    grouped_ = !file_.empty();
  }
  if (!grouped_) return;
  for (auto* other : liveGroups)
    if (other->file_ == file_ && other->worker_) worker_ = other->worker_;
  if (!worker_) worker_ = std::make_shared<WorkerThread>("archive writer");
  liveGroups.push_back(this);
  // Replaces SQLite's own checkpoints after commits, which the jobs take.
  sqlite3_wal_hook(db_->env, &SqliteGroupCommit::onWalCommit, side_.get());
}

SqliteGroupCommit::~SqliteGroupCommit() {
  close();
}

int SqliteGroupCommit::onWalCommit(void* side, sqlite3*, const char*, int frames) {
  static_cast<Side*>(side)->frames = frames;
  return SQLITE_OK;
}

void SqliteGroupCommit::queue(std::function<void()> job, std::function<void(bool)> done,
                              bool commits) {
  auto frames = std::make_shared<int>(-1);
  const bool copyOwn = commits && !reader_;
  sqlite3* env = db_->env;
  Side* side = side_.get();
  auto upkeep = [side, env, frames, copyOwn] {
    *frames = side->frames;
    side->frames = -1;
    if (copyOwn && *frames >= WriterCheckpointFrames)
      (void)sqlite3_wal_checkpoint_v2(env, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  };
  std::function<void(bool)> answer = [link = link_, frames, commits,
                                      done = std::move(done)](bool ran) {
    if (SqliteGroupCommit* group = link->group; group && commits && ran)
      group->afterCommit(*frames);
    done(ran);
  };
  const bool queued = worker_->run(
      [job = std::move(job), upkeep = std::move(upkeep), commits] {
        job();
        if (commits) upkeep();
      },
      answer);
  if (!queued) answer(false);
}

void SqliteGroupCommit::afterCommit(int frames) {
  if (frames < CheckpointFrames || checkpoint_ != Checkpoint::None || !reader_) return;
  const bool queued = reader_->copyLog([link = link_](bool ran) {
    SqliteGroupCommit* group = link->group;
    if (!group || group->checkpoint_ != Checkpoint::Copying) return;
    if (ran)
      group->drain();
    else
      group->checkpoint_ = Checkpoint::None;
  });
  if (queued) checkpoint_ = Checkpoint::Copying;
}

void SqliteGroupCommit::drain() {
  checkpoint_ = Checkpoint::Draining;
  SqliteReader::hold(file_);
  if (SqliteReader::idle(file_)) copyRest();
}

void SqliteGroupCommit::readersIdle(const std::string& file) {
  for (auto* group : std::vector<SqliteGroupCommit*>(liveGroups))
    if (group->file_ == file && group->checkpoint_ == Checkpoint::Draining) group->copyRest();
}

void SqliteGroupCommit::copyRest() {
  checkpoint_ = Checkpoint::Resting;
  // What is open goes first: a transaction begun before the copy keeps the
  // log going at its commit.
  settle();
  sqlite3* env = db_->env;
  queue(
      // No read runs: every page committed goes into the file, and the next
      // transaction begins on a log wholly copied.
      [env] {
        (void)sqlite3_wal_checkpoint_v2(env, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      },
      [link = link_](bool) {
        if (SqliteGroupCommit* group = link->group;
            group && group->checkpoint_ == Checkpoint::Resting)
          group->endDrain();
      },
      false);
}

void SqliteGroupCommit::endDrain() {
  checkpoint_ = Checkpoint::None;
  SqliteReader::release(file_);
}

void SqliteGroupCommit::checkpointWith(SqliteReader* reader) {
  reader_ = reader;
  if (!reader && checkpoint_ == Checkpoint::Copying) checkpoint_ = Checkpoint::None;
}

void SqliteGroupCommit::begin() {
  for (auto* other : std::vector<SqliteGroupCommit*>(liveGroups))
    if (other != this && other->file_ == file_) other->commit();
  open_ = true;
  ++generation_;
  txn_ = std::make_shared<Txn>();
  readsWait_ = false;
  timer_ = {};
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
  if (group && group->open_ && group->generation_ == generation) group->commit(false);
}

void SqliteGroupCommit::commit(bool stopTimer) {
  if (!open_) return;
  open_ = false;
  if (stopTimer && timer_ && !timer_.finished()) cancelSoon(baseOf(timer_));
  lastCommit_ = now();
  lastForReads_ = readsWait_;
  auto txn = std::move(txn_);
  std::erase_if(committing_, [](const std::shared_ptr<Txn>& t) { return t->done; });
  committing_.push_back(txn);
  auto result = std::make_shared<SqliteResult<void>>(ok());
  SqliteDatabase* db = db_.get();
  Side* side = side_.get();
  queue(
      [db, side, result] {
        if (!side->inTxn) return;
        side->inTxn = false;
        *result = execute(*db, "COMMIT;");
        if (result->isErr()) {
          *result = err(result->error() + " " + sqliteLastError(*db));
          (void)execute(*db, "ROLLBACK;");
        }
      },
      [link = link_, forReads = readsWait_, txn, result, file = file_, writes = writes_](bool ran) {
        if (SqliteGroupCommit* group = link->group; group && forReads) group->readsServed_ = now();
        if (!ran) *result = err(std::string(kClosed));
        if (result->isErr())
          RAVO_ERROR("an archive transaction did not commit", (file, file), (writes, writes),
                     (error, result->error()));
        txn->done = true;
        // A waiter may write again, into a new transaction.
        auto waiting = std::move(txn->waiting);
        for (auto& f : waiting) f.complete(SqliteResult<void>(*result));
      },
      true);
  bytes_ = 0;
  writes_ = 0;
}

SqliteFuture<void> SqliteGroupCommit::write(std::function<SqliteResult<void>()> write, size_t bytes,
                                            CommitWait wait, const RowKeys* row) {
  using F = SqliteFuture<void>;
  if (!db_ || !db_->env) return F::completedWith(SqliteResult<void>(err(std::string(kClosed))));
  if (!grouped_) return F::completedWith(write());
  if (!open_) begin();
  txn_->rows.add(row);
  F done = F::init("SqliteGroupCommit.write");
  struct Outcome {
    SqliteResult<void> result = ok();
    // Run in the owner's own transaction, which nothing here commits.
    bool owners = false;
  };
  auto outcome = std::make_shared<Outcome>();
  SqliteDatabase* db = db_.get();
  Side* side = side_.get();
  queue(
      [db, side, outcome, write = std::move(write)] {
        // In a transaction the connection's owner began itself (a bulk
        // load), which the owner commits.
        if (!side->inTxn && sqlite3_get_autocommit(db->env) == 0) {
          outcome->owners = true;
          outcome->result = write();
          return;
        }
        if (!side->inTxn) {
          // Immediate: the other archive's connection on this file commits
          // on this thread, so the lock is free, and a refusal shows here.
          if (auto begun = execute(*db, "BEGIN IMMEDIATE;"); begun.isErr()) {
            outcome->result = std::move(begun);
            return;
          }
          side->inTxn = true;
        }
        // A failing statement is undone alone; the transaction goes on.
        outcome->result = write();
      },
      [done, outcome, wait, txn = txn_](bool ran) {
        if (!ran) {
          done.complete(SqliteResult<void>(err(std::string(kClosed))));
        } else if (outcome->result.isErr() || outcome->owners || wait == CommitWait::Written) {
          done.complete(std::move(outcome->result));
        } else {
          // Its commit is queued after it, so it has not come yet.
          txn->waiting.push_back(done);
        }
      },
      false);
  ++writes_;
  bytes_ += bytes;
  if (wait == CommitWait::Now || writes_ >= GroupCommitMessages || bytes_ >= GroupCommitBytes)
    commit();
  else
    commitWithin(wait == CommitWait::Group ? GroupCommitInterval : UncommittedWriteInterval);
  return done;
}

void SqliteGroupCommit::settle() {
  for (auto* other : std::vector<SqliteGroupCommit*>(liveGroups))
    if (other != this && other->file_ == file_) other->commit();
  commit();
}

SqliteFuture<void> SqliteGroupCommit::commitForRead(const RowFilter* filter) {
  using F = SqliteFuture<void>;
  std::shared_ptr<Txn> txn;
  if (open_ && txn_->rows.mayHold(filter)) {
    // Its commit comes after those queued before it.
    txn = txn_;
    if (!readsWait_) {
      readsWait_ = true;
      readInterval_ = nextReadCommitInterval(readInterval_, lastForReads_, now() - readsServed_);
    }
    const Moment due = lastCommit_ + readInterval_;
    if (now() >= due)
      commit();
    else
      commitWithin(due - now());
  } else {
    // The newest being committed that the read may find: the older ones are
    // committed before it.
    for (auto it = committing_.rbegin(); it != committing_.rend() && !txn; ++it)
      if (!(*it)->done && (*it)->rows.mayHold(filter)) txn = *it;
    if (!txn) return F::completedWith(ok());
  }
  auto done = F::init("SqliteGroupCommit.commitForRead");
  txn->waiting.push_back(done);
  return done;
}

Future<void, CancelOnly> SqliteGroupCommit::committedForRead(const RowFilter* filter) {
  std::vector<SqliteFuture<void>> pending;
  for (auto* group : std::vector<SqliteGroupCommit*>(liveGroups))
    if (group->file_ == file_)
      if (auto f = group->commitForRead(filter); !f.finished()) pending.push_back(std::move(f));
  if (pending.empty()) return Future<void, CancelOnly>::completedVoid();
  return [](std::vector<SqliteFuture<void>> pending) -> Future<void, CancelOnly> {
    for (auto& f : pending) (void)co_await f;
  }(std::move(pending));
}

void SqliteGroupCommit::close() {
  if (!db_) return;
  reader_ = nullptr;
  if (grouped_) {
    commit();
    // Every job of this group has run (the other group's of the file may
    // still come): the connection is the loop's again.
    worker_->drain();
    // Its copy of the rest may never come now: the reads go on.
    if (checkpoint_ == Checkpoint::Draining || checkpoint_ == Checkpoint::Resting) endDrain();
    if (db_->env) sqlite3_wal_hook(db_->env, nullptr, nullptr);
    std::erase(liveGroups, this);
    worker_ = nullptr;
  }
  link_->group = nullptr;
  db_ = nullptr;
}

// ---- reader ----

SqliteReader::SqliteReader(std::vector<Rc<SqliteDatabase>> conns, std::string file)
    : file_(std::move(file)) {
  for (auto& conn : conns) conns_.push_back(std::make_unique<Conn>(std::move(conn)));
  liveReaders.push_back(this);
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
  return ok(std::make_unique<SqliteReader>(std::move(conns), fileOf(writer)));
}

std::unique_ptr<SqliteReader> SqliteReader::forArchive(const Rc<SqliteDatabase>& writer,
                                                       SqliteGroupCommit& group,
                                                       Duration statementTimeLimit,
                                                       std::string_view archive) {
  auto reader = open(*writer, statementTimeLimit);
  if (reader.isErr()) {
    RAVO_WARN("an archive's reads run on the writer's thread: no reader connection",
              (archive, std::string(archive)), (error, reader.error()));
    return nullptr;
  }
  if (reader.value()) reader.value()->takeCheckpoints(group);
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

void SqliteReader::takeCheckpoints(SqliteGroupCommit& group) {
  if (conns_.empty() || !group.grouped()) return;
  group_ = &group;
  group.checkpointWith(this);
}

bool SqliteReader::copyLog(std::function<void(bool)> done) {
  Conn* to = idlest();
  if (!to || holds_ > 0) return false;
  SqliteDatabase* conn = to->conn.get();
  auto rc = std::make_shared<int>(SQLITE_OK);
  return to->worker.run(
      [conn, rc] {
        // Passive: it copies what is committed and leaves the writer be.
        *rc = sqlite3_wal_checkpoint_v2(conn->env, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                        nullptr);
      },
      [this, rc, done = std::move(done)](bool ran) {
        if (ran && *rc != SQLITE_OK && *rc != SQLITE_BUSY)
          RAVO_WARN("an archive checkpoint failed", (error, std::string(sqlite3_errstr(*rc))));
        done(ran);
        ended();
      });
}

void SqliteReader::submit(std::function<void(SqliteDatabase&)> run, std::function<void()> done) {
  if (conns_.empty()) {
    done();
    return;
  }
  Job job{std::move(run), std::move(done)};
  if (holds_ > 0)
    held_.push_back(std::move(job));
  else
    start(std::move(job));
}

void SqliteReader::start(Job job) {
  Conn* to = idlest();
  if (!to) {
    job.done();
    return;
  }
  SqliteDatabase* conn = to->conn.get();
  auto done = std::make_shared<std::function<void()>>(std::move(job.done));
  const bool queued = to->worker.run([conn, run = std::move(job.run)] { run(*conn); },
                                     [this, done](bool) {
                                       (*done)();
                                       ended();
                                     });
  if (!queued) (*done)();
}

bool SqliteReader::running() const {
  return std::any_of(conns_.begin(), conns_.end(),
                     [](const auto& c) { return c->worker.pending() > 0; });
}

void SqliteReader::ended() {
  if (holds_ > 0 && idle(file_)) SqliteGroupCommit::readersIdle(file_);
}

void SqliteReader::hold(const std::string& file) {
  for (auto* reader : liveReaders)
    if (reader->file_ == file) ++reader->holds_;
}

void SqliteReader::release(const std::string& file) {
  for (auto* reader : std::vector<SqliteReader*>(liveReaders)) {
    if (reader->file_ != file || reader->holds_ == 0 || --reader->holds_ > 0) continue;
    auto held = std::move(reader->held_);
    reader->held_.clear();
    for (auto& job : held) reader->start(std::move(job));
  }
}

bool SqliteReader::idle(const std::string& file) {
  return std::none_of(liveReaders.begin(), liveReaders.end(), [&](const SqliteReader* reader) {
    return reader->file_ == file && reader->running();
  });
}

void SqliteReader::close() {
  // The writer's thread copies the log again, as SQLite would.
  if (group_) group_->checkpointWith(nullptr);
  group_ = nullptr;
  // Neither held nor holding the file's copy from now on.
  std::erase(liveReaders, this);
  const bool held = holds_ > 0;
  holds_ = 0;
  // Thread-safe: each running read ends at its next step, so the joins wait
  // for a moment, not for the reads' time limit.
  for (auto& c : conns_)
    if (c->conn->env) sqlite3_interrupt(c->conn->env);
  for (auto& c : conns_) {
    c->worker.close();
    c->conn->close();
  }
  conns_.clear();
  auto waiting = std::move(held_);
  held_.clear();
  for (auto& job : waiting) job.done();
  if (held && idle(file_)) SqliteGroupCommit::readersIdle(file_);
}

}  // namespace ravo

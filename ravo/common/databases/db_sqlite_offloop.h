// What keeps an archive's SQLite file off the node's loop: its writes grouped
// into few transactions (`SqliteGroupCommit`) and its reads and checkpoints
// run on a thread with a connection of its own (`SqliteReader`).
//
// Grouped writes. A commit in write-ahead-log mode writes every page the
// transaction touched, and the checkpoint writes them again. The key of a
// message is its random hash, so once the table is much larger than a
// transaction each message lands on a leaf page of its own: a transaction per
// small message writes some hundred times its size, and a transaction of a
// few dozen still about two pages a message. The group keeps one transaction
// open on the writer connection; each write runs in it at once (a failing
// one, a stored key say, is undone alone and reported to its caller alone).
// When its future completes is the caller's choice (`CommitWait`):
// - `Group`: at the commit, which comes at `GroupCommitMessages` writes,
//   `GroupCommitBytes` bytes, or `GroupCommitInterval` after the write;
//   a caller told "stored" finds it stored after a kill;
// - `Now`: the transaction is committed at once, with the others it holds
//   (a caller that stores one message at a time, which would otherwise store
//   one per interval);
// - `Written`: once the write is in the open transaction, which may then stay
//   open `UncommittedWriteInterval`: for a caller nobody is told "stored" by
//   (the relay's archive step, which would otherwise hold every relayed
//   message back for the interval), and which a kill may lose.
// The rows a transaction holds are seen by the other connections (the reader)
// only once it is committed, so a read first has what is open committed. Were
// each read to commit at once, any peer that queries as fast as it is
// answered would set the commit rate, and a flood of relayed messages would
// again cost some pages a message: reads that find writes open share commits
// instead, at most one every `ReadCommitInterval`, each read waiting for the
// next one at the latest (`committedForRead`).
//
// Reads. `SqliteReader` keeps other connections to the same file, which
// write-ahead-log mode lets read beside the writer (each sees what was
// committed when its statement began), each on a worker thread of its own: the
// loop hands a read over to an idle one and takes the answer, and the
// connection's statement time limit ends each read. There are as many as the
// reads the store services let run at once (`SqliteReaders`): with one, an
// admitted query waited behind every other address's read, each up to its
// limit, so a host of four addresses held another's query for seconds.
// The reader also takes the writer's checkpoints (`takeCheckpoints`): once
// `CheckpointFrames` pages are in the log, a passive checkpoint on an idle
// connection's thread copies them into the file, each page once however often
// the log holds it, while the writer goes on. After the writer's next commit a
// second one copies the few pages committed meanwhile, while the group holds
// the writes that come (`hold`), so that the transaction they then begin
// starts the log afresh. A copy syncs the file, which on a disk busy with
// other programs' writes takes seconds; on the loop, that held every peer.
//
// Databases in memory get neither: their connections share one cache, which
// locks tables rather than reading beside a writer (an open transaction would
// lock the other archive's connection out, and a reader would be refused while
// it is open), and nothing of theirs reaches a disk. Their writes commit one by
// one and their reads run on the loop, as the owner decides (`grouped()` false,
// `SqliteReader::open` empty).
//
// Both belong to the loop of the thread that made them; the reader's
// connection belongs to its thread, and what a read captures must be safe to
// use and destroy there (no `Rc`). Their owner calls `close`, the reader's
// before the writer connection closes.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dravent/asyncfutures.h"
#include "ravo/common/databases/db_sqlite.h"
#include "dravent/worker_thread.h"

namespace ravo {

// The most writes one transaction takes before it is committed.
inline constexpr size_t GroupCommitMessages = 10000;
// The most bytes (as the writer counts them) one transaction takes: a bound on
// the WAL's growth and on what a kill may find uncommitted.
inline constexpr size_t GroupCommitBytes = size_t{4} << 20;
// The longest a write whose caller awaits the commit waits for it.
inline constexpr Duration GroupCommitInterval = milliseconds(10);
// The longest a write whose caller awaits only the write stays uncommitted:
// how late a relayed message reaches the store's answers, and what of them a
// kill may lose. A flood of relayed messages shares one commit per interval.
inline constexpr Duration UncommittedWriteInterval = seconds(1);
// The shortest time between two commits that reads ask for. A read that
// finds writes open after a commit this recent waits for the one due this
// long after it, which every read meanwhile shares: what a query flood adds
// to a relayed flood's commits is at most one in this interval, and what it
// adds to a query's time this interval at most. Beside a flood of 3,000
// small messages a second, a commit every 10 ms wrote three times the bytes
// a message that the relay's own commit once a second writes, every 100 ms
// 1.7 times (bench/archive_bench).
inline constexpr Duration ReadCommitInterval = milliseconds(100);
// Pages in the write-ahead log past which the reader checkpoints it: 40 MiB of
// 4 KiB pages, so that a page written by many commits is copied once.
inline constexpr int CheckpointFrames = 10'000;

// The held writes a group runs in one turn of the loop once released.
inline constexpr size_t HeldWritesPerTurn = 256;

// When a grouped write's future completes.
enum class CommitWait { Group, Now, Written };

// The reads of one file at once: the store services' queries of peers
// (`StoreQueriesInFlight`) and of the node itself (`StoreQueriesOwnInFlight`).
// The connections are opened at once; each one's thread starts with its first
// read, which an idle connection of a lower rank takes first.
inline constexpr size_t SqliteReaders = 10;
// What a read leaves in the process beside its answer: the rows of a page are
// built on the reader's thread, from that thread's own allocator arena, and
// the arena keeps about the largest page it built once the loop has freed it
// (glibc hands a thread's arena back only past twice the largest block it
// has unmapped, and `malloc_trim` leaves a thread's arena be). The turns
// bound the reads that run at once (one host of four addresses runs four),
// and an idle reader of a lower rank is taken first, so the node keeps about
// one page for each read it ever ran at once, whoever asked.
//
// The page cache of each reader connection. A store page of large messages
// passes through it page by page (a hundred of 100 KiB are some 2,500 pages),
// so with SQLite's default of 2 MiB a connection every reader that once
// served such a page kept 2 MiB filled for good, which no room charges:
// twenty readers on a node with both archives. A query's walk down an index
// needs a few of its upper pages, far fewer than this holds, and the rest
// comes from the file system's cache as it would past the default; the
// archive's queries on a table of 10^6 rows run as fast (bench/archive_bench).
inline constexpr int64_t SqliteReaderCacheBytes = 256 * 1024;

template <class T>
using SqliteFuture = Future<SqliteResult<T>, CancelOnly>;

// True for a connection whose database lives in memory (no file behind it).
bool inMemory(SqliteDatabase& db);

class SqliteGroupCommit {
 public:
  // Groups the writes of `writer` unless its database is in memory.
  explicit SqliteGroupCommit(Rc<SqliteDatabase> writer);
  ~SqliteGroupCommit();
  SqliteGroupCommit(const SqliteGroupCommit&) = delete;
  SqliteGroupCommit& operator=(const SqliteGroupCommit&) = delete;

  bool grouped() const { return grouped_; }
  // Runs `write` on the writer connection inside the open transaction (one
  // begun when none is): its failure at once, or its success as `wait` says
  // (the commit's failure then, but for `Written`). `bytes` counts towards
  // GroupCommitBytes. Ungrouped, the write runs alone and the future is
  // complete at once.
  // While the group is held, `write` (which so owns what it writes) waits,
  // in order, and its future with it.
  SqliteFuture<void> write(std::function<SqliteResult<void>()> write, size_t bytes,
                           CommitWait wait);
  // Holds the writes that come, from between two transactions (a commit's
  // hook) until `release`, so that the next transaction begins after what
  // runs meanwhile: the reader's last copy of the log, after which that
  // transaction starts the log afresh. Past `GroupCommitMessages` writes or
  // `GroupCommitBytes` bytes held, the group releases them itself.
  void hold();
  // Runs the held writes, in order, `HeldWritesPerTurn` a turn of the loop;
  // what is written meanwhile waits behind them.
  void release();
  // Completes once the group holds no writes and has run them all: for a
  // write of another kind (a retention delete), which would otherwise run
  // inside the hold.
  Future<void, CancelOnly> released();
  // Commits what is open here, and what another group of this thread holds
  // open on the same file: before a write of another kind (a delete, a
  // vacuum), which must not wait on, or be refused by, an open transaction.
  SqliteResult<void> settle();
  // Completes once every write begun so far on this file, in this group and
  // in the other groups of this thread, is committed: at once when none is
  // open or the last commit was `ReadCommitInterval` ago, otherwise at the
  // commit due that long after it (or an earlier one). A failed commit is
  // logged where it fails; the future completes all the same.
  Future<void, CancelOnly> committedForRead();
  // Commits what is open; later writes fail with "database is closed".
  void close();

 private:
  // What the commit timer reaches the group through; cleared by `close`.
  struct Link : RcObject {
    SqliteGroupCommit* group = nullptr;
  };

  // A write that waited while the group was held.
  struct Held {
    std::function<SqliteResult<void>()> write;
    size_t bytes;
    CommitWait wait;
    SqliteFuture<void> done;
  };

  SqliteResult<void> begin();
  // Runs `write` in the open transaction; `done` completes as `wait` says.
  SqliteFuture<void> run(const std::function<SqliteResult<void>()>& write, size_t bytes,
                         CommitWait wait, SqliteFuture<void> done);
  // Runs at most `most` held writes; true while more are left to run.
  bool runHeld(size_t most);
  static Future<void, CancelOnly> drain(Rc<Link> link);
  // The open transaction is committed by `interval` from now at the latest.
  void commitWithin(Duration interval);
  // `stopTimer` false from the timer itself, which is running then.
  SqliteResult<void> commit(bool stopTimer = true);
  // This group's part of `committedForRead`.
  SqliteFuture<void> commitForRead();
  static Future<void, CancelOnly> commitLater(Rc<Link> link, uint64_t generation,
                                              Duration interval);

  Rc<SqliteDatabase> db_;
  bool grouped_ = false;
  std::string file_;
  bool open_ = false;
  uint64_t generation_ = 0;
  size_t bytes_ = 0;
  size_t writes_ = 0;
  std::vector<SqliteFuture<void>> waiting_;
  Rc<Link> link_;
  Moment due_;
  Future<void, CancelOnly> timer_;
  // When the last transaction was committed (or failed to).
  Moment lastCommit_;
  bool holding_ = false;
  bool draining_ = false;
  Future<void, CancelOnly> drainer_;
  std::deque<Held> held_;
  size_t heldBytes_ = 0;
  std::vector<Future<void, CancelOnly>> released_;
};

class SqliteReader {
 public:
  // A reader of the file `writer` keeps open, of `connections` connections,
  // their statements bounded by `statementTimeLimit` and their page caches by
  // `SqliteReaderCacheBytes`: empty for a database in memory. A connection's
  // failure to open is SQLite's text.
  static SqliteResult<std::unique_ptr<SqliteReader>> open(SqliteDatabase& writer,
                                                          Duration statementTimeLimit,
                                                          size_t connections = SqliteReaders);
  // The reader an archive's driver keeps beside `writer`, taking its
  // checkpoints and holding `group`'s writes for them: empty for a database
  // in memory, and when it cannot open, which is logged with `archive`'s
  // name (its reads then run on the loop).
  static std::unique_ptr<SqliteReader> forArchive(const Rc<SqliteDatabase>& writer,
                                                  SqliteGroupCommit* group,
                                                  Duration statementTimeLimit,
                                                  std::string_view archive);
  ~SqliteReader();

  // Runs `read` on the thread of an idle connection (else of the one with the
  // fewest reads queued); the answer comes back on this loop. "database is
  // closed" once closed, or when the read was still queued at the close.
  template <class T>
  SqliteFuture<T> read(std::function<SqliteResult<T>(SqliteDatabase&)> read) {
    auto answer = SqliteFuture<T>::init("SqliteReader.read");
    auto slot = std::make_shared<SqliteResult<T>>(err(std::string("database is closed")));
    Conn* to = idlest();
    SqliteDatabase* conn = to ? to->conn.get() : nullptr;
    bool queued =
        to && to->worker.run([slot, conn, read = std::move(read)] { *slot = read(*conn); },
                             [slot, answer](bool) { answer.complete(std::move(*slot)); });
    if (!queued) answer.complete(SqliteResult<T>(err(std::string("database is closed"))));
    return answer;
  }
  // Takes the checkpoints of `writer`, whose commits then no longer copy the
  // log into the file on the loop: a reader's thread does, passively, once
  // `CheckpointFrames` pages are in the log, and after the writer's next
  // commit what was committed meanwhile, while `group` (the writer's, when
  // given) holds its writes. Without a group, or when something wrote
  // beside the last hold, the writer copies that rest itself, on the loop.
  // Until `close`, which hands the checkpoints back to the writer and
  // releases the group.
  void takeCheckpoints(Rc<SqliteDatabase> writer, SqliteGroupCommit* group = nullptr);
  // The connections, which a caller may keep statements of (one per thread).
  std::vector<SqliteDatabase*> connections() const;
  // Interrupts the running reads, waits for their threads and closes the
  // connections.
  void close();

  explicit SqliteReader(std::vector<Rc<SqliteDatabase>> conns);

 private:
  struct Conn {
    explicit Conn(Rc<SqliteDatabase> conn) : conn(std::move(conn)), worker("sqlite reader") {}
    Rc<SqliteDatabase> conn;
    WorkerThread worker;
  };
  // Where the next read goes; none once closed.
  Conn* idlest();
  static int afterCommit(void* self, sqlite3* writer, const char* name, int frames);
  // Queues the copy of the rest of the log and holds the group for it;
  // false when no connection takes it.
  bool copyLast();

  std::vector<std::unique_ptr<Conn>> conns_;
  // Loop-owned, as the hook that runs on its commits.
  Rc<SqliteDatabase> writer_;
  // Loop-owned; its owner closes the reader first.
  SqliteGroupCommit* group_ = nullptr;
  // Loop-owned. A reader copies the log on its thread; after the writer's
  // next commit, what came meanwhile.
  enum class Checkpoint { None, Copying, Copied };
  Checkpoint checkpoint_ = Checkpoint::None;
  // The pages in the log at the last copy, until the next commit shows
  // whether the log started afresh; -1 when none is due.
  int lastCopyLog_ = -1;
  // The next last copy is the writer's, on the loop.
  bool lastCopyOnLoop_ = false;
};

// Runs `read` on `reader`'s thread, or on the loop on `writer` without a
// reader, once what `group` (and the other groups of this thread on its file)
// holds open is committed: a read sees every write that completed before it,
// one told only of its write (a relayed message) too. The commit is shared
// with the other reads of its interval (`committedForRead`); with nothing
// open the read starts at once. `owner` keeps the group, the reader and the
// writer alive while the read waits for the commit; a read whose reader or
// writer closed meanwhile answers "database is closed".
template <class T>
SqliteFuture<T> readCommitted(Rc<RcObject> owner, SqliteGroupCommit& group, SqliteReader* reader,
                              SqliteDatabase& writer,
                              std::function<SqliteResult<T>(SqliteDatabase&)> read) {
  auto run = [reader, &writer](std::function<SqliteResult<T>(SqliteDatabase&)> read) {
    if (reader) return reader->read<T>(std::move(read));
    if (!writer.env)
      return SqliteFuture<T>::completedWith(
          SqliteResult<T>(err(std::string("database is closed"))));
    return SqliteFuture<T>::completedWith(read(writer));
  };
  auto committed = group.committedForRead();
  if (committed.finished()) return run(std::move(read));
  return [](Rc<RcObject>, Future<void, CancelOnly> committed, decltype(run) run,
            std::function<SqliteResult<T>(SqliteDatabase&)> read) -> SqliteFuture<T> {
    co_await committed;
    co_return co_await run(std::move(read));
  }(std::move(owner), std::move(committed), std::move(run), std::move(read));
}

}  // namespace ravo

// What keeps an archive's SQLite file off the node's loop: its writes grouped
// into few transactions and run on a thread of their own
// (`SqliteGroupCommit`), and its reads and checkpoints run on threads with
// connections of their own (`SqliteReader`).
//
// Grouped writes. A commit in write-ahead-log mode writes every page the
// transaction touched, and the checkpoint writes them again. The key of a
// message is its random hash, so once the table is much larger than a
// transaction each message lands on a leaf page of its own: a transaction per
// small message writes some hundred times its size, and a transaction of a
// few dozen still about two pages a message. The group keeps one transaction
// open on the writer connection; each write runs in it (a failing one, a
// stored key say, is undone alone and reported to its caller alone).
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
// next one at the latest (`committedForRead`). And a read waits only for the
// writes its answer may hold: each write names the row it puts (`RowKeys`),
// each read what its answer can hold (`RowFilter`), and a read that none of
// the open writes can answer (a hash or a topic that none of them has) starts
// at once. Sharing alone still let a host asking for hashes nobody stored
// commit ten times a second, and each such commit wrote the pages of the few
// messages it held: over twice what the relay's own commits write a message.
// Nor may reads that keep asking for what was just written (a host in the
// mesh asking for the hash of each message it has just relayed) set the
// commit rate: when a read asks for a commit within the interval after the
// last one reads waited for came, the interval doubles, up to the relay's own
// (`UncommittedWriteInterval`), so that reads that keep asking share the
// relay's commits; once they pause that long, a read's commit comes early
// again (`ReadCommitInterval`).
//
// The writer's thread. Every statement of the writer connection runs on a
// worker thread, in the order the loop gives them: the writes, their begins
// and commits, and what runs alone (`alone`: a retention piece, a vacuum, the
// page statistics). A commit writes its pages to the log, and while the disk
// is busy with other programs' writes the kernel holds a process's writes
// back: commits of a few hundred small messages took seconds, which on the
// loop were every peer's. A write owns what it writes, and a caller waits for
// its future; what a flood sends meanwhile waits in the writer's queue, each
// message with the caller that awaits it. Both archives of a node may write
// one file: their groups share one thread, so that one's commit comes before
// the other's begin, as the loop ordered them, and neither waits on the
// other's lock.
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
// the log holds it, while the writer goes on. The log starts afresh only at
// the commit of a transaction that began with the whole log in the file, and
// only while no reader's snapshot holds a page of it; a passive copy leaves
// what a running read's snapshot may still need. Reads always running (hosts
// keeping queries in flight, each holding its snapshot up to its statement
// limit) so kept the log from ever starting afresh, and it grew by every page
// written, gigabytes in minutes. So once the copy is done, new reads of the
// file wait (`hold`) until the running ones have ended, each within its
// statement limit; then the writer's thread commits what is open and copies
// the few pages committed since, before anything it runs next, and the reads
// go on. The reads that start then read the file alone, and the writer's next
// transaction starts the log afresh. A read waits for this at most once every
// `CheckpointFrames` pages written, for about as long as the longest read
// running then and the copy of the rest; the writes wait only for that copy,
// as they did when it followed a commit without the hold.
//
// Databases in memory get neither: their connections share one cache, which
// locks tables rather than reading beside a writer (an open transaction would
// lock the other archive's connection out, and a reader would be refused while
// it is open), and nothing of theirs reaches a disk. Their writes commit one by
// one and their statements run on the loop, as the owner decides (`grouped()`
// false, `SqliteReader::open` empty).
//
// Both belong to the loop of the thread that made them; each connection is
// used on one thread at a time, and what a write, a read or a lone statement
// captures must be safe to use and destroy on its thread (no `Rc`). Their
// owner calls `close`, the reader's before the group's, and the group's
// before the writer connection closes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dravent/asyncfutures.h"
#include "dravent/worker_thread.h"
#include "ravo/common/databases/db_sqlite.h"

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
// finds open what it may find after a commit this recent waits for the one
// due this long after it, which every read meanwhile shares; reads that keep
// asking wait twice as long each time, up to `UncommittedWriteInterval`.
// Beside a flood of 3,000 small messages a second, a commit every 10 ms wrote
// three times the bytes a message that the relay's own commit once a second
// writes, every 100 ms 1.7 times (bench/archive_bench). A host asking for the
// message just relayed as fast as it was answered, whose reads committed
// every 100 ms, had the flood write 4.6 kB a message (legacy store: 5.9 kB;
// 1.4 and 2.3 kB alone); sharing the relay's commits, as much as alone. The
// cost is an honest query's for a message just published beside such a
// host: it waits for the relay's commit (0.15 to 0.55 s at the median, 0.75 s
// at the slowest, against 2 to 18 ms without the flood), and is answered at
// once otherwise.
inline constexpr Duration ReadCommitInterval = milliseconds(100);

// The interval to the next commit that reads ask for, after `last`: twice
// it, up to `UncommittedWriteInterval`, for reads that ask again
// `sinceServed` after the commit they last waited for, within `last`; else
// `ReadCommitInterval`.
inline Duration nextReadCommitInterval(Duration last, bool lastForReads, Duration sinceServed) {
  if (!lastForReads || sinceServed >= last) return ReadCommitInterval;
  return std::min(last + last, UncommittedWriteInterval);
}
// Pages in the write-ahead log past which the reader checkpoints it: 40 MiB of
// 4 KiB pages, so that a page written by many commits is copied once.
inline constexpr int CheckpointFrames = 10'000;

// Pages in the log past which the writer's thread copies it into the file
// when no reader does: SQLite's own default.
inline constexpr int WriterCheckpointFrames = 1000;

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

// What a read may find of a write: the row's key (an archived message's hash)
// and its two topics, each kept as a fingerprint of 64 bits. Two values that
// share one are taken for the same, which costs a read a commit it did not
// need, never a row it should have seen.
struct RowKeys {
  RowKeys(ByteView key, std::string_view pubsubTopic, std::string_view contentTopic);
  uint64_t key = 0;
  uint64_t pubsubTopic = 0;
  uint64_t contentTopic = 0;
};

// What a read's answer can hold, as the archives' queries filter it: rows whose
// key is among `keys` (when given), whose pubsub topic is `pubsubTopic` (when
// given) and whose content topic is among `contentTopics` (when given), and
// the row of key `cursor`, which the read looks up. A read with no filter (a
// count, all rows) may hold any row.
struct RowFilter {
  std::vector<uint64_t> keys;
  Opt<uint64_t> pubsubTopic;
  std::vector<uint64_t> contentTopics;
  Opt<uint64_t> cursor;

  void addKey(ByteView key);
  void setPubsubTopic(std::string_view topic);
  void addContentTopic(std::string_view topic);
  void setCursor(ByteView key);
};

// The rows of one transaction's writes, as reads ask for them.
class OpenRows {
 public:
  // `keys` none: a write whose row no read can tell, which any read may find.
  void add(const RowKeys* keys);
  // Whether a read of `filter` (none: of any row) may find one of these rows.
  bool mayHold(const RowFilter* filter) const;

 private:
  bool any_ = false;
  bool unknown_ = false;
  std::unordered_set<uint64_t> keys_, pubsubTopics_, contentTopics_;
};

// True for a connection whose database lives in memory (no file behind it).
bool inMemory(SqliteDatabase& db);

class SqliteReader;

class SqliteGroupCommit {
 public:
  // Groups the writes of `writer` unless its database is in memory. The
  // writer connection is then the group's until `close`.
  explicit SqliteGroupCommit(Rc<SqliteDatabase> writer);
  ~SqliteGroupCommit();
  SqliteGroupCommit(const SqliteGroupCommit&) = delete;
  SqliteGroupCommit& operator=(const SqliteGroupCommit&) = delete;

  bool grouped() const { return grouped_; }
  // Runs `write` on the writer's thread inside the open transaction (one
  // begun when none is): its failure then, or its success as `wait` says
  // (the commit's failure then, but for `Written`). `bytes` counts towards
  // GroupCommitBytes; `row` is what reads may find of it (none: any read).
  // Ungrouped, the write runs alone, on the loop, and the future is complete
  // at once. Inside a transaction the connection's owner began itself, it
  // runs in that one, which the owner commits.
  SqliteFuture<void> write(std::function<SqliteResult<void>()> write, size_t bytes, CommitWait wait,
                           const RowKeys* row = nullptr);
  // Runs `work` on the writer connection outside any transaction, once what
  // is open here, and what another group of this thread holds open on the
  // same file, is committed: a write of another kind (a delete, a vacuum),
  // which must not wait on, or be refused by, an open transaction, or a
  // reading of the file that needs no reader. Ungrouped, at once on the loop.
  template <class T>
  SqliteFuture<T> alone(std::function<SqliteResult<T>(SqliteDatabase&)> work) {
    using F = SqliteFuture<T>;
    if (!db_ || !db_->env) return F::completedWith(SqliteResult<T>(err(closedText())));
    if (!grouped_) return F::completedWith(work(*db_));
    settle();
    auto answer = F::init("SqliteGroupCommit.alone");
    auto slot = std::make_shared<SqliteResult<T>>(err(closedText()));
    SqliteDatabase* db = db_.get();
    queue([slot, db, work = std::move(work)] { *slot = work(*db); },
          [slot, answer](bool) { answer.complete(std::move(*slot)); }, true);
    return answer;
  }
  // Completes once every write begun so far on this file, in this group and
  // in the other groups of this thread, that a read of `filter` (none: of any
  // row) may find is committed: at once when none is open or being
  // committed; when one is open, at the commit due `ReadCommitInterval`
  // after the last one (or an earlier one), or, while reads keep asking, the
  // longer interval they have grown. A failed commit is logged where it
  // fails; the future completes all the same.
  Future<void, CancelOnly> committedForRead(const RowFilter* filter = nullptr);
  // The reader whose connections copy the log into the file, none to let
  // the writer's thread copy it after its commits, as SQLite would.
  void checkpointWith(SqliteReader* reader);
  // No read of `file` runs, while they are held: the groups that hold them
  // copy the rest of the log.
  static void readersIdle(const std::string& file);
  // Commits what is open, waits for the writer's thread to run what this
  // group gave it, and lets the connection go; later writes fail with
  // "database is closed".
  void close();

 private:
  // What the commit timer and the jobs' answers reach the group through;
  // cleared by `close`.
  struct Link : RcObject {
    SqliteGroupCommit* group = nullptr;
  };
  // The callers of one transaction that wait for its commit, and its rows.
  struct Txn {
    std::vector<SqliteFuture<void>> waiting;
    OpenRows rows;
    bool done = false;
  };
  // The writer's thread's state of the connection, used by its jobs only
  // (and SQLite's hook within them).
  struct Side {
    bool inTxn = false;
    // The pages in the log after the last commit, -1 when none came.
    int frames = -1;
  };
  // A copy of the log into the file: a reader's first, then, once no read
  // runs (`Draining`), the writer's of the rest (`Resting`).
  enum class Checkpoint { None, Copying, Draining, Resting };

  static std::string closedText();
  static int onWalCommit(void* side, sqlite3* db, const char* name, int frames);
  // Queues `job` on the writer's thread; `done` on the loop, with false when
  // it never ran. A `commits` job is followed by the log's upkeep.
  void queue(std::function<void()> job, std::function<void(bool ran)> done, bool commits);
  // What a commit leaves in the log: the reader's copy once it is long.
  void afterCommit(int frames);
  // Once the reader's copy is done: holds the reads of the file until the
  // writer's thread has copied the rest.
  void drain();
  // No read of the file runs: the writer's thread copies the rest.
  void copyRest();
  // The reads of the file go on.
  void endDrain();
  void begin();
  // The open transaction is committed by `interval` from now at the latest.
  void commitWithin(Duration interval);
  // Queues the commit of the open transaction; `stopTimer` false from the
  // timer itself, which is running then.
  void commit(bool stopTimer = true);
  // Commits what is open here and what the other groups of this thread hold
  // open on the same file.
  void settle();
  // This group's part of `committedForRead`.
  SqliteFuture<void> commitForRead(const RowFilter* filter);
  static Future<void, CancelOnly> commitLater(Rc<Link> link, uint64_t generation,
                                              Duration interval);

  Rc<SqliteDatabase> db_;
  bool grouped_ = false;
  std::string file_;
  std::shared_ptr<WorkerThread> worker_;
  std::shared_ptr<Side> side_;
  Rc<Link> link_;
  // Loop-owned; its owner closes the reader first.
  SqliteReader* reader_ = nullptr;
  Checkpoint checkpoint_ = Checkpoint::None;
  // Writes have been queued since the last commit was.
  bool open_ = false;
  uint64_t generation_ = 0;
  size_t bytes_ = 0;
  size_t writes_ = 0;
  // The open transaction's, and those queued for their commits, oldest
  // first.
  std::shared_ptr<Txn> txn_;
  std::vector<std::shared_ptr<Txn>> committing_;
  Moment due_;
  Future<void, CancelOnly> timer_;
  // When the last commit was queued.
  Moment lastCommit_;
  // Reads wait for the open transaction's commit; for the last one queued.
  bool readsWait_ = false;
  bool lastForReads_ = false;
  // When the last commit that reads waited for came.
  Moment readsServed_;
  // How long after the last commit the next one that reads ask for comes.
  Duration readInterval_ = ReadCommitInterval;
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
  // The reader an archive's driver keeps beside `writer`, taking the
  // checkpoints of `group`, its writes: empty for a database in memory, and
  // when it cannot open, which is logged with `archive`'s name (its reads
  // then run on the writer's thread).
  static std::unique_ptr<SqliteReader> forArchive(const Rc<SqliteDatabase>& writer,
                                                  SqliteGroupCommit& group,
                                                  Duration statementTimeLimit,
                                                  std::string_view archive);
  ~SqliteReader();

  // Runs `read` on the thread of an idle connection (else of the one with the
  // fewest reads queued); the answer comes back on this loop. While the
  // file's reads are held the read waits for their end, in the order given.
  // "database is closed" once closed, or when the read was still queued or
  // held at the close.
  template <class T>
  SqliteFuture<T> read(std::function<SqliteResult<T>(SqliteDatabase&)> read) {
    auto answer = SqliteFuture<T>::init("SqliteReader.read");
    auto slot = std::make_shared<SqliteResult<T>>(err(std::string("database is closed")));
    submit([slot, read = std::move(read)](SqliteDatabase& conn) { *slot = read(conn); },
           [slot, answer] { answer.complete(std::move(*slot)); });
    return answer;
  }
  // Takes the checkpoints of `group`'s writer, until `close`: a reader's
  // thread copies the log into the file, passively, once `CheckpointFrames`
  // pages are in it, and the writer's thread the rest after its next commit.
  void takeCheckpoints(SqliteGroupCommit& group);
  // Copies what the log holds into the file on an idle connection's thread,
  // passively; `done` on the loop, told whether it ran. False when no
  // connection takes it, or while the file's reads are held.
  bool copyLog(std::function<void(bool ran)> done);
  // Holds the reads of every reader of `file` on this thread: a read given
  // meanwhile waits until `release`. Each hold is released once.
  static void hold(const std::string& file);
  static void release(const std::string& file);
  // No reader of `file` runs a read (or a copy of the log).
  static bool idle(const std::string& file);
  // The connections, which a caller may keep statements of (one per thread).
  std::vector<SqliteDatabase*> connections() const;
  // Interrupts the running reads, waits for their threads and closes the
  // connections.
  void close();

  SqliteReader(std::vector<Rc<SqliteDatabase>> conns, std::string file);

 private:
  struct Conn {
    explicit Conn(Rc<SqliteDatabase> conn) : conn(std::move(conn)), worker("sqlite reader") {}
    Rc<SqliteDatabase> conn;
    WorkerThread worker;
  };
  // A read not yet handed to a connection: what runs there, and what is
  // called on the loop after it ran or once it never will.
  struct Job {
    std::function<void(SqliteDatabase&)> run;
    std::function<void()> done;
  };
  // Where the next read goes; none once closed.
  Conn* idlest();
  void submit(std::function<void(SqliteDatabase&)> run, std::function<void()> done);
  void start(Job job);
  // A read or a copy of the log ended: the groups of the file are told once
  // none runs while the reads are held.
  void ended();
  bool running() const;

  std::vector<std::unique_ptr<Conn>> conns_;
  std::string file_;
  // The holds on this reader's reads, and the reads given meanwhile.
  size_t holds_ = 0;
  std::deque<Job> held_;
  // Loop-owned; its owner closes the reader first.
  SqliteGroupCommit* group_ = nullptr;
};

// Runs `read` on `reader`'s thread once what `group` (and the other groups of
// this thread on its file) holds open that a read of `filter` may find is
// committed, or without a reader, on the writer's (`alone`): a read sees
// every write that completed before it, one told only of its write (a
// relayed message) too. The commit is shared with the other reads of its
// interval (`committedForRead`); with nothing open that the read may find,
// the read starts at once. `owner` keeps the group and the reader alive
// while the read waits for the commit; a read whose reader closed meanwhile
// answers "database is closed".
template <class T>
SqliteFuture<T> readCommitted(Rc<RcObject> owner, SqliteGroupCommit& group, SqliteReader* reader,
                              std::function<SqliteResult<T>(SqliteDatabase&)> read,
                              const RowFilter* filter = nullptr) {
  if (!reader) return group.alone<T>(std::move(read));
  auto committed = group.committedForRead(filter);
  if (committed.finished()) return reader->read<T>(std::move(read));
  return [](Rc<RcObject>, Future<void, CancelOnly> committed, SqliteReader* reader,
            std::function<SqliteResult<T>(SqliteDatabase&)> read) -> SqliteFuture<T> {
    co_await committed;
    co_return co_await reader->read<T>(std::move(read));
  }(std::move(owner), std::move(committed), reader, std::move(read));
}

}  // namespace ravo

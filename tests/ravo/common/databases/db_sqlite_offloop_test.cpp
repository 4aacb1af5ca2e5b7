#include "ravo/common/databases/db_sqlite_offloop.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dravent/loop_support.h"
#include "ravo/common/databases/db_test_support.h"

namespace ravo::testing {
namespace {

SqliteResult<void> insert(SqliteDatabase& db, int v) {
  return execute(db, "INSERT INTO t VALUES (" + std::to_string(v) + ");");
}

// A group on a file of one table of numbers, and writes of a number.
struct WriterGroup {
  TempDir dir;
  Rc<SqliteDatabase> db = makeDb();
  SqliteGroupCommit group{db};

  Rc<SqliteDatabase> makeDb() {
    auto made = SqliteDatabase::init(dir.file("writer.sqlite3")).value();
    EXPECT_TRUE(execute(*made, "CREATE TABLE t (v INTEGER PRIMARY KEY);").isOk());
    return made;
  }
  SqliteFuture<void> write(int v, CommitWait wait, const RowKeys* row = nullptr) {
    SqliteDatabase* conn = db.get();
    return group.write([conn, v] { return insert(*conn, v); }, 8, wait, row);
  }
  // The rows another connection sees: what is committed.
  int64_t committedRows() {
    return waitFor(group.alone<int64_t>([file = dir.file("writer.sqlite3")](SqliteDatabase&) {
                     auto other = SqliteDatabase::init(file);
                     if (other.isErr()) return SqliteResult<int64_t>(err(other.error()));
                     return queryInt64(*other.value(), "SELECT count(*) FROM t;");
                   }))
        .value();
  }
};

// The writes run on the writer's thread, in the order written, while the
// loop goes on: one that runs until the loop lets it go holds the ones
// behind it, and not the loop. A failing one fails alone.
TEST(SqliteWriterCrossThread, WritesRunInOrderOffTheLoop) {
  WriterGroup g;
  auto go = std::make_shared<std::atomic<bool>>(false);
  SqliteDatabase* conn = g.db.get();
  auto first = g.group.write(
      [conn, go]() -> SqliteResult<void> {
        for (int i = 0; i < 10'000 && !go->load(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!go->load()) return err(std::string("the loop never let it go"));
        return insert(*conn, 1);
      },
      8, CommitWait::Written);
  std::vector<SqliteFuture<void>> behind{g.write(2, CommitWait::Group),
                                         g.write(1, CommitWait::Written),
                                         g.write(3, CommitWait::Now)};
  // A timer of the loop fires while the first write runs.
  waitFor(sleepAsync(milliseconds(20)));
  EXPECT_FALSE(first.finished());
  for (auto& w : behind) EXPECT_FALSE(w.finished());
  go->store(true);

  EXPECT_TRUE(waitFor(first).isOk()) << waitFor(first).error();
  EXPECT_TRUE(waitFor(behind[0]).isOk());
  ASSERT_TRUE(waitFor(behind[1]).isErr());
  EXPECT_NE(waitFor(behind[1]).error().find("constraint failed"), std::string::npos)
      << waitFor(behind[1]).error();
  EXPECT_TRUE(waitFor(behind[2]).isOk());
  EXPECT_EQ(g.committedRows(), 3);
}

// What runs alone runs after the open transaction is committed.
TEST(SqliteWriterCrossThread, WhatRunsAloneFindsTheWritesBeforeItCommitted) {
  WriterGroup g;
  auto written = g.write(1, CommitWait::Written);
  ASSERT_TRUE(waitFor(written).isOk());
  // The transaction stays open for up to a second: only the lone run's
  // commit lets another connection see the row now.
  EXPECT_EQ(g.committedRows(), 1);
}

// A close runs what was given to the writer's thread and commits it: a clean
// stop loses nothing, and the connection is the loop's again.
TEST(SqliteWriterCrossThread, ACloseRunsAndCommitsTheQueuedWrites) {
  WriterGroup g;
  std::vector<SqliteFuture<void>> writes;
  for (int v = 0; v < 100; ++v) writes.push_back(g.write(v, CommitWait::Written));
  g.group.close();
  for (auto& w : writes) {
    ASSERT_TRUE(w.finished());
    EXPECT_TRUE(w.value().isOk());
  }
  EXPECT_EQ(queryInt64(*g.db, "SELECT count(*) FROM t;").value(), 100);
  EXPECT_EQ(waitFor(g.write(100, CommitWait::Written)).error(), "database is closed");
}

// Two groups on one file, as both archives of a node on one database: each
// commits the other's open transaction before it begins, on the thread they
// share, so neither is refused the file's lock.
TEST(SqliteWriterCrossThread, TwoGroupsOnOneFileTakeTurns) {
  WriterGroup a;
  auto second = SqliteDatabase::init(a.dir.file("writer.sqlite3")).value();
  SqliteGroupCommit b{second};
  std::vector<SqliteFuture<void>> writes;
  for (int v = 0; v < 200; ++v) {
    if (v % 2 == 0) {
      writes.push_back(a.write(v, CommitWait::Written));
    } else {
      SqliteDatabase* conn = second.get();
      writes.push_back(b.write([conn, v] { return insert(*conn, v); }, 8, CommitWait::Written));
    }
  }
  for (auto& w : writes) EXPECT_TRUE(waitFor(w).isOk()) << waitFor(w).error();
  waitFor(b.committedForRead());
  EXPECT_EQ(a.committedRows(), 200);
  b.close();
}

Bytes key(char c) {
  return Bytes(32, static_cast<uint8_t>(c));
}

// Whether a read may find the rows of one transaction's writes: the key it
// names, its pubsub topic, one of its content topics; a looked-up row
// whatever the rest asks; any row for a read without a filter, or beside a
// write that named none.
TEST(SqliteReadFilters, AReadMayFindOnlyTheOpenRowsItsFilterNames) {
  struct Case {
    const char* name;
    std::vector<char> keys;
    const char* pubsubTopic;
    std::vector<const char*> contentTopics;
    char cursor;
    bool mayFind;
  };
  const Case cases[] = {
      {"nothing named", {}, nullptr, {}, 0, true},
      {"another key", {'b'}, nullptr, {}, 0, false},
      {"its key", {'a'}, nullptr, {}, 0, true},
      {"its key among others", {'b', 'c', 'a'}, nullptr, {}, 0, true},
      {"another pubsub topic", {}, "/p2", {}, 0, false},
      {"its pubsub topic", {}, "/p1", {}, 0, true},
      {"other content topics", {}, nullptr, {"/c2", "/c3"}, 0, false},
      {"its content topic among others", {}, nullptr, {"/c2", "/c1"}, 0, true},
      {"its pubsub topic, another content topic", {}, "/p1", {"/c2"}, 0, false},
      {"its key, another pubsub topic", {'a'}, "/p2", {}, 0, false},
      {"another content topic after its row", {}, nullptr, {"/c2"}, 'a', true},
      {"its content topic after another row", {}, nullptr, {"/c1"}, 'b', true},
      {"another content topic after another row", {}, nullptr, {"/c2"}, 'b', false},
  };
  OpenRows open;
  const RowKeys row(key('a'), "/p1", "/c1");
  open.add(&row);
  EXPECT_TRUE(open.mayHold(nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowFilter filter;
    for (char k : c.keys) filter.addKey(key(k));
    if (c.pubsubTopic) filter.setPubsubTopic(c.pubsubTopic);
    for (const char* t : c.contentTopics) filter.addContentTopic(t);
    if (c.cursor) filter.setCursor(key(c.cursor));
    EXPECT_EQ(open.mayHold(&filter), c.mayFind);
    EXPECT_FALSE(OpenRows().mayHold(&filter));
    OpenRows unknown;
    unknown.add(nullptr);
    EXPECT_TRUE(unknown.mayHold(&filter));
  }
  EXPECT_FALSE(OpenRows().mayHold(nullptr));
}

int counted(void* commits) {
  ++*static_cast<int*>(commits);
  return 0;
}

// A read that none of the open writes can answer goes on at once, and
// commits nothing; one that may find an open write has it committed first.
TEST(SqliteWriterCrossThread, AReadWaitsOnlyForTheOpenWritesItMayFind) {
  WriterGroup g;
  int commits = 0;
  sqlite3_commit_hook(g.db->env, counted, &commits);
  const RowKeys row(key('a'), "/p1", "/c1");
  ASSERT_TRUE(waitFor(g.write(1, CommitWait::Written, &row)).isOk());

  RowFilter other;
  other.addKey(key('b'));
  EXPECT_TRUE(g.group.committedForRead(&other).finished());
  RowFilter same;
  same.addContentTopic("/c1");
  auto committed = g.group.committedForRead(&same);
  waitFor(committed);
  sqlite3_commit_hook(g.db->env, nullptr, nullptr);
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(g.committedRows(), 1);
}

// Reads that ask for each write as soon as the last was committed for them
// (a host asking for each message just relayed) each have it committed.
TEST(SqliteWriterCrossThread, ReadsThatKeepAskingForOpenWritesEachHaveThemCommitted) {
  WriterGroup g;
  int commits = 0;
  sqlite3_commit_hook(g.db->env, counted, &commits);
  constexpr int Rounds = 8;
  for (int v = 0; v < Rounds; ++v) {
    const RowKeys row(key(static_cast<char>('a' + v)), "/p1", "/c1");
    ASSERT_TRUE(waitFor(g.write(v, CommitWait::Written, &row)).isOk());
    RowFilter asked;
    asked.addKey(key(static_cast<char>('a' + v)));
    waitFor(g.group.committedForRead(&asked));
  }
  sqlite3_commit_hook(g.db->env, nullptr, nullptr);
  EXPECT_EQ(commits, Rounds);
  EXPECT_EQ(g.committedRows(), Rounds);
}

// Reads that keep asking within the interval wait twice as long each time,
// up to the relay's own, so that the commits they ask for come no more often
// than the relay's; a pause as long as the interval, or a commit reads did
// not wait for, brings it back to the shortest. The rule alone, on the
// durations each case gives it: nothing here reads a clock or waits.
TEST(SqliteGroupCommitInterval, DoublesForReadsThatKeepAskingUpToTheRelaysOwn) {
  struct Case {
    Duration last;
    bool lastForReads;
    Duration sinceServed;
    Duration next;
  };
  const Case cases[] = {
      {ReadCommitInterval, true, milliseconds(1), milliseconds(200)},
      {milliseconds(200), true, milliseconds(199), milliseconds(400)},
      {milliseconds(800), true, milliseconds(1), UncommittedWriteInterval},
      {UncommittedWriteInterval, true, milliseconds(1), UncommittedWriteInterval},
      {milliseconds(400), true, milliseconds(400), ReadCommitInterval},
      {milliseconds(400), false, milliseconds(1), ReadCommitInterval},
  };
  for (const auto& c : cases)
    EXPECT_EQ(milliseconds(nextReadCommitInterval(c.last, c.lastForReads, c.sinceServed)),
              milliseconds(c.next))
        << milliseconds(c.last) << " ms, for reads " << c.lastForReads << ", "
        << milliseconds(c.sinceServed) << " ms since";
}

// A read given while the file's reads are held waits for their release; one
// still held when its reader closes answers that the database is closed.
TEST(SqliteReaderHold, HeldReadsRunAtTheReleaseOrAnswerClosed) {
  WriterGroup g;
  auto reader = SqliteReader::open(*g.db, seconds(1), 2).value();
  const std::string file = g.dir.file("writer.sqlite3");
  auto count = [](SqliteDatabase& conn) { return queryInt64(conn, "SELECT count(*) FROM t;"); };
  SqliteReader::hold(file);
  EXPECT_FALSE(reader->copyLog([](bool) {}));
  auto held = reader->read<int64_t>(count);
  waitFor(sleepAsync(milliseconds(20)));
  EXPECT_FALSE(held.finished());
  SqliteReader::release(file);
  EXPECT_EQ(waitFor(held).value(), 0);

  SqliteReader::hold(file);
  auto closed = reader->read<int64_t>(count);
  reader->close();
  ASSERT_TRUE(closed.finished());
  EXPECT_EQ(closed.value().error(), "database is closed");
}

// Reads that always run, each holding its snapshot a while, beside writes of
// a page each: the log starts afresh all the same, and stays within about
// two copies' worth of pages, where it grew by every page written.
TEST(SqliteReaderHold, TheLogStartsAfreshBesideReadsThatAlwaysRun) {
  WriterGroup g;
  ASSERT_TRUE(execute(*g.db, "CREATE TABLE pages (v INTEGER PRIMARY KEY, b BLOB);").isOk());
  auto reader = SqliteReader::forArchive(g.db, g.group, seconds(1), "test");
  ASSERT_TRUE(reader);
  constexpr int Reads = 3;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto keepReading = [](SqliteReader* reader, std::shared_ptr<std::atomic<bool>> stop,
                        int64_t* reads) -> Future<void> {
    while (!stop->load()) {
      auto read = reader->read<int64_t>([](SqliteDatabase& conn) -> SqliteResult<int64_t> {
        if (auto begun = execute(conn, "BEGIN;"); begun.isErr()) return err(begun.error());
        auto rows = queryInt64(conn, "SELECT count(*) FROM pages;");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        (void)execute(conn, "COMMIT;");
        return rows;
      });
      auto rows = co_await read;
      if (rows.isErr()) co_return;
      ++*reads;
    }
  };
  int64_t reads = 0;
  std::vector<Future<void>> reading;
  for (int r = 0; r < Reads; ++r) reading.push_back(keepReading(reader.get(), stop, &reads));

  // Each write a page of its own: four times the pages that start a copy.
  const int writes = 4 * CheckpointFrames;
  const std::string blob(4000, 'x');
  SqliteDatabase* conn = g.db.get();
  std::vector<SqliteFuture<void>> written;
  for (int v = 0; v < writes; ++v) {
    written.push_back(g.group.write(
        [conn, v, &blob] {
          return execute(*conn,
                         "INSERT INTO pages VALUES (" + std::to_string(v) + ", '" + blob + "');");
        },
        blob.size(), CommitWait::Written));
    if (v % 500 == 499) {
      for (auto& w : written) ASSERT_TRUE(waitFor(w).isOk());
      written.clear();
      waitFor(sleepAsync(milliseconds(5)));
    }
  }
  for (auto& w : written) ASSERT_TRUE(waitFor(w).isOk());
  stop->store(true);
  for (auto& r : reading) waitFor(r);
  const auto log = std::filesystem::file_size(g.dir.file("writer.sqlite3") + "-wal");
  std::cout << "[ figures  ] " << writes << " pages written beside " << reads << " reads: the log "
            << log / 1024 / 1024 << " MiB" << std::endl;
  EXPECT_GE(reads, Reads);
  EXPECT_LE(log, uint64_t{2} * CheckpointFrames * 4200);
  reader->close();
}

}  // namespace
}  // namespace ravo::testing

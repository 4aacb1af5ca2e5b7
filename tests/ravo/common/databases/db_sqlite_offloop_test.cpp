#include "ravo/common/databases/db_sqlite_offloop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dravent/loop_support.h"
#include "ravo/common/databases/db_test_support.h"

namespace ravo::testing {
namespace {

// A group on a file of one table of numbers, and writes of a number.
struct HeldGroup {
  TempDir dir;
  Rc<SqliteDatabase> db = SqliteDatabase::init(dir.file("held.sqlite3")).value();
  SqliteGroupCommit group{db};

  HeldGroup() {
    EXPECT_TRUE(execute(*db, "CREATE TABLE t (v INTEGER PRIMARY KEY);").isOk());
  }
  SqliteFuture<void> write(int v, CommitWait wait, size_t bytes = 8) {
    return group.write(
        [this, v] { return execute(*db, "INSERT INTO t VALUES (" + std::to_string(v) + ");"); },
        bytes, wait);
  }
  int64_t rows() { return queryInt64(*db, "SELECT count(*) FROM t;").value(); }
};

// While the group is held its writes wait, whatever each waits for, and run
// in the order written once it is released: a failing one fails alone.
TEST(SqliteGroupCommitHold, HeldWritesWaitAndRunInOrderOnRelease) {
  HeldGroup g;
  g.group.hold();
  auto released = g.group.released();
  std::vector<SqliteFuture<void>> writes{g.write(1, CommitWait::Written),
                                         g.write(2, CommitWait::Group),
                                         g.write(1, CommitWait::Written),
                                         g.write(3, CommitWait::Now)};
  waitFor(sleepAsync(milliseconds(20)));
  for (auto& w : writes) EXPECT_FALSE(w.finished());
  EXPECT_FALSE(released.finished());
  EXPECT_EQ(g.rows(), 0);

  g.group.release();
  // Written meanwhile, it waits behind them.
  auto after = g.write(4, CommitWait::Written);
  waitFor(released);
  EXPECT_TRUE(waitFor(writes[0]).isOk());
  EXPECT_TRUE(waitFor(writes[1]).isOk());
  ASSERT_TRUE(waitFor(writes[2]).isErr());
  EXPECT_NE(waitFor(writes[2]).error().find("constraint failed"), std::string::npos)
      << waitFor(writes[2]).error();
  EXPECT_TRUE(waitFor(writes[3]).isOk());
  EXPECT_TRUE(waitFor(after).isOk());
  EXPECT_EQ(g.rows(), 4);
  // Released, the group writes at once again.
  EXPECT_TRUE(g.write(5, CommitWait::Written).finished());
}

// Released, the held writes run a slice a turn of the loop, which so stays
// free for the rest of the node however many waited.
TEST(SqliteGroupCommitHold, AReleaseRunsTheHeldWritesASliceATurn) {
  HeldGroup g;
  g.group.hold();
  std::vector<SqliteFuture<void>> writes;
  for (int i = 0; i < static_cast<int>(3 * HeldWritesPerTurn); ++i)
    writes.push_back(g.write(i, CommitWait::Written));
  g.group.release();
  const auto finished = std::count_if(writes.begin(), writes.end(),
                                      [](const SqliteFuture<void>& w) { return w.finished(); });
  EXPECT_LE(finished, static_cast<long>(HeldWritesPerTurn));
  waitFor(g.group.released());
  for (auto& w : writes) EXPECT_TRUE(w.finished() && w.value().isOk());
  EXPECT_EQ(g.rows(), static_cast<int64_t>(writes.size()));
}

// What waits is bounded: past a transaction's worth of bytes or writes the
// group lets them go on by itself.
TEST(SqliteGroupCommitHold, AHoldEndsByItselfPastATransactionsWorth) {
  struct Case {
    const char* name;
    size_t bytes;
    size_t writes;
  };
  for (const Case& c : {Case{"bytes", GroupCommitBytes / 2, 2},
                        Case{"writes", 1, GroupCommitMessages}}) {
    SCOPED_TRACE(c.name);
    HeldGroup g;
    g.group.hold();
    std::vector<SqliteFuture<void>> writes;
    for (size_t i = 0; i + 1 < c.writes; ++i)
      writes.push_back(g.write(static_cast<int>(i), CommitWait::Written, c.bytes));
    for (auto& w : writes) EXPECT_FALSE(w.finished());
    writes.push_back(g.write(static_cast<int>(c.writes), CommitWait::Written, c.bytes));
    waitFor(g.group.released());
    for (auto& w : writes) EXPECT_TRUE(w.finished() && w.value().isOk());
  }
}

// A close runs what is held, and commits it: a clean stop loses nothing.
TEST(SqliteGroupCommitHold, ACloseRunsAndCommitsTheHeldWrites) {
  HeldGroup g;
  g.group.hold();
  auto held = g.write(7, CommitWait::Written);
  g.group.close();
  ASSERT_TRUE(held.finished());
  EXPECT_TRUE(held.value().isOk());
  EXPECT_EQ(g.rows(), 1);
  EXPECT_EQ(waitFor(g.write(8, CommitWait::Written)).error(), "database is closed");
}

}  // namespace
}  // namespace ravo::testing

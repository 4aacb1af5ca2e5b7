/*
 * Checks how DeletePieces picks the number of rows for the next delete from the time the last one
 * took. finished() steers the size towards a target time derived from the statement limit, while
 * cutOff() halves it after a piece that the limit ended.
 */
#include "ravo/ravo_archive/driver/sqlite_driver/delete_pieces.h"

#include <gtest/gtest.h>

#include <string>

namespace ravo::testing {
namespace {

TEST(DeletePieces, AimAtATwentiethOfTheLimit) {
  EXPECT_EQ(DeletePieces(seconds(1)).target(), milliseconds(50));
  EXPECT_EQ(DeletePieces(milliseconds(200)).target(), milliseconds(10));
  // No limit: the node's default share.
  EXPECT_EQ(DeletePieces(ZeroDuration).target(), milliseconds(50));
  EXPECT_EQ(DeletePieces(seconds(1)).rows(), FirstPieceRows);
  // The pause is a quarter of the piece's time here.
  EXPECT_EQ(DeletePieces::pauseAfter(milliseconds(40)), milliseconds(10));
}

// Each row: the size before, what the piece deleted and took, the size after.
TEST(DeletePieces, SizeFollowsTheLastPiecesRateAtMostDoubling) {
  struct Case {
    const char* name;
    int64_t before;
    int64_t deleted;
    Duration took;
    int64_t after;
  };
  // The next size is the rows deleted × 50 ms / the time taken, at most twice the size before: 100
  // rows in 5 ms would allow 1,000 but give 200. The doubling counts from the size before, not
  // from the rows deleted, so 10 rows in 1 ms after a size of 1,000 give 500.
  const Case cases[] = {
      {"fast: at most twice", 100, 100, milliseconds(5), 200},
      {"slow: the rate at once", 200, 200, milliseconds(100), 100},
      {"far too slow", 1000, 1000, seconds(5), 10},
      {"on target", 400, 400, milliseconds(50), 400},
      {"no time at all", 300, 300, ZeroDuration, 600},
      {"a short last piece: its own rate", 1000, 10, milliseconds(1), 500},
      {"nothing deleted: unchanged", 700, 0, seconds(3), 700},
      {"never below one row", 1, 1, seconds(60), 1},
      {"never above the most", MaxPieceRows, MaxPieceRows, milliseconds(1), MaxPieceRows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeletePieces p(seconds(1));
    // Down to one row and up again by doubling, to the size before.
    while (p.cutOff()) {
    }
    while (p.rows() < c.before) p.finished(p.rows(), ZeroDuration);
    // Doubling can overshoot: on the way to 100 it stops at 128. Reporting 100 rows in exactly the
    // target time then sets the size to 100.
    if (p.rows() > c.before) p.finished(c.before, p.target());
    ASSERT_EQ(p.rows(), c.before);
    p.finished(c.deleted, c.took);
    EXPECT_EQ(p.rows(), c.after);
  }
}

TEST(DeletePieces, ACutOffHalvesDownToOneRow) {
  DeletePieces p(seconds(1));
  EXPECT_TRUE(p.cutOff());
  EXPECT_EQ(p.rows(), FirstPieceRows / 2);
  int halvings = 1;
  while (p.cutOff()) ++halvings;
  EXPECT_EQ(p.rows(), 1);
  EXPECT_EQ(halvings, 6);  // 100, 50, 25, 12, 6, 3, 1
  // At one row cutOff() answers false and leaves the size alone, which tells the caller that no
  // smaller piece is left to try.
  EXPECT_FALSE(p.cutOff());
  EXPECT_EQ(p.rows(), 1);
}

}  // namespace
}  // namespace ravo::testing

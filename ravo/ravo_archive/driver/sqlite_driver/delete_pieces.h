// `DeletePieces`: how the SQLite drivers cut a retention delete into pieces,
// and the run of those pieces.
//
// A delete runs on the writer connection, on the writer's thread, each
// statement bounded by the connection's time limit. A piece of a fixed number
// of rows took 1.2–3.6 s for 10,000 rows of 1 KiB (each row has an overflow
// page and four index entries), so the limit ended it and its work was lost,
// run after run, while the archive grew; and each piece held the archive's
// writes for as long. So a piece is sized by the rate the last one deleted
// at, to take about a twentieth of the limit (50 ms of 1 s), growing at most
// twofold from one piece to the next, and halved when the limit ends one
// nonetheless. Each piece is its own transaction: one the limit ended leaves
// nothing, those before it stay deleted, and the next starts from the oldest
// row left, so a run, and the next run, resume where the last piece stopped.
// Between pieces the writes get a quarter of the last piece's time back.
//
// Belongs to the loop of its driver; the driver keeps the sizes from one run
// to the next and the run keeps the driver.
#pragma once

#include <cstdint>
#include <functional>

#include "dravent/timer.h"
#include "foundation/rc.h"
#include "ravo/common/databases/db_sqlite_offloop.h"
#include "ravo/ravo_archive/driver.h"
#include "ravo/ravo_archive/driver/sqlite_driver/queries.h"

namespace ravo {

// The rows of a driver's first piece: a few milliseconds' work on any row size.
inline constexpr int64_t FirstPieceRows = 100;
// The most rows one piece takes, however fast the last went.
inline constexpr int64_t MaxPieceRows = 100'000;

class DeletePieces {
 public:
  // Pieces of about a twentieth of `statementTimeLimit` (50 ms without one).
  explicit DeletePieces(Duration statementTimeLimit);

  // The rows the next piece takes.
  int64_t rows() const { return rows_; }
  // The time a piece is sized to take.
  Duration target() const { return target_; }
  // A piece that deleted `deleted` rows in `took`: the next one's size from
  // its rate, at most twice this one's (a piece that deleted none keeps it).
  void finished(int64_t deleted, Duration took);
  // A piece the limit ended: half the size; false when it was of one row,
  // which no smaller piece would mend.
  bool cutOff();
  // How long the writes run after a piece of `took`.
  static Duration pauseAfter(Duration took);

 private:
  Duration target_;
  int64_t rows_ = FirstPieceRows;
};

// One piece of a delete on the writer connection: at most `rows` of the
// oldest rows of its range. It runs on the writer's thread.
using DeletePiece =
    std::function<SqliteResult<sqlite_archive::PieceDeleted>(SqliteDatabase& db, int64_t rows)>;

// Runs `piece` alone on `group`'s writer until its range is empty or, when
// `most` is given, that many rows are gone, each piece after what `group`
// holds open is committed (a piece is its own transaction, not part of the
// inserts' one, whose writes a statement the limit ends would otherwise
// undo). "database is closed" once the group closes; a failure other than
// the limit's, or the limit ending a piece of one row, ends it with the
// piece's text. `owner` keeps `group` and `pieces` alive until it ends.
ArchiveFuture<void> deleteInPieces(Rc<RcObject> owner, SqliteGroupCommit& group,
                                   DeletePieces& pieces, Opt<int64_t> most, DeletePiece piece);

}  // namespace ravo

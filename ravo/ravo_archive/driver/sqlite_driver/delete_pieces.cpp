/*
 * Runs a long SQLite delete as a series of short ones on the writer connection. `deleteInPieces`
 * takes the size from `DeletePieces`, runs one timed piece, feeds its outcome back through
 * `finished` or `cutOff`, then sleeps before the next. The sizes outlive the run, so a later one
 * starts at the pace already learnt.
 */
#include "ravo/ravo_archive/driver/sqlite_driver/delete_pieces.h"

#include <algorithm>
#include <string>
#include <utility>

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo archive sqlite");

DeletePieces::DeletePieces(Duration statementTimeLimit)
    : target_(statementTimeLimit > ZeroDuration ? nanoseconds(nanoseconds(statementTimeLimit) / 20)
                                                : milliseconds(50)) {}

void DeletePieces::finished(int64_t deleted, Duration took) {
  if (deleted <= 0) return;
  // At least 1 ns, so the division below never meets zero.
  const int64_t tookNs = std::max<int64_t>(nanoseconds(took), 1);
  // In doubles: rows × nanoseconds leaves 64 bits for a fast piece of many rows.
  const double paced = static_cast<double>(deleted) * static_cast<double>(nanoseconds(target_)) /
                       static_cast<double>(tookNs);
  const double most = static_cast<double>(std::min(2 * rows_, MaxPieceRows));
  // For a 50 ms target and a size of 100, deleting 100 rows in 10 ms paces to 500 but is held to
  // 200; taking 100 ms gives 50. The floor of 1 keeps a slow piece from shrinking the next to
  // nothing.
  rows_ = std::max<int64_t>(1, static_cast<int64_t>(std::min(paced, most)));
}

bool DeletePieces::cutOff() {
  if (rows_ <= 1) return false;
  rows_ /= 2;
  return true;
}

Duration DeletePieces::pauseAfter(Duration took) {
  return nanoseconds(nanoseconds(took) / 4);
}

namespace {

// A piece as its thread saw it.
struct PieceRun {
  SqliteResult<sqlite_archive::PieceDeleted> done;
  Duration took;
  bool timedOut;
};

// Made outside the coroutine: g++ 12 destroys a lambda's copy of a coroutine's
// parameter twice.
std::function<SqliteResult<PieceRun>(SqliteDatabase&)> timed(DeletePiece piece, int64_t rows) {
  return [piece = std::move(piece), rows](SqliteDatabase& db) -> SqliteResult<PieceRun> {
    const Moment start = now();
    auto done = piece(db, rows);
    // The piece's own failure travels inside an ok result, so its time and the timeout flag reach
    // the caller with it; an error of the run itself comes from the group.
    return ok(PieceRun{std::move(done), now() - start, db.statementTimedOut()});
  };
}

}  // namespace

ArchiveFuture<void> deleteInPieces(Rc<RcObject> owner, SqliteGroupCommit& group,
                                   DeletePieces& pieces, Opt<int64_t> most, DeletePiece piece) {
  // Without a limit the count is practically endless; a limit of 0 or less deletes nothing and
  // succeeds.
  int64_t left = most.isOk() ? most.value() : INT64_MAX;
  while (left > 0) {
    const int64_t rows = std::min(pieces.rows(), left);
    auto run = co_await group.alone<PieceRun>(timed(piece, rows));
    if (run.isErr()) co_return err(run.error());
    const PieceRun& ran = run.value();
    if (ran.done.isOk()) {
      pieces.finished(ran.done.value().rows, ran.took);
      left -= ran.done.value().rows;
      if (!ran.done.value().more) break;
    } else if (!ran.timedOut || !pieces.cutOff()) {
      // The test order matters: `cutOff` halves the size only when the time limit ended the piece,
      // so other failures leave it alone.
      co_return err(ran.done.error());
    } else {
      RAVO_DEBUG("a retention piece ran past the statement limit; the next is half as large",
                 (rows, rows), (next, pieces.rows()));
    }
    // Also reached after a piece that was cut off, whose time held up the writes just the same.
    co_await sleepAsync(DeletePieces::pauseAfter(ran.took));
  }
  (void)owner;
  co_return ok();
}

}  // namespace ravo

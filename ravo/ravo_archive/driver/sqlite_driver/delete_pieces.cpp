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
  const int64_t tookNs = std::max<int64_t>(nanoseconds(took), 1);
  // In doubles: rows × nanoseconds leaves 64 bits for a fast piece of many rows.
  const double paced = static_cast<double>(deleted) * static_cast<double>(nanoseconds(target_)) /
                       static_cast<double>(tookNs);
  const double most = static_cast<double>(std::min(2 * rows_, MaxPieceRows));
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

ArchiveFuture<void> deleteInPieces(Rc<RcObject> owner, Rc<SqliteDatabase> db,
                                   SqliteGroupCommit& group, DeletePieces& pieces,
                                   Opt<int64_t> most, DeletePiece piece) {
  int64_t left = most.isOk() ? most.value() : INT64_MAX;
  while (left > 0) {
    // Not inside a hold, whose end would then start the log afresh no more.
    co_await group.released();
    if (!db->env) co_return err(std::string("database is closed"));
    if (auto settled = group.settle(); settled.isErr()) co_return err(settled.error());
    const int64_t rows = std::min(pieces.rows(), left);
    const Moment start = now();
    auto done = piece(rows);
    const Duration took = now() - start;
    if (done.isOk()) {
      pieces.finished(done.value().rows, took);
      left -= done.value().rows;
      if (!done.value().more) break;
    } else if (!db->statementTimedOut() || !pieces.cutOff()) {
      co_return err(done.error());
    } else {
      RAVO_DEBUG("a retention piece ran past the statement limit; the next is half as large",
                 (rows, rows), (next, pieces.rows()));
    }
    co_await sleepAsync(DeletePieces::pauseAfter(took));
  }
  (void)owner;
  co_return ok();
}

}  // namespace ravo

// `ArchiveDriver`: the storage interface between the message archive and its
// back ends (the SQLite driver, the in-memory queue driver and, later, the
// PostgreSQL driver). The archive stores and pages messages only through it,
// the retention policies trim through it, and the driver builder returns one of
// its implementations.
//
// Fifteen asynchronous operations, each completing with a `Result` whose error
// is a text; none raises. An operation a driver does not provide keeps the
// base body: a future already complete with a failure whose text is empty, and
// no log record. A driver calling itself goes through the interface, so a
// subclass sees its own overrides.
//
// Drivers are reference-counted; the archive holds its driver for its life and
// the policies get it per run. A driver belongs to the node's loop and is used
// by that thread only; an operation's future may be complete when the call
// returns. Arguments are taken by value, so an implementation may suspend.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "dravent/asyncfutures.h"
#include "dravent/timer.h"
#include "foundation/rc.h"
#include "foundation/results.h"
#include "ravo/ravo_core/message/digest.h"

namespace ravo {

// A reading operation's row: the message hash, the pubsub topic and the message.
struct ArchiveRow {
  RavoMessageHash hash;
  PubsubTopic pubsubTopic;
  RavoMessage message;

  friend bool operator==(const ArchiveRow&, const ArchiveRow&) = default;
};

// A page of the reading operations without a bound on its bytes.
inline constexpr int64_t UnboundedPageBytes = std::numeric_limits<int64_t>::max();

// What a row holds, as a page counts it against its bound on bytes: the row
// itself and its topics, payload, meta and proof.
int64_t archiveRowBytes(const ArchiveRow& row);

// How many of `rows` (in the page's order) a page of at most `count` rows cut
// at `maxPageBytes` takes: each row while those before it come to fewer
// bytes (`bytesOf`) than that, so the first always.
template <class Row, class BytesOf>
size_t rowsWithin(const std::vector<Row>& rows, uint64_t count, int64_t maxPageBytes,
                  BytesOf bytesOf) {
  size_t taken = 0;
  int64_t bytes = 0;
  while (taken < rows.size() && taken < count && bytes < maxPageBytes)
    bytes += bytesOf(rows[taken++]);
  return taken;
}

// The longest one statement of an archive's query may run before it is ended
// ("statement ended after running longer than 1s"): on SQLite every statement
// of the driver, which runs on the node's loop or a reader's thread, on
// PostgreSQL the store queries. A store query that the indexes serve takes
// milliseconds at most on a million rows, and a retention piece a twentieth
// of it; the bound is there for the queries they cannot serve, which any peer
// may send, and leaves the loop room for its pings and heartbeats (the C
// interface's watchdog waits 3 s). A VACUUM of a large SQLite archive runs
// past it and is ended.
inline constexpr Duration DefaultStatementTimeLimit = seconds(1);

// Called with the reason on database errors a driver cannot recover from
// (PostgreSQL only); it returns, and the driver goes on.
using OnFatalErrorHandler = std::function<void(std::string)>;

template <class T>
using ArchiveDriverResult = Result<T, std::string>;
template <class T>
using ArchiveFuture = Future<ArchiveDriverResult<T>, CancelOnly>;

// A future already complete with `r`: the synchronous drivers answer this way.
template <class T>
ArchiveFuture<T> archiveReady(ArchiveDriverResult<T> r) {
  return ArchiveFuture<T>::completedWith(std::move(r));
}

// The operations both archives' drivers have, with the same signatures:
// counts and sizes, the time range, vacuum, the retention deletes, close and
// the table check. Each archive's driver interface adds its own `put` and
// reads, whose rows differ; a driver is still of one archive only, since
// nothing takes this base.
class ArchiveStorage : public RcObject {
 public:
  virtual ArchiveFuture<int64_t> getMessagesCount();
  virtual ArchiveFuture<int64_t> getPagesCount();
  virtual ArchiveFuture<int64_t> getPagesSize();
  virtual ArchiveFuture<int64_t> getDatabaseSize();
  virtual ArchiveFuture<void> performVacuum();
  virtual ArchiveFuture<node::Timestamp> getOldestMessageTimestamp();
  virtual ArchiveFuture<node::Timestamp> getNewestMessageTimestamp();
  // Deletes every message whose timestamp is below `ts`.
  virtual ArchiveFuture<void> deleteMessagesOlderThanTimestamp(node::Timestamp ts);
  // Keeps the `limit` newest messages (by timestamp, then hash).
  virtual ArchiveFuture<void> deleteOldestMessagesNotWithinLimit(int64_t limit);
  // Makes the storage smaller once it has reached the target; how much goes is
  // the driver's.
  virtual ArchiveFuture<void> decreaseDatabaseSize(int64_t targetSizeInBytes, bool forceRemoval);
  virtual ArchiveFuture<void> close();
  virtual ArchiveFuture<bool> existsTable(std::string tableName);
};

// What an operation a driver does not provide answers.
template <class T>
ArchiveFuture<T> archiveNotProvided() {
  return archiveReady(ArchiveDriverResult<T>(err(std::string())));
}

class ArchiveDriver : public ArchiveStorage {
 public:
  // Stores one message under its hash; whether a stored hash may come again is
  // the driver's decision.
  virtual ArchiveFuture<void> put(RavoMessageHash messageHash, PubsubTopic pubsubTopic,
                                  RavoMessage message);
  // `put` for a caller that awaits each message before it stores the next
  // (store synchronisation, resume): a driver that groups its writes into
  // transactions commits at once instead of keeping this caller waiting for
  // the group. The base is `put`.
  virtual ArchiveFuture<void> putAlone(RavoMessageHash messageHash, PubsubTopic pubsubTopic,
                                       RavoMessage message);
  // `put` for a caller nobody is told "stored" by (the relay's archive step):
  // a driver that groups its writes completes it once the message is written,
  // and commits it within its longer interval, so that the relay does not hold
  // each message back for the commit. A kill may lose it. The base is `put`.
  virtual ArchiveFuture<void> putUncommitted(RavoMessageHash messageHash, PubsubTopic pubsubTopic,
                                             RavoMessage message);
  // Every stored message, full rows.
  virtual ArchiveFuture<std::vector<ArchiveRow>> getAllMessages();
  // One page: at most `maxPageSize` rows matching every filter given (topic
  // equal, content topic among the list, `startTime` <= timestamp <=
  // `endTime`, hash among the list), ordered by timestamp then hash, ascending
  // or descending, strictly after the `cursor` message in that order. Without
  // `includeData` a row's topic and message may be empty. A page bounded in
  // bytes ends with the row that brings its rows to `maxPageBytes` or more
  // (`rowsWithin`), and the row that would come next, if any, follows it by
  // its hash alone (topic and message empty), which tells its caller that
  // more rows match: what a page holds is then built within the bound and
  // one row. A driver may leave the cut to its caller, which cuts its rows
  // the same way.
  virtual ArchiveFuture<std::vector<ArchiveRow>> getMessages(
      bool includeData, std::vector<ContentTopic> contentTopics, Opt<PubsubTopic> pubsubTopic,
      Opt<RavoMessageHash> cursor, Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
      std::vector<RavoMessageHash> hashes, uint64_t maxPageSize, bool ascendingOrder,
      std::string requestId, int64_t maxPageBytes = UnboundedPageBytes);
};

}  // namespace ravo

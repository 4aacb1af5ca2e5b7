// `QueueDriver`: the archive's storage in process memory, for a database URL
// that names neither SQLite nor PostgreSQL. Messages live in an ordered set
// keyed by `Index` (timestamp, then hash), so the set's order is the archive's
// time order. Its capacity is its only bound: when full, each new message
// pushes out the oldest, and one older than everything kept is refused
// ("too_old"). Nothing is written anywhere; the contents go with the driver.
//
// It serves `put`, `getMessages`, the counts (all four give the number of
// messages: there are no pages) and the oldest and newest timestamps; `close`
// changes nothing. The database-only operations (listing everything, vacuum,
// the three retention deletes, the table check) fail with "interface method
// not implemented", so the retention policies get that text from it. All but
// `put` and the reads are those of `QueueDriverBase`, which the legacy
// archive's queue driver shares.
//
// Every operation runs to completion inside the call (its future is complete
// when it returns), so no walk ever sees the set change between its steps.
// Belongs to the node's loop. Trace records carry "ravo archive queue_store".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ravo/ravo_archive/driver.h"
#include "ravo/ravo_archive/driver/queue_driver/index.h"
#include "ravo/ravo_archive/driver/queue_driver/queue_driver_base.h"

namespace ravo {

// The row of a stored item, and the time its oldest and newest report.
ArchiveRow rowOf(const Index& key, const RavoMessage& message);
inline node::Timestamp storedAt(const Index& key) {
  return key.time;
}

extern template class QueueDriverBase<ArchiveDriver, Index, ArchiveRow>;

class QueueDriver : public QueueDriverBase<ArchiveDriver, Index, ArchiveRow> {
 public:
  using QueueDriverBase::QueueDriverBase;

  ArchiveFuture<void> put(RavoMessageHash messageHash, PubsubTopic pubsubTopic,
                          RavoMessage message) override;
  ArchiveFuture<std::vector<ArchiveRow>> getAllMessages() override;
  // The rows of one page in walk order, always with the whole message
  // (`includeData`, `requestId` and the bound on bytes, which the caller
  // applies, are not used): "invalid_cursor" for a cursor whose hash is not
  // stored.
  ArchiveFuture<std::vector<ArchiveRow>> getMessages(
      bool includeData, std::vector<ContentTopic> contentTopics, Opt<PubsubTopic> pubsubTopic,
      Opt<RavoMessageHash> cursor, Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
      std::vector<RavoMessageHash> hashes, uint64_t maxPageSize, bool ascendingOrder,
      std::string requestId, int64_t maxPageBytes = UnboundedPageBytes) override;
};

}  // namespace ravo

// The legacy `QueueDriver`: the legacy archive's storage in process memory, for
// a database URL that names neither SQLite nor PostgreSQL. Messages live in an
// ordered set keyed by the legacy `Index` (sender time, digest, topic), which
// is the order V2 paging walks. Its capacity is its only bound: when full,
// each new message pushes out the oldest, and one that orders before
// everything kept is refused ("too_old").
//
// It serves `put`, both paged reads, the counts (all four give the number of
// messages) and the oldest and newest stored-at times; `close` changes
// nothing. The database-only operations fail with "interface method not
// implemented". All but `put` and the reads are those of the message
// archive's `QueueDriverBase`.
//
// Every operation runs to completion inside the call (its future is complete
// when it returns), and each opens its own walk and drops it before
// returning. Belongs to the node's loop. Trace records carry "ravo archive
// queue_store".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ravo/ravo_archive/driver/queue_driver/queue_driver_base.h"
#include "ravo/ravo_archive_legacy/driver.h"
#include "ravo/ravo_archive_legacy/driver/queue_driver/index.h"

namespace ravo::legacy_archive {

// The row of a stored item, and the time its oldest and newest report: the
// receiver time.
ArchiveRow rowOf(const Index& key, const RavoMessage& message);
inline node::Timestamp storedAt(const Index& key) {
  return key.receiverTime;
}

}  // namespace ravo::legacy_archive

namespace ravo {
extern template class QueueDriverBase<legacy_archive::ArchiveDriver, legacy_archive::Index,
                                      legacy_archive::ArchiveRow>;
}  // namespace ravo

namespace ravo::legacy_archive {

class QueueDriver : public QueueDriverBase<ArchiveDriver, Index, ArchiveRow> {
 public:
  using QueueDriverBase::QueueDriverBase;

  ArchiveFuture<void> put(PubsubTopic pubsubTopic, RavoMessage message, MessageDigest digest,
                          RavoMessageHash messageHash, node::Timestamp receivedTime) override;
  ArchiveFuture<std::vector<ArchiveRow>> getAllMessages() override;
  // The filter of `getMessages` without hashes, starting strictly after the
  // cursor's position under `cmp`, stored or not.
  ArchiveFuture<std::vector<ArchiveRow>> getMessagesV2(
      std::vector<ContentTopic> contentTopic, Opt<PubsubTopic> pubsubTopic,
      Opt<ArchiveCursor> cursor, Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
      uint64_t maxPageSize, bool ascendingOrder, std::string requestId,
      int64_t maxPageBytes = UnboundedPageBytes) override;
  // Rows in walk order, always with the whole message; the time bounds apply to
  // the message's own timestamp. "invalid_cursor" for a cursor not stored.
  ArchiveFuture<std::vector<ArchiveRow>> getMessages(
      bool includeData, std::vector<ContentTopic> contentTopic, Opt<PubsubTopic> pubsubTopic,
      Opt<ArchiveCursor> cursor, Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
      std::vector<RavoMessageHash> hashes, uint64_t maxPageSize, bool ascendingOrder,
      std::string requestId) override;
};

}  // namespace ravo::legacy_archive

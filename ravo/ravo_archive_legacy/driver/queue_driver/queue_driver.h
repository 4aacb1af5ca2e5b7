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
// implemented".
//
// Every operation runs to completion inside the call (its future is complete
// when it returns), and each opens its own walk and drops it before
// returning; the only change made while a walk is open is the eviction in
// `add`, after which that walk is only dropped. Belongs to the node's loop.
// Trace records carry "ravo archive queue_store".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/sorted_set.h"
#include "ravo/ravo_archive_legacy/driver.h"
#include "ravo/ravo_archive_legacy/driver/queue_driver/index.h"

namespace ravo::legacy_archive {

class QueueDriver : public ArchiveDriver {
 public:
  using Items = SortedSet<Index, RavoMessage>;
  // Accepts or refuses one stored item of a page query.
  using Predicate = std::function<bool(const Index&, const RavoMessage&)>;
  // Where a page starts: after the stored item equal to this key (a stored
  // cursor), or after this position whether or not anything is stored there.
  struct Start {
    Index key;
    bool mustBeStored = true;
  };

  // A capacity below 1 is a defect (the builder passes 25,000).
  explicit QueueDriver(int64_t capacity);

  ArchiveFuture<void> put(PubsubTopic pubsubTopic, RavoMessage message, MessageDigest digest,
                          RavoMessageHash messageHash, node::Timestamp receivedTime) override;
  ArchiveFuture<std::vector<ArchiveRow>> getAllMessages() override;
  // The filter of `getMessages` without hashes, starting strictly after the
  // cursor's position under `cmp`, stored or not.
  ArchiveFuture<std::vector<ArchiveRow>> getMessagesV2(
      std::vector<ContentTopic> contentTopic, Opt<PubsubTopic> pubsubTopic,
      Opt<ArchiveCursor> cursor, Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
      uint64_t maxPageSize, bool ascendingOrder, std::string requestId) override;
  // Rows in walk order, always with the whole message; the time bounds apply to
  // the message's own timestamp. "invalid_cursor" for a cursor not stored.
  ArchiveFuture<std::vector<ArchiveRow>> getMessages(
      bool includeData, std::vector<ContentTopic> contentTopic, Opt<PubsubTopic> pubsubTopic,
      Opt<ArchiveCursor> cursor, Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
      std::vector<RavoMessageHash> hashes, uint64_t maxPageSize, bool ascendingOrder,
      std::string requestId) override;
  ArchiveFuture<int64_t> getMessagesCount() override;
  ArchiveFuture<int64_t> getPagesCount() override;
  ArchiveFuture<int64_t> getPagesSize() override;
  ArchiveFuture<int64_t> getDatabaseSize() override;
  ArchiveFuture<void> performVacuum() override;
  // The receiver time of the first or last key; "Not found" while empty.
  ArchiveFuture<node::Timestamp> getOldestMessageTimestamp() override;
  ArchiveFuture<node::Timestamp> getNewestMessageTimestamp() override;
  ArchiveFuture<void> deleteMessagesOlderThanTimestamp(node::Timestamp ts) override;
  ArchiveFuture<void> deleteOldestMessagesNotWithinLimit(int64_t limit) override;
  ArchiveFuture<void> decreaseDatabaseSize(int64_t targetSizeInBytes, bool forceRemoval) override;
  ArchiveFuture<void> close() override;
  ArchiveFuture<bool> existsTable(std::string tableName) override;

  // "duplicate" for a stored key (checked first; nothing changes); when full,
  // "too_old" for a key before the oldest, else the oldest goes.
  Result<void, std::string> add(const Index& key, RavoMessage message);
  bool contains(const Index& key);
  size_t len() const { return items_.len(); }
  // The first or last key: "Not found" while empty.
  Result<Index, std::string> first();
  Result<Index, std::string> last();
  // One page walked forward from the oldest (or backward from the newest),
  // after the start; refused items do not count toward the page size. The
  // error is the start not found among the stored keys.
  Result<std::vector<ArchiveRow>, std::string> getPage(uint64_t pageSize, bool forward,
                                                       const Opt<Start>& start,
                                                       const Predicate& predicate);

  const int64_t capacity;

 private:
  Items items_;
};

}  // namespace ravo::legacy_archive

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
// not implemented", so the retention policies get that text from it.
//
// Every operation runs to completion inside the call (its future is complete
// when it returns), so no walk ever sees the set change between its steps.
// Belongs to the node's loop. Trace records carry "ravo archive queue_store".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/sorted_set.h"
#include "ravo/ravo_archive/driver.h"
#include "ravo/ravo_archive/driver/queue_driver/index.h"

namespace ravo {

class QueueDriver : public ArchiveDriver {
 public:
  using Items = SortedSet<Index, RavoMessage>;
  // Accepts or refuses one stored item of a page query.
  using Predicate = std::function<bool(const Index&, const RavoMessage&)>;

  // A capacity below 1 is a defect (the builder passes 25,000).
  explicit QueueDriver(int64_t capacity);

  ArchiveFuture<void> put(RavoMessageHash messageHash, PubsubTopic pubsubTopic,
                          RavoMessage message) override;
  ArchiveFuture<std::vector<ArchiveRow>> getAllMessages() override;
  // The rows of one page in walk order, always with the whole message
  // (`includeData` and `requestId` are not used): "invalid_cursor" for a
  // cursor whose hash is not stored.
  ArchiveFuture<std::vector<ArchiveRow>> getMessages(
      bool includeData, std::vector<ContentTopic> contentTopics, Opt<PubsubTopic> pubsubTopic,
      Opt<RavoMessageHash> cursor, Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
      std::vector<RavoMessageHash> hashes, uint64_t maxPageSize, bool ascendingOrder,
      std::string requestId) override;
  ArchiveFuture<int64_t> getMessagesCount() override;
  ArchiveFuture<int64_t> getPagesCount() override;
  ArchiveFuture<int64_t> getPagesSize() override;
  ArchiveFuture<int64_t> getDatabaseSize() override;
  ArchiveFuture<void> performVacuum() override;
  // "Not found" while empty.
  ArchiveFuture<node::Timestamp> getOldestMessageTimestamp() override;
  ArchiveFuture<node::Timestamp> getNewestMessageTimestamp() override;
  ArchiveFuture<void> deleteMessagesOlderThanTimestamp(node::Timestamp ts) override;
  ArchiveFuture<void> deleteOldestMessagesNotWithinLimit(int64_t limit) override;
  ArchiveFuture<void> decreaseDatabaseSize(int64_t targetSizeInBytes, bool forceRemoval) override;
  ArchiveFuture<void> close() override;
  ArchiveFuture<bool> existsTable(std::string tableName) override;

  // "duplicate" for a stored key (nothing changes); when full, "too_old" for a
  // key before the oldest, else the oldest goes to make room.
  Result<void, std::string> add(const Index& index, RavoMessage message);
  bool contains(const Index& index);
  size_t len() const { return items_.len(); }
  // The smallest or largest stored key: "Not found" while empty.
  Result<Index, std::string> first();
  Result<Index, std::string> last();
  // One page walked forward from the oldest (or backward from the newest),
  // starting after the cursor's item; refused items do not count toward the
  // page size. The error is the invalid cursor.
  Result<std::vector<ArchiveRow>, std::string> getPage(uint64_t pageSize, bool forward,
                                                       const Opt<Index>& cursor,
                                                       const Predicate& predicate);

  const int64_t capacity;

 private:
  Items items_;
  // Only ever positioned at an end, never moved, so no change of the set
  // blocks it: `first` and `last` need no walk of their own.
  SortedSetWalk<Index, RavoMessage> ends_{items_};
};

}  // namespace ravo

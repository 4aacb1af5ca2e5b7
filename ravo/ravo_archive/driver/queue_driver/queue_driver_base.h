// `QueueDriverBase`: what the two in-memory queue drivers (the message
// archive's and the legacy archive's) share. Messages live in an ordered set
// keyed by the driver's `Key`, whose order is the order pages walk. The
// capacity is the only bound: when full, each new message pushes out the
// oldest, and one that orders before everything kept is refused ("too_old").
//
// It provides the `ArchiveStorage` operations: the four counts (all the number
// of messages: there are no pages), the oldest and newest stored-at times
// (`storedAt(key)`; "Not found" while empty) and a `close` that changes
// nothing; vacuum, the three retention deletes and the table check fail with
// "interface method not implemented". The derived driver adds `put` and the
// reads of its interface on `add` and `getPage`.
//
// Every operation runs to completion inside the call, and each walk is opened
// and dropped within it, so no walk is ever stepped across a change of the
// set. Belongs to the node's loop. Trace records carry "ravo archive
// queue_store". Instantiated for the two drivers only (queue_driver_base.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/sorted_set.h"
#include "ravo/ravo_archive/driver.h"

namespace ravo {

// `Interface`: the archive's driver interface; `Key`: the set's key, with
// `hash`, `pubsubTopic`, `storedAt(key)`, `cmp` and `toString`; `Row`: the
// interface's row, made by `rowOf(key, message)`.
template <class Interface, class Key, class Row>
class QueueDriverBase : public Interface {
 public:
  using Items = SortedSet<Key, RavoMessage>;
  using Rows = std::vector<Row>;
  // Accepts or refuses one stored item of a page query.
  using Predicate = std::function<bool(const Key&, const RavoMessage&)>;
  // Where a page starts: after the stored item equal to this key (a stored
  // cursor), or after this position whether or not anything is stored there.
  struct Start {
    Key key;
    bool mustBeStored = true;
  };

  // A capacity below 1 is a defect (the builders pass 25,000).
  explicit QueueDriverBase(int64_t capacity);

  ArchiveFuture<int64_t> getMessagesCount() override;
  ArchiveFuture<int64_t> getPagesCount() override;
  ArchiveFuture<int64_t> getPagesSize() override;
  ArchiveFuture<int64_t> getDatabaseSize() override;
  ArchiveFuture<void> performVacuum() override;
  ArchiveFuture<node::Timestamp> getOldestMessageTimestamp() override;
  ArchiveFuture<node::Timestamp> getNewestMessageTimestamp() override;
  ArchiveFuture<void> deleteMessagesOlderThanTimestamp(node::Timestamp ts) override;
  ArchiveFuture<void> deleteOldestMessagesNotWithinLimit(int64_t limit) override;
  ArchiveFuture<void> decreaseDatabaseSize(int64_t targetSizeInBytes, bool forceRemoval) override;
  ArchiveFuture<void> close() override;
  ArchiveFuture<bool> existsTable(std::string tableName) override;

  // "duplicate" for a stored key (nothing changes); when full, "too_old" for a
  // key before the oldest, else the oldest goes to make room.
  Result<void, std::string> add(const Key& key, RavoMessage message);
  bool contains(const Key& key);
  size_t len() const { return items_.len(); }
  // The smallest or largest stored key: "Not found" while empty.
  Result<Key, std::string> first();
  Result<Key, std::string> last();
  // One page walked forward from the oldest (or backward from the newest),
  // after the start; refused items do not count toward the page size. The
  // error, "invalid_cursor", is a start that must be stored and is not.
  Result<Rows, std::string> getPage(uint64_t pageSize, bool forward, const Opt<Start>& start,
                                    const Predicate& predicate);
  // `getPage` as an operation's answer: a raised recoverable error is its text.
  ArchiveFuture<Rows> answerPage(uint64_t pageSize, bool forward, const Opt<Start>& start,
                                 const Predicate& predicate);
  // The filter of a page query: every one given must hold (topic equal,
  // content topic among the list, start <= message timestamp <= end, hash
  // among the list).
  static Predicate filterOf(std::vector<ContentTopic> contentTopics, Opt<PubsubTopic> pubsubTopic,
                            Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
                            std::vector<RavoMessageHash> hashes);

  // The answer of an operation a queue has no use for.
  template <class T>
  static ArchiveFuture<T> notImplemented() {
    return archiveReady(ArchiveDriverResult<T>(err(std::string("interface method not implemented"))));
  }

  const int64_t capacity;

 private:
  Items items_;
  // Only ever positioned at an end, never moved, so no change of the set
  // blocks it: `first` and `last` need no walk of their own.
  SortedSetWalk<Key, RavoMessage> ends_{items_};
};

}  // namespace ravo

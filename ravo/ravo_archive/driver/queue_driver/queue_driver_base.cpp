/*
 * Keeps messages in a sorted set of bounded size and answers page queries by walking it. `add` is
 * the one method that changes the set. A query goes from `answerPage` to `getPage`, which places a
 * walk at the start, steps it in the asked direction and keeps the items that the predicate from
 * `filterOf` accepts. The oldest and newest timestamps come from `first` and `last`, which share
 * one long-lived walk, while each page opens its own.
 */
#include "ravo/ravo_archive/driver/queue_driver/queue_driver_base.h"

#include <algorithm>
#include <utility>

#include "foundation/errors.h"
#include "foundation/quillspire/log.h"
#include "ravo/ravo_archive/driver/queue_driver/queue_driver.h"
#include "ravo/ravo_archive_legacy/driver/queue_driver/queue_driver.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo archive queue_store");

namespace {

template <class Key>
using Walk = SortedSetWalk<Key, RavoMessage>;
template <class Key>
using Step = SortedSetResult<Key, RavoMessage>;

// The log form of a walker's result: the item, or the name of the failed step.
template <class Key>
std::string entryText(const Step<Key>& step) {
  if (step.isErr()) return toString(step.error());
  return "(" + toString(step.value()->key) + "," + toString(step.value()->data) + ")";
}

// Positions the walk on the stored item equal to the key, one item at a time
// from the walk's end (equality may be looser than the order, so no search
// finds it), or on the failure that ended the walk.
template <class Key>
Step<Key> walkToCursor(Walk<Key>& walk, const Key& key, bool forward) {
  // The cost grows with the distance of the cursor from the walk's end. An empty set or an unknown
  // key ends in a failed step, which `getPage` answers with "invalid_cursor".
  Step<Key> step = forward ? walk.first() : walk.last();
  while (step.isOk() && !(step.value()->key == key)) step = forward ? walk.next() : walk.prev();
  return step;
}

// Positions the walk on the first item strictly beyond the position in the
// walk's direction.
template <class Key>
Step<Key> walkPast(Walk<Key>& walk, const Key& position, bool forward) {
  Step<Key> step = forward ? walk.first() : walk.last();
  while (step.isOk()) {
    int c = cmp(step.value()->key, position);
    // With items at times 1, 3 and 5 and a position at time 3 equal to the stored key, a forward
    // walk stops at 5 and a backward one at 1. For a position at time 4, where nothing is stored,
    // they stop at 5 and 3.
    if (forward ? c > 0 : c < 0) break;
    step = forward ? walk.next() : walk.prev();
  }
  return step;
}

}  // namespace

template <class I, class K, class R>
QueueDriverBase<I, K, R>::QueueDriverBase(int64_t capacity) : capacity(capacity) {
  // `add` relies on this bound: a full queue then holds at least one item, so there is an oldest
  // to read.
  RAVO_ASSERT(capacity >= 1, "queue driver capacity below 1: " + std::to_string(capacity));
}

template <class I, class K, class R>
Result<void, std::string> QueueDriverBase<I, K, R>::add(const K& key, RavoMessage message) {
  // When full, the oldest goes once the new message is in. A key before the
  // oldest is refused unless it is stored already (equality may be looser
  // than the order); any other duplicate is found by the insertion itself,
  // one walk of the tree fewer than looking first.
  bool full = static_cast<int64_t>(items_.len()) >= capacity;
  K oldest;
  if (full) {
    // Copied before the insertion, so the deletion below names the item that was oldest when the
    // call began.
    oldest = ends_.first().value()->key;
    // With capacity 3 and new hashes over times 10, 20 and 30, a message of time 5 is refused,
    // while one of time 15 goes in and pushes out 10.
    if (key < oldest && !contains(key)) return err(std::string("too_old"));
  }
  auto inserted = items_.insert(key);
  if (inserted.isErr()) {
    RAVO_TRACE("could not add item to store queue. Index already exists", (index, toString(key)));
    return err(std::string("duplicate"));
  }
  // The message is moved in only after the key was accepted, so a duplicate leaves the stored
  // message untouched.
  inserted.value()->data = std::move(message);
  // Deleting after the insertion means a duplicate costs a full queue nothing; in between, the set
  // holds one item more than its capacity.
  if (full) [[maybe_unused]]
    auto removed = items_.del(oldest);
  return ok();
}

template <class I, class K, class R>
bool QueueDriverBase<I, K, R>::contains(const K& key) {
  // Asks the set by equality, not by order, which matters for keys whose `==` ignores the time.
  return items_.eq(key).isOk();
}

template <class I, class K, class R>
Result<K, std::string> QueueDriverBase<I, K, R>::first() {
  auto step = ends_.first();
  // The walk's own error is replaced by a fixed text, which the timestamp operations pass on
  // unchanged.
  if (step.isErr()) return err(std::string("Not found"));
  return ok(step.value()->key);
}

template <class I, class K, class R>
Result<K, std::string> QueueDriverBase<I, K, R>::last() {
  auto step = ends_.last();
  if (step.isErr()) return err(std::string("Not found"));
  return ok(step.value()->key);
}

template <class I, class K, class R>
auto QueueDriverBase<I, K, R>::getPage(uint64_t pageSize, bool forward, const Opt<Start>& start,
                                       const Predicate& predicate) -> Result<Rows, std::string> {
  Walk<K> walk(items_);
  auto advance = [&] { return forward ? walk.next() : walk.prev(); };
  Step<K> current;
  if (start.isOk() && start.value().mustBeStored) {
    current = walkToCursor(walk, start.value().key, forward);
    if (current.isErr()) return err(std::string("invalid_cursor"));
    current = advance();  // the cursor's own message is not part of the page
  } else if (start.isOk()) {
    // A position that need not be stored cannot fail: if nothing lies beyond it, the page is
    // empty.
    current = walkPast(walk, start.value().key, forward);
  } else {
    current = forward ? walk.first() : walk.last();
  }
  RAVO_TRACE("Starting page query", (currentEntry, entryText(current)));
  Rows rows;
  uint64_t numberOfItems = 0;
  // Only accepted items count, so a narrow filter may walk the whole set to fill a page. A page
  // size of 0 gives an empty page, though a missing cursor is still an error because it is looked
  // up first.
  while (current.isOk() && numberOfItems < pageSize) {
    RAVO_TRACE("Continuing page query", (currentEntry, entryText(current)),
               (numberOfItems, static_cast<int64_t>(numberOfItems)));
    const auto& item = *current.value();
    if (!predicate || predicate(item.key, item.data)) {
      ++numberOfItems;
      // Rows keep the walk's order, so a backward page lists the newest first.
      rows.push_back(rowOf(item.key, item.data));
    }
    current = advance();
  }
  RAVO_TRACE("Successfully retrieved page", (len, static_cast<int64_t>(rows.size())));
  // A failed step ends the loop, so running out of items gives a short or empty page and not an
  // error.
  return ok(std::move(rows));
}

template <class I, class K, class R>
auto QueueDriverBase<I, K, R>::answerPage(uint64_t pageSize, bool forward,
                                          const Opt<Start>& start, const Predicate& predicate)
    -> ArchiveFuture<Rows> {
  try {
    // Both the walk and the predicate run inside this call, so what they raise as `CatchableError`
    // becomes the answer's error; other exceptions pass through.
    return archiveReady(getPage(pageSize, forward, start, predicate));
  } catch (const CatchableError& e) {
    return archiveReady(ArchiveDriverResult<Rows>(err(e.msg())));
  }
}

template <class I, class K, class R>
auto QueueDriverBase<I, K, R>::filterOf(std::vector<ContentTopic> contentTopics,
                                        Opt<PubsubTopic> pubsubTopic,
                                        Opt<node::Timestamp> startTime,
                                        Opt<node::Timestamp> endTime,
                                        std::vector<RavoMessageHash> hashes) -> Predicate {
  // Captures copies, because the returned predicate outlives the parameters.
  return [=](const K& key, const RavoMessage& msg) {
    // An absent option or an empty list sets no condition. The topic comes from the key here, the
    // content topic and time from the message.
    if (pubsubTopic.isOk() && key.pubsubTopic != pubsubTopic.value()) return false;
    if (!contentTopics.empty() && std::find(contentTopics.begin(), contentTopics.end(),
                                            msg.contentTopic) == contentTopics.end())
      return false;
    if (startTime.isOk() && msg.timestamp < startTime.value()) return false;
    // Both bounds are inclusive: a range of 10 to 20 accepts 10 and 20 and refuses 21.
    if (endTime.isOk() && msg.timestamp > endTime.value()) return false;
    if (!hashes.empty() && std::find(hashes.begin(), hashes.end(), key.hash) == hashes.end())
      return false;
    return true;
  };
}

template <class I, class K, class R>
ArchiveFuture<int64_t> QueueDriverBase<I, K, R>::getMessagesCount() {
  return archiveReady(ArchiveDriverResult<int64_t>(ok(static_cast<int64_t>(len()))));
}

template <class I, class K, class R>
ArchiveFuture<int64_t> QueueDriverBase<I, K, R>::getPagesCount() {
  return getMessagesCount();
}

template <class I, class K, class R>
ArchiveFuture<int64_t> QueueDriverBase<I, K, R>::getPagesSize() {
  return getMessagesCount();
}

template <class I, class K, class R>
ArchiveFuture<int64_t> QueueDriverBase<I, K, R>::getDatabaseSize() {
  return getMessagesCount();
}

template <class I, class K, class R>
ArchiveFuture<void> QueueDriverBase<I, K, R>::performVacuum() {
  return notImplemented<void>();
}

template <class I, class K, class R>
ArchiveFuture<node::Timestamp> QueueDriverBase<I, K, R>::getOldestMessageTimestamp() {
  auto found = first();
  if (found.isErr()) return archiveReady(ArchiveDriverResult<node::Timestamp>(err(found.error())));
  // `storedAt` is resolved for the key's type at instantiation, so each driver decides which time
  // its key reports.
  return archiveReady(ArchiveDriverResult<node::Timestamp>(ok(storedAt(found.value()))));
}

template <class I, class K, class R>
ArchiveFuture<node::Timestamp> QueueDriverBase<I, K, R>::getNewestMessageTimestamp() {
  auto found = last();
  if (found.isErr()) return archiveReady(ArchiveDriverResult<node::Timestamp>(err(found.error())));
  return archiveReady(ArchiveDriverResult<node::Timestamp>(ok(storedAt(found.value()))));
}

template <class I, class K, class R>
ArchiveFuture<void> QueueDriverBase<I, K, R>::deleteMessagesOlderThanTimestamp(node::Timestamp) {
  return notImplemented<void>();
}

template <class I, class K, class R>
ArchiveFuture<void> QueueDriverBase<I, K, R>::deleteOldestMessagesNotWithinLimit(int64_t) {
  return notImplemented<void>();
}

template <class I, class K, class R>
ArchiveFuture<void> QueueDriverBase<I, K, R>::decreaseDatabaseSize(int64_t, bool) {
  return notImplemented<void>();
}

template <class I, class K, class R>
ArchiveFuture<void> QueueDriverBase<I, K, R>::close() {
  // The items stay in place, so reads after a close still answer.
  return archiveReady(ArchiveDriverResult<void>(ok()));
}

template <class I, class K, class R>
ArchiveFuture<bool> QueueDriverBase<I, K, R>::existsTable(std::string) {
  return notImplemented<bool>();
}

// The member bodies are visible only in this source file, so a further driver needs its own
// instantiation here or it will not link.
template class QueueDriverBase<ArchiveDriver, Index, ArchiveRow>;
template class QueueDriverBase<legacy_archive::ArchiveDriver, legacy_archive::Index,
                               legacy_archive::ArchiveRow>;

}  // namespace ravo

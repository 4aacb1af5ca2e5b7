#include "ravo/ravo_archive/driver/queue_driver/queue_driver.h"

#include <algorithm>
#include <utility>

#include "foundation/errors.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo archive queue_store");

namespace {

constexpr std::string_view kNotImplemented = "interface method not implemented";
constexpr std::string_view kInvalidCursor = "invalid_cursor";

using Walk = SortedSetWalk<Index, RavoMessage>;
using Step = SortedSetResult<Index, RavoMessage>;

template <class T>
ArchiveFuture<T> notImplemented() {
  return archiveReady(ArchiveDriverResult<T>(err(std::string(kNotImplemented))));
}

// The log form of a walker's result: the item, or the name of the failed step.
std::string entryText(const Step& step) {
  if (step.isErr()) return toString(step.error());
  return "(" + toString(step.value()->key) + "," + toString(step.value()->data) + ")";
}

// Positions the walk on the cursor's item (found by hash alone, one item at a
// time: there is no index by hash), or on the failure that ended the walk.
Step walkToCursor(Walk& walk, const Index& cursor, bool forward) {
  Step step = forward ? walk.first() : walk.last();
  while (step.isOk() && !(step.value()->key == cursor)) step = forward ? walk.next() : walk.prev();
  return step;
}

}  // namespace

QueueDriver::QueueDriver(int64_t capacity) : capacity(capacity) {
  RAVO_ASSERT(capacity >= 1, "queue driver capacity below 1: " + std::to_string(capacity));
}

Result<void, std::string> QueueDriver::add(const Index& index, RavoMessage message) {
  // When full, the oldest goes once the new message is in. Every stored key
  // sorts at or after the oldest, so a key before it is no duplicate, and the
  // insertion itself finds a duplicate: one walk of the tree fewer than
  // looking first.
  bool full = static_cast<int64_t>(items_.len()) >= capacity;
  Index oldest;
  if (full) {
    oldest = ends_.first().value()->key;
    if (index < oldest) return err(std::string("too_old"));
  }
  auto inserted = items_.insert(index);
  if (inserted.isErr()) {
    RAVO_TRACE("could not add item to store queue. Index already exists", (index, toString(index)));
    return err(std::string("duplicate"));
  }
  inserted.value()->data = std::move(message);
  if (full) [[maybe_unused]]
    auto removed = items_.del(oldest);
  return ok();
}

bool QueueDriver::contains(const Index& index) {
  return items_.eq(index).isOk();
}

Result<Index, std::string> QueueDriver::first() {
  auto step = ends_.first();
  if (step.isErr()) return err(std::string("Not found"));
  return ok(step.value()->key);
}

Result<Index, std::string> QueueDriver::last() {
  auto step = ends_.last();
  if (step.isErr()) return err(std::string("Not found"));
  return ok(step.value()->key);
}

Result<std::vector<ArchiveRow>, std::string> QueueDriver::getPage(uint64_t pageSize, bool forward,
                                                                  const Opt<Index>& cursor,
                                                                  const Predicate& predicate) {
  Walk walk(items_);
  auto advance = [&] { return forward ? walk.next() : walk.prev(); };
  Step current;
  if (cursor.isOk()) {
    current = walkToCursor(walk, cursor.value(), forward);
    if (current.isErr()) return err(std::string(kInvalidCursor));
    current = advance();  // the cursor's own message is not part of the page
  } else {
    current = forward ? walk.first() : walk.last();
  }
  RAVO_TRACE("Starting page query", (currentEntry, entryText(current)));
  std::vector<ArchiveRow> rows;
  uint64_t numberOfItems = 0;
  while (current.isOk() && numberOfItems < pageSize) {
    RAVO_TRACE("Continuing page query", (currentEntry, entryText(current)),
               (numberOfItems, static_cast<int64_t>(numberOfItems)));
    const auto& item = *current.value();
    if (!predicate || predicate(item.key, item.data)) {
      ++numberOfItems;
      rows.push_back({item.key.hash, item.key.pubsubTopic, item.data});
    }
    current = advance();
  }
  RAVO_TRACE("Successfully retrieved page", (len, static_cast<int64_t>(rows.size())));
  return ok(std::move(rows));
}

ArchiveFuture<void> QueueDriver::put(RavoMessageHash messageHash, PubsubTopic pubsubTopic,
                                     RavoMessage message) {
  Index index{message.timestamp, messageHash, std::move(pubsubTopic)};
  return archiveReady(add(index, std::move(message)));
}

ArchiveFuture<std::vector<ArchiveRow>> QueueDriver::getAllMessages() {
  return notImplemented<std::vector<ArchiveRow>>();
}

ArchiveFuture<std::vector<ArchiveRow>> QueueDriver::getMessages(
    bool, std::vector<ContentTopic> contentTopics, Opt<PubsubTopic> pubsubTopic,
    Opt<RavoMessageHash> cursor, Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
    std::vector<RavoMessageHash> hashes, uint64_t maxPageSize, bool ascendingOrder, std::string) {
  Opt<Index> cursorIndex;
  if (cursor.isOk()) cursorIndex = some(Index{0, cursor.value(), {}});
  auto predicate = [&](const Index& index, const RavoMessage& msg) {
    if (pubsubTopic.isOk() && index.pubsubTopic != pubsubTopic.value()) return false;
    if (!contentTopics.empty() && std::find(contentTopics.begin(), contentTopics.end(),
                                            msg.contentTopic) == contentTopics.end())
      return false;
    if (startTime.isOk() && msg.timestamp < startTime.value()) return false;
    if (endTime.isOk() && msg.timestamp > endTime.value()) return false;
    if (!hashes.empty() && std::find(hashes.begin(), hashes.end(), index.hash) == hashes.end())
      return false;
    return true;
  };
  try {
    return archiveReady(getPage(maxPageSize, ascendingOrder, cursorIndex, predicate));
  } catch (const CatchableError& e) {
    return archiveReady(ArchiveDriverResult<std::vector<ArchiveRow>>(err(e.msg())));
  }
}

ArchiveFuture<int64_t> QueueDriver::getMessagesCount() {
  return archiveReady(ArchiveDriverResult<int64_t>(ok(static_cast<int64_t>(len()))));
}

ArchiveFuture<int64_t> QueueDriver::getPagesCount() {
  return getMessagesCount();
}

ArchiveFuture<int64_t> QueueDriver::getPagesSize() {
  return getMessagesCount();
}

ArchiveFuture<int64_t> QueueDriver::getDatabaseSize() {
  return getMessagesCount();
}

ArchiveFuture<void> QueueDriver::performVacuum() {
  return notImplemented<void>();
}

ArchiveFuture<node::Timestamp> QueueDriver::getOldestMessageTimestamp() {
  auto found = first();
  if (found.isErr()) return archiveReady(ArchiveDriverResult<node::Timestamp>(err(found.error())));
  return archiveReady(ArchiveDriverResult<node::Timestamp>(ok(found.value().time)));
}

ArchiveFuture<node::Timestamp> QueueDriver::getNewestMessageTimestamp() {
  auto found = last();
  if (found.isErr()) return archiveReady(ArchiveDriverResult<node::Timestamp>(err(found.error())));
  return archiveReady(ArchiveDriverResult<node::Timestamp>(ok(found.value().time)));
}

ArchiveFuture<void> QueueDriver::deleteMessagesOlderThanTimestamp(node::Timestamp) {
  return notImplemented<void>();
}

ArchiveFuture<void> QueueDriver::deleteOldestMessagesNotWithinLimit(int64_t) {
  return notImplemented<void>();
}

ArchiveFuture<void> QueueDriver::decreaseDatabaseSize(int64_t, bool) {
  return notImplemented<void>();
}

ArchiveFuture<void> QueueDriver::close() {
  return archiveReady(ArchiveDriverResult<void>(ok()));
}

ArchiveFuture<bool> QueueDriver::existsTable(std::string) {
  return notImplemented<bool>();
}

}  // namespace ravo

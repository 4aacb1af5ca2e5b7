#include "ravo/ravo_archive_legacy/driver/queue_driver/queue_driver.h"

#include <algorithm>
#include <utility>

#include "foundation/errors.h"
#include "foundation/quillspire/log.h"

namespace ravo::legacy_archive {

RAVO_LOG_TOPICS("ravo archive queue_store");

namespace {

constexpr std::string_view kNotImplemented = "interface method not implemented";
constexpr std::string_view kInvalidCursor = "invalid_cursor";

using Walk = SortedSetWalk<Index, RavoMessage>;
using Step = SortedSetResult<Index, RavoMessage>;
using Rows = std::vector<ArchiveRow>;

template <class T>
ArchiveFuture<T> notImplemented() {
  return archiveReady(ArchiveDriverResult<T>(err(std::string(kNotImplemented))));
}

std::string entryText(const Step& step) {
  if (step.isErr()) return toString(step.error());
  return "(" + toString(step.value()->key) + "," + toString(step.value()->data) + ")";
}

// Positions the walk on the stored item equal to the key, one item at a time
// from the walk's end (equality is looser than the order, so no search finds
// it), or on the failure that ended the walk.
Step walkToCursor(Walk& walk, const Index& key, bool forward) {
  Step step = forward ? walk.first() : walk.last();
  while (step.isOk() && !(step.value()->key == key)) step = forward ? walk.next() : walk.prev();
  return step;
}

// Positions the walk on the first item strictly beyond the position in the
// walk's direction.
Step walkPast(Walk& walk, const Index& position, bool forward) {
  Step step = forward ? walk.first() : walk.last();
  while (step.isOk()) {
    int c = cmp(step.value()->key, position);
    if (forward ? c > 0 : c < 0) break;
    step = forward ? walk.next() : walk.prev();
  }
  return step;
}

ArchiveRow rowOf(const Index& key, const RavoMessage& msg) {
  return {key.pubsubTopic, msg, Bytes(key.digest.begin(), key.digest.end()), key.receiverTime,
          key.hash};
}

QueueDriver::Predicate filterOf(std::vector<ContentTopic> contentTopics,
                                Opt<PubsubTopic> pubsubTopic, Opt<node::Timestamp> startTime,
                                Opt<node::Timestamp> endTime, std::vector<RavoMessageHash> hashes) {
  return [=](const Index& key, const RavoMessage& msg) {
    if (pubsubTopic.isOk() && key.pubsubTopic != pubsubTopic.value()) return false;
    if (!contentTopics.empty() && std::find(contentTopics.begin(), contentTopics.end(),
                                            msg.contentTopic) == contentTopics.end())
      return false;
    if (startTime.isOk() && msg.timestamp < startTime.value()) return false;
    if (endTime.isOk() && msg.timestamp > endTime.value()) return false;
    if (!hashes.empty() && std::find(hashes.begin(), hashes.end(), key.hash) == hashes.end())
      return false;
    return true;
  };
}

}  // namespace

QueueDriver::QueueDriver(int64_t capacity) : capacity(capacity) {
  RAVO_ASSERT(capacity >= 1, "legacy queue driver capacity below 1: " + std::to_string(capacity));
}

Result<void, std::string> QueueDriver::add(const Index& key, RavoMessage message) {
  if (contains(key)) {
    RAVO_TRACE("could not add item to store queue. Index already exists", (index, toString(key)));
    return err(std::string("duplicate"));
  }
  if (static_cast<int64_t>(items_.len()) >= capacity) {
    Walk walk(items_);
    Index oldest = walk.first().value()->key;
    if (cmp(key, oldest) < 0) return err(std::string("too_old"));
    [[maybe_unused]] auto removed = items_.del(oldest);
  }
  auto inserted = items_.insert(key);
  if (inserted.isErr()) {
    RAVO_TRACE("could not add item to store queue. Index already exists", (index, toString(key)));
    return err(std::string("duplicate"));
  }
  inserted.value()->data = std::move(message);
  return ok();
}

bool QueueDriver::contains(const Index& key) {
  return items_.eq(key).isOk();
}

Result<Index, std::string> QueueDriver::first() {
  Walk walk(items_);
  auto step = walk.first();
  if (step.isErr()) return err(std::string("Not found"));
  return ok(step.value()->key);
}

Result<Index, std::string> QueueDriver::last() {
  Walk walk(items_);
  auto step = walk.last();
  if (step.isErr()) return err(std::string("Not found"));
  return ok(step.value()->key);
}

Result<Rows, std::string> QueueDriver::getPage(uint64_t pageSize, bool forward,
                                               const Opt<Start>& start,
                                               const Predicate& predicate) {
  Walk walk(items_);
  auto advance = [&] { return forward ? walk.next() : walk.prev(); };
  Step current;
  if (start.isOk() && start.value().mustBeStored) {
    current = walkToCursor(walk, start.value().key, forward);
    if (current.isErr()) return err(std::string(kInvalidCursor));
    current = advance();  // the cursor's own message is not part of the page
  } else if (start.isOk()) {
    current = walkPast(walk, start.value().key, forward);
  } else {
    current = forward ? walk.first() : walk.last();
  }
  RAVO_TRACE("Starting page query", (currentEntry, entryText(current)));
  Rows rows;
  uint64_t numberOfItems = 0;
  while (current.isOk() && numberOfItems < pageSize) {
    RAVO_TRACE("Continuing page query", (currentEntry, entryText(current)),
               (numberOfItems, static_cast<int64_t>(numberOfItems)));
    const auto& item = *current.value();
    if (!predicate || predicate(item.key, item.data)) {
      ++numberOfItems;
      rows.push_back(rowOf(item.key, item.data));
    }
    current = advance();
  }
  RAVO_TRACE("Successfully retrieved page", (len, static_cast<int64_t>(rows.size())));
  return ok(std::move(rows));
}

ArchiveFuture<void> QueueDriver::put(PubsubTopic pubsubTopic, RavoMessage message,
                                     MessageDigest digest, RavoMessageHash messageHash,
                                     node::Timestamp receivedTime) {
  Index key{std::move(pubsubTopic), message.timestamp, receivedTime, digest, messageHash};
  return archiveReady(add(key, std::move(message)));
}

ArchiveFuture<Rows> QueueDriver::getAllMessages() {
  return notImplemented<Rows>();
}

ArchiveFuture<Rows> QueueDriver::getMessagesV2(std::vector<ContentTopic> contentTopic,
                                               Opt<PubsubTopic> pubsubTopic,
                                               Opt<ArchiveCursor> cursor,
                                               Opt<node::Timestamp> startTime,
                                               Opt<node::Timestamp> endTime, uint64_t maxPageSize,
                                               bool ascendingOrder, std::string) {
  Opt<Start> start;
  if (cursor.isOk()) start = some(Start{toIndex(cursor.value()), false});
  auto filter = filterOf(std::move(contentTopic), std::move(pubsubTopic), startTime, endTime, {});
  try {
    return archiveReady(getPage(maxPageSize, ascendingOrder, start, filter));
  } catch (const CatchableError& e) {
    return archiveReady(ArchiveDriverResult<Rows>(err(e.msg())));
  }
}

ArchiveFuture<Rows> QueueDriver::getMessages(bool, std::vector<ContentTopic> contentTopic,
                                             Opt<PubsubTopic> pubsubTopic,
                                             Opt<ArchiveCursor> cursor,
                                             Opt<node::Timestamp> startTime,
                                             Opt<node::Timestamp> endTime,
                                             std::vector<RavoMessageHash> hashes,
                                             uint64_t maxPageSize, bool ascendingOrder,
                                             std::string) {
  Opt<Start> start;
  if (cursor.isOk()) start = some(Start{toIndex(cursor.value()), true});
  auto filter = filterOf(std::move(contentTopic), std::move(pubsubTopic), startTime, endTime,
                         std::move(hashes));
  try {
    return archiveReady(getPage(maxPageSize, ascendingOrder, start, filter));
  } catch (const CatchableError& e) {
    return archiveReady(ArchiveDriverResult<Rows>(err(e.msg())));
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
  return archiveReady(ArchiveDriverResult<node::Timestamp>(ok(found.value().receiverTime)));
}

ArchiveFuture<node::Timestamp> QueueDriver::getNewestMessageTimestamp() {
  auto found = last();
  if (found.isErr()) return archiveReady(ArchiveDriverResult<node::Timestamp>(err(found.error())));
  return archiveReady(ArchiveDriverResult<node::Timestamp>(ok(found.value().receiverTime)));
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

}  // namespace ravo::legacy_archive

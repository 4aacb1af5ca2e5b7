/*
 * Adapts the legacy archive's calls to the shared queue base: `put` builds an `Index` key and adds
 * the message under it, and both paged reads turn their arguments into a start position and a
 * filter for `answerPage`.
 */
#include "ravo/ravo_archive_legacy/driver/queue_driver/queue_driver.h"

#include <utility>

namespace ravo::legacy_archive {

ArchiveRow rowOf(const Index& key, const RavoMessage& message) {
  return {key.pubsubTopic, message, Bytes(key.digest.begin(), key.digest.end()), key.receiverTime,
          key.hash};
}

ArchiveFuture<void> QueueDriver::put(PubsubTopic pubsubTopic, RavoMessage message,
                                     MessageDigest digest, RavoMessageHash messageHash,
                                     node::Timestamp receivedTime) {
  // The key reads the message's timestamp, so it has to be built before the message is moved into
  // `add`.
  Index key{std::move(pubsubTopic), message.timestamp, receivedTime, digest, messageHash};
  return archiveReady(add(key, std::move(message)));
}

ArchiveFuture<std::vector<ArchiveRow>> QueueDriver::getAllMessages() {
  return notImplemented<std::vector<ArchiveRow>>();
}

ArchiveFuture<std::vector<ArchiveRow>> QueueDriver::getMessagesV2(
    std::vector<ContentTopic> contentTopic, Opt<PubsubTopic> pubsubTopic, Opt<ArchiveCursor> cursor,
    Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime, uint64_t maxPageSize,
    bool ascendingOrder, std::string, int64_t) {
  Opt<Start> start;
  // False lets the walk start at a position that no stored message holds; `getMessages` passes
  // true, and an unknown cursor fails there.
  if (cursor.isOk()) start = some(Start{toIndex(cursor.value()), false});
  // The empty last filter argument means no hashes. The byte limit and request id are unnamed
  // parameters and have no effect here.
  return answerPage(maxPageSize, ascendingOrder, start,
                    filterOf(std::move(contentTopic), std::move(pubsubTopic), startTime, endTime,
                             {}));
}

ArchiveFuture<std::vector<ArchiveRow>> QueueDriver::getMessages(
    bool, std::vector<ContentTopic> contentTopic, Opt<PubsubTopic> pubsubTopic,
    Opt<ArchiveCursor> cursor, Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
    std::vector<RavoMessageHash> hashes, uint64_t maxPageSize, bool ascendingOrder, std::string) {
  Opt<Start> start;
  if (cursor.isOk()) start = some(Start{toIndex(cursor.value()), true});
  return answerPage(maxPageSize, ascendingOrder, start,
                    filterOf(std::move(contentTopic), std::move(pubsubTopic), startTime, endTime,
                             std::move(hashes)));
}

}  // namespace ravo::legacy_archive

/*
 * Fits the shared queue to the archive's interface: `put` builds a key for `add`, and
 * `getMessages` turns its arguments into a start and a filter for `answerPage`.
 */
#include "ravo/ravo_archive/driver/queue_driver/queue_driver.h"

#include <utility>

namespace ravo {

ArchiveRow rowOf(const Index& key, const RavoMessage& message) {
  return {key.hash, key.pubsubTopic, message};
}

ArchiveFuture<void> QueueDriver::put(RavoMessageHash messageHash, PubsubTopic pubsubTopic,
                                     RavoMessage message) {
  // The timestamp is copied into the key before the next line moves the message away.
  Index index{message.timestamp, messageHash, std::move(pubsubTopic)};
  return archiveReady(add(index, std::move(message)));
}

ArchiveFuture<std::vector<ArchiveRow>> QueueDriver::getAllMessages() {
  return notImplemented<std::vector<ArchiveRow>>();
}

ArchiveFuture<std::vector<ArchiveRow>> QueueDriver::getMessages(
    bool, std::vector<ContentTopic> contentTopics, Opt<PubsubTopic> pubsubTopic,
    Opt<RavoMessageHash> cursor, Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
    std::vector<RavoMessageHash> hashes, uint64_t maxPageSize, bool ascendingOrder, std::string,
    int64_t) {
  Opt<Start> start;
  // Time 0 and the empty topic are never compared: a start that must be stored is looked up with
  // `==`, which reads the hash alone.
  if (cursor.isOk()) start = some(Start{Index{0, cursor.value(), {}}, true});
  return answerPage(maxPageSize, ascendingOrder, start,
                    filterOf(std::move(contentTopics), std::move(pubsubTopic), startTime, endTime,
                             std::move(hashes)));
}

}  // namespace ravo

/*
 * Supplies the default bodies of the storage interface, so that a back end overrides just the
 * operations it has; the others answer at once with a failed future. The two variants of `put`
 * differ: they forward to it, so a driver that overrides `put` alone serves all three. The byte
 * count of a row, by which pages are cut, is here too.
 */
#include "ravo/ravo_archive/driver.h"

namespace ravo {

// `sizeof row` already covers the string and vector objects, so what is added is the length of
// their contents; spare capacity is not counted. The result is above zero even for an empty row,
// so each row moves a page towards its bound. A 10-byte pubsub topic, a 20-byte content topic and
// a 100-byte payload, with no meta or proof, give `sizeof row` + 130.
int64_t archiveRowBytes(const ArchiveRow& row) {
  const RavoMessage& m = row.message;
  return static_cast<int64_t>(sizeof row + row.pubsubTopic.size() + m.contentTopic.size() +
                              m.payload.size() + m.meta.size() + m.proof.size());
}

ArchiveFuture<void> ArchiveDriver::put(RavoMessageHash, PubsubTopic, RavoMessage) {
  return archiveNotProvided<void>();
}

// The call is virtual, so the subclass's `put` gets the message and its future, failure included,
// is returned as it is.
ArchiveFuture<void> ArchiveDriver::putAlone(RavoMessageHash messageHash, PubsubTopic pubsubTopic,
                                            RavoMessage message) {
  return put(std::move(messageHash), std::move(pubsubTopic), std::move(message));
}

ArchiveFuture<void> ArchiveDriver::putUncommitted(RavoMessageHash messageHash,
                                                  PubsubTopic pubsubTopic, RavoMessage message) {
  return put(std::move(messageHash), std::move(pubsubTopic), std::move(message));
}

ArchiveFuture<std::vector<ArchiveRow>> ArchiveDriver::getAllMessages() {
  return archiveNotProvided<std::vector<ArchiveRow>>();
}

ArchiveFuture<std::vector<ArchiveRow>> ArchiveDriver::getMessages(
    bool, std::vector<ContentTopic>, Opt<PubsubTopic>, Opt<RavoMessageHash>, Opt<node::Timestamp>,
    Opt<node::Timestamp>, std::vector<RavoMessageHash>, uint64_t, bool, std::string, int64_t) {
  return archiveNotProvided<std::vector<ArchiveRow>>();
}

ArchiveFuture<int64_t> ArchiveStorage::getMessagesCount() {
  return archiveNotProvided<int64_t>();
}

ArchiveFuture<int64_t> ArchiveStorage::getPagesCount() {
  return archiveNotProvided<int64_t>();
}

ArchiveFuture<int64_t> ArchiveStorage::getPagesSize() {
  return archiveNotProvided<int64_t>();
}

ArchiveFuture<int64_t> ArchiveStorage::getDatabaseSize() {
  return archiveNotProvided<int64_t>();
}

ArchiveFuture<void> ArchiveStorage::performVacuum() {
  return archiveNotProvided<void>();
}

ArchiveFuture<node::Timestamp> ArchiveStorage::getOldestMessageTimestamp() {
  return archiveNotProvided<node::Timestamp>();
}

ArchiveFuture<node::Timestamp> ArchiveStorage::getNewestMessageTimestamp() {
  return archiveNotProvided<node::Timestamp>();
}

ArchiveFuture<void> ArchiveStorage::deleteMessagesOlderThanTimestamp(node::Timestamp) {
  return archiveNotProvided<void>();
}

ArchiveFuture<void> ArchiveStorage::deleteOldestMessagesNotWithinLimit(int64_t) {
  return archiveNotProvided<void>();
}

ArchiveFuture<void> ArchiveStorage::decreaseDatabaseSize(int64_t, bool) {
  return archiveNotProvided<void>();
}

ArchiveFuture<void> ArchiveStorage::close() {
  return archiveNotProvided<void>();
}

ArchiveFuture<bool> ArchiveStorage::existsTable(std::string) {
  return archiveNotProvided<bool>();
}

}  // namespace ravo

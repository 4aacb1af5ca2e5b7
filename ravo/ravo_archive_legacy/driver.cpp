#include "ravo/ravo_archive_legacy/driver.h"

namespace ravo::legacy_archive {

namespace {

// What an operation the driver does not provide answers.
template <class T>
ArchiveFuture<T> notProvided() {
  return archiveReady(ArchiveDriverResult<T>(err(std::string())));
}

}  // namespace

ArchiveFuture<void> ArchiveDriver::put(PubsubTopic, RavoMessage, MessageDigest, RavoMessageHash,
                                       node::Timestamp) {
  return notProvided<void>();
}

ArchiveFuture<std::vector<ArchiveRow>> ArchiveDriver::getAllMessages() {
  return notProvided<std::vector<ArchiveRow>>();
}

ArchiveFuture<std::vector<ArchiveRow>> ArchiveDriver::getMessagesV2(
    std::vector<ContentTopic>, Opt<PubsubTopic>, Opt<ArchiveCursor>, Opt<node::Timestamp>,
    Opt<node::Timestamp>, uint64_t, bool, std::string) {
  return notProvided<std::vector<ArchiveRow>>();
}

ArchiveFuture<std::vector<ArchiveRow>> ArchiveDriver::getMessages(
    bool, std::vector<ContentTopic>, Opt<PubsubTopic>, Opt<ArchiveCursor>, Opt<node::Timestamp>,
    Opt<node::Timestamp>, std::vector<RavoMessageHash>, uint64_t, bool, std::string) {
  return notProvided<std::vector<ArchiveRow>>();
}

ArchiveFuture<int64_t> ArchiveDriver::getMessagesCount() {
  return notProvided<int64_t>();
}

ArchiveFuture<int64_t> ArchiveDriver::getPagesCount() {
  return notProvided<int64_t>();
}

ArchiveFuture<int64_t> ArchiveDriver::getPagesSize() {
  return notProvided<int64_t>();
}

ArchiveFuture<int64_t> ArchiveDriver::getDatabaseSize() {
  return notProvided<int64_t>();
}

ArchiveFuture<void> ArchiveDriver::performVacuum() {
  return notProvided<void>();
}

ArchiveFuture<node::Timestamp> ArchiveDriver::getOldestMessageTimestamp() {
  return notProvided<node::Timestamp>();
}

ArchiveFuture<node::Timestamp> ArchiveDriver::getNewestMessageTimestamp() {
  return notProvided<node::Timestamp>();
}

ArchiveFuture<void> ArchiveDriver::deleteMessagesOlderThanTimestamp(node::Timestamp) {
  return notProvided<void>();
}

ArchiveFuture<void> ArchiveDriver::deleteOldestMessagesNotWithinLimit(int64_t) {
  return notProvided<void>();
}

ArchiveFuture<void> ArchiveDriver::decreaseDatabaseSize(int64_t, bool) {
  return notProvided<void>();
}

ArchiveFuture<void> ArchiveDriver::close() {
  return notProvided<void>();
}

ArchiveFuture<bool> ArchiveDriver::existsTable(std::string) {
  return notProvided<bool>();
}

}  // namespace ravo::legacy_archive

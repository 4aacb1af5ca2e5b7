/*
 * Gives each operation of the storage interface a fixed default that reads and changes no state:
 * the two inserts fail with a message, the counts come back as -1, and payload processing succeeds
 * with a constant answer.
 */
#include "ravo/ravo_store_sync/storage/storage.h"

namespace ravo {

Result<void, std::string> SyncStorage::insert(const SyncID&, std::string_view, std::string_view) {
  return err(std::string("insert method not implemented for SyncStorage"));
}

Result<void, std::string> SyncStorage::batchInsert(std::span<const SyncID>,
                                                   std::span<const std::string>,
                                                   std::span<const std::string>) {
  return err(std::string("batchInsert method not implemented for SyncStorage"));
}

int64_t SyncStorage::prune(node::Timestamp) {
  // A real count cannot be negative, so -1 differs from the 0 of a prune that removes nothing.
  return -1;
}

Fingerprint SyncStorage::computeFingerprint(const SyncBounds&, const std::vector<std::string>&,
                                            const std::vector<std::string>&) {
  return FullFingerprint;
}

Result<RangesData, std::string> SyncStorage::processPayload(const RangesData&,
                                                            std::vector<RavoMessageHash>&,
                                                            std::vector<RavoMessageHash>&,
                                                            SyncWants*) {
  // Unlike the inserts this reports success; the hash lists and `wants` of the caller stay as they
  // were.
  RangesData placeholder;
  placeholder.pubsubTopics = {"InsertPubsubTopicHere"};
  placeholder.contentTopics = {"InsertContentTopicHere"};
  placeholder.fingerprints = {FullFingerprint};
  return ok(std::move(placeholder));
}

int64_t SyncStorage::length() {
  return -1;
}

bool SyncStorage::contains(const SyncID&) const {
  return false;
}

}  // namespace ravo

// `SeqStorage`: the sync storage as one sorted sequence of identifiers with two
// parallel sequences of topic numbers, and the two topic tables they refer to.
// Ranges, insertion points and the prune cut are found by bisection.
//
// A topic keeps its number while any element refers to it; a prune frees the
// numbers no remaining element uses, a new topic takes one of them, and a topic
// looked up again while its number is free gets that number back. Each table
// carries an index from text to number beside it.
//
// Belongs to the node's event loop, like `SyncStorage`.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ravo/ravo_store_sync/storage/storage.h"

namespace ravo {

class SeqStorage final : public SyncStorage {
 public:
  // The node makes it with 50000, 100 and 8.
  SeqStorage(size_t capacity, int64_t lengthThreshold, int64_t partitionCount);

  Result<void, std::string> insert(const SyncID& element, std::string_view pubsubTopic,
                                   std::string_view contentTopic) override;
  Result<void, std::string> batchInsert(std::span<const SyncID> elements,
                                        std::span<const std::string> pubsubTopics,
                                        std::span<const std::string> contentTopics) override;
  int64_t prune(node::Timestamp time) override;
  Fingerprint computeFingerprint(const SyncBounds& bounds,
                                 const std::vector<std::string>& pubsubTopics,
                                 const std::vector<std::string>& contentTopics) override;
  Result<RangesData, std::string> processPayload(const RangesData& input,
                                                 std::vector<RavoMessageHash>& hashToSend,
                                                 std::vector<RavoMessageHash>& hashToRecv,
                                                 SyncWants* wants = nullptr) override;
  int64_t length() override;

  bool contains(const SyncID& element) const override;
  const std::vector<SyncID>& elements() const { return elements_; }
  const std::vector<std::string>& pubsubTopicTable() const { return pubsubTopics_.texts; }
  const std::vector<std::string>& contentTopicTable() const { return contentTopics_.texts; }

  // The positions lower .. upper - 1 of the elements inside `bounds`; nullopt
  // when no element is at most b or none at least a (empty when elements lie
  // only on both sides).
  using IdxBounds = std::pair<size_t, size_t>;
  std::optional<IdxBounds> findIdxBounds(const SyncBounds& bounds) const;

 private:
  // A topic table with its index and its free numbers.
  struct TopicTable {
    std::vector<std::string> texts;
    std::unordered_map<std::string, size_t> numbers;
    std::set<size_t> unused;
    size_t numberOf(std::string_view topic);
  };

  // The table numbers a request's topics name; empty: no restriction.
  struct Filter {
    std::vector<bool> pubsub, content;
    bool anyPubsub = false, anyContent = false;
  };

  Filter filterOf(const std::vector<std::string>& pubsubTopics,
                  const std::vector<std::string>& contentTopics) const;
  bool passes(const Filter& filter, size_t i) const;
  Fingerprint fingerprintOf(const std::optional<IdxBounds>& idx, const Filter& filter) const;
  std::vector<SyncID> filteredElements(const IdxBounds& idx, const Filter& filter) const;
  void insertAt(size_t pos, const SyncID& element, std::string_view pubsubTopic,
                std::string_view contentTopic);
  void processFingerprintRange(const SyncBounds& bounds, const Fingerprint& remote,
                               const Filter& filter, RangesData& answer, SyncWants* wants) const;
  void processItemSetRange(const SyncBounds& bounds, const ItemSet& remote, const Filter& filter,
                           RangesData& answer, std::vector<RavoMessageHash>& hashToSend,
                           std::vector<RavoMessageHash>& hashToRecv, SyncWants* wants) const;

  std::vector<SyncID> elements_;
  std::vector<size_t> pubsubTopicIndexes_;
  std::vector<size_t> contentTopicIndexes_;
  TopicTable pubsubTopics_;
  TopicTable contentTopics_;
  int64_t partitionCount_;
  int64_t lengthThreshold_;
};

}  // namespace ravo

// `SeqStorage`: the sync storage as one sorted sequence of identifiers with two
// parallel sequences of topic numbers, and the two topic tables they refer to.
// Ranges, insertion points and the prune cut are found by bisection.
//
// The sequence is held in blocks of at most `MaxBlock` consecutive elements, in
// order, so that an insertion moves the rest of one block, not half of all
// that is held: a relayed message arrives at any time within the window. A full
// block splits in two; an element appended past the last full block starts a
// new one. Positions (`findIdxBounds`) count across the blocks, from the
// block starts, which are brought up to date when a query first needs them.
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
  // The held identifiers in order (a copy).
  std::vector<SyncID> elements() const;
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
  struct Block;
  bool passes(const Filter& filter, const Block& block, size_t i) const;
  Fingerprint fingerprintOf(const std::optional<IdxBounds>& idx, const Filter& filter) const;
  std::vector<SyncID> filteredElements(const IdxBounds& idx, const Filter& filter) const;
  static constexpr size_t MaxBlock = 256;

  struct Block {
    std::vector<SyncID> ids;
    std::vector<size_t> pubsub, content;  // the topic numbers of `ids`
  };
  // A place in the sequence: a block and a position in it.
  struct Place {
    size_t block = 0;
    size_t at = 0;
  };

  // The first place holding an element not less than `element` (with `after`:
  // greater than it); the end of the last block when there is none.
  Place locate(const SyncID& element, bool after = false) const;
  // The position counted across the blocks.
  size_t positionOf(Place place) const;
  Place placeOf(size_t position) const;
  // The start positions of the blocks, up to date.
  void refreshStarts() const;
  // Calls fn(block, from, to) for the parts of the blocks in positions lo .. hi - 1.
  template <class F>
  void forRange(size_t lo, size_t hi, F&& fn) const;
  void insertAt(Place place, const SyncID& element, std::string_view pubsubTopic,
                std::string_view contentTopic);
  void processFingerprintRange(const SyncBounds& bounds, const Fingerprint& remote,
                               const Filter& filter, RangesData& answer, SyncWants* wants) const;
  void processItemSetRange(const SyncBounds& bounds, const ItemSet& remote, const Filter& filter,
                           RangesData& answer, std::vector<RavoMessageHash>& hashToSend,
                           std::vector<RavoMessageHash>& hashToRecv, SyncWants* wants) const;

  std::vector<Block> blocks_;  // none empty
  size_t size_ = 0;
  // starts_[k] is the position of block k's first element, for k below
  // startsValid_.
  mutable std::vector<size_t> starts_;
  mutable size_t startsValid_ = 0;
  TopicTable pubsubTopics_;
  TopicTable contentTopics_;
  int64_t partitionCount_;
  int64_t lengthThreshold_;
};

}  // namespace ravo

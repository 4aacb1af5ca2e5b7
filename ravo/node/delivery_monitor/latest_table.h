// `LatestTable`: for each message hash, the sequence number of its newest
// receive entry. The receive monitor looks every hash of a store window up in
// it, so it keeps hash and number side by side in one flat array (linear
// probing, at most 70% full): a lookup touches one slot where a node-based map
// touches a bucket and a node.
//
// The slot is chosen from the hash's first eight bytes mixed with a seed drawn
// per table, so that pushed messages whose hashes were ground to share a
// prefix cannot pile up in one run of slots.
//
// A plain value; belongs to its owner's loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ravo/ravo_core/message/digest.h"

namespace ravo {

class LatestTable {
 public:
  LatestTable();

  bool contains(const RavoMessageHash& hash) const;
  // Inserts the hash or moves it to `seq`.
  void set(const RavoMessageHash& hash, uint64_t seq);
  // Removes the hash only while `seq` is still its newest entry.
  void eraseIfLatest(const RavoMessageHash& hash, uint64_t seq);
  size_t size() const { return used_; }

 private:
  // No entry ever gets this number: it marks a free slot.
  static constexpr uint64_t Free = UINT64_MAX;
  struct Slot {
    RavoMessageHash hash;
    uint64_t seq = Free;
  };

  size_t home(const RavoMessageHash& hash) const;
  // The slot that holds the hash, or the free slot where its probe ends.
  size_t find(const RavoMessageHash& hash) const;
  void grow();

  uint64_t seed_;
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

}  // namespace ravo

// `RlpLengthTracker`, the first pass of the two-pass and hashing RLP writers:
// driven by the same calls as the writing pass, it writes nothing and only
// measures the total length of the encoding and the payload length of every
// non-empty list, in the order the lists start. The second pass then writes
// each list's prefix before its items, so nothing is ever moved or resized.
//
// The calls are those of every RLP writer (`startList`, `writeInt`,
// `writeBlob`, `appendRawBytes`), plus `appendDetached` for one byte outside
// the list bookkeeping, such as a transaction's type byte before its list.
// Writing into a list that is already complete is a defect.
//
// Used for one first pass and then handed to one second-pass writer, which
// takes its lengths over; it belongs to the caller that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "discovery/eth/rlp/stacked_counters.h"
#include "foundation/bytes.h"

namespace ravo {

class RlpLengthTracker {
 public:
  RlpLengthTracker() { lengths.reserve(5); }

  void startList(size_t items);
  void writeInt(uint64_t x);
  void appendInt(uint64_t x) { writeInt(x); }
  void writeBlob(ByteView bytes);
  void writeBlob(std::string_view text) { writeBlob(byteView(text)); }
  void appendRawBytes(ByteView encoded);
  void appendDetached(uint8_t) { totalLength += 1; }

  // Every started list has all its items.
  bool complete() const { return counters_.empty(); }

  // Payload lengths of the non-empty lists, in the order they started.
  std::vector<size_t> lengths;
  // Bytes of the encoding so far.
  size_t totalLength = 0;

 private:
  // One complete item: closes every list it completes, innermost first.
  void countItem();

  StackedCounters counters_;
};

RlpLengthTracker initLengthTracker();

}  // namespace ravo

/*
 * Adds up encoded sizes without producing bytes, and `countItem` settles each list's length as its
 * last item arrives. For a list holding the list of 1, `lengths` ends as {2, 1} and `totalLength`
 * as 3.
 */
#include "discovery/eth/rlp/length_writer.h"

#include "discovery/eth/rlp/utils.h"
#include "foundation/errors.h"

namespace ravo {

RlpLengthTracker initLengthTracker() {
  return RlpLengthTracker();
}

void RlpLengthTracker::startList(size_t items) {
  if (items == 0) {
    totalLength += 1;
    countItem();
    return;
  }
  counters_.push({lengths.size(), totalLength, items});
  // Reserves the slot at the start, since inner lists finish before outer ones but must come after
  // them in `lengths`.
  lengths.push_back(0);
}

void RlpLengthTracker::writeInt(uint64_t x) {
  totalLength += x < 128 ? 1 : 1 + static_cast<size_t>(bytesNeeded(x));
  countItem();
}

void RlpLengthTracker::writeBlob(ByteView bytes) {
  size_t n = bytes.size();
  totalLength += n == 1 && bytes[0] < 0x80 ? 1 : n + static_cast<size_t>(prefixLength(n));
  countItem();
}

void RlpLengthTracker::appendRawBytes(ByteView encoded) {
  totalLength += encoded.size();
  countItem();
}

void RlpLengthTracker::countItem() {
  while (!counters_.empty()) {
    auto& top = counters_.top();
    RAVO_ASSERT(top.remaining > 0, "RLP list written past its item count");
    if (--top.remaining > 0) return;
    size_t len = totalLength - top.start;
    lengths[top.lengthIndex] = len;
    // Added after `len` is taken: a list's length excludes its own prefix, while its parent's
    // includes it.
    totalLength += static_cast<size_t>(prefixLength(len));
    counters_.pop();
  }
}

}  // namespace ravo

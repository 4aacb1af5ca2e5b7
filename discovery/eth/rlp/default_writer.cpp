/*
 * Appends each item to `output_` and then reports it to `maybeClosePendingLists`, which counts it
 * against the innermost open list. Open lists form a stack of start positions and remaining
 * counts. A list gets its prefix only when its count reaches zero, so `finish` requires an empty
 * stack.
 */
#include "discovery/eth/rlp/default_writer.h"

#include <cstring>

#include "discovery/eth/rlp/utils.h"
#include "foundation/errors.h"

namespace ravo {

RlpWriter initRlpWriter() {
  return RlpWriter();
}

RlpWriter initRlpList(size_t items) {
  RlpWriter w;
  w.startList(items);
  return w;
}

void RlpWriter::writeHead(const RlpHead& head, size_t len) {
  output_.insert(output_.end(), head.begin(), head.begin() + static_cast<std::ptrdiff_t>(len));
}

void RlpWriter::writeInt(uint64_t x) {
  RlpHead head;
  writeHead(head, encodeInt(head, x));
  maybeClosePendingLists();
}

void RlpWriter::writeBlob(ByteView bytes) {
  if (bytes.size() == 1 && bytes[0] < 0x80) {
    output_.push_back(bytes[0]);
    maybeClosePendingLists();
    return;
  }
  RlpHead head;
  writeHead(head, encodePrefix(head, bytes.size(), rlpBlobBase));
  // Also counts the item, so the prefix and payload together count once; `writeHead` counts
  // nothing.
  appendRawBytes(bytes);
}

void RlpWriter::appendRawBytes(ByteView encoded) {
  output_.insert(output_.end(), encoded.begin(), encoded.end());
  maybeClosePendingLists();
}

void RlpWriter::startList(size_t items) {
  if (items == 0) {
    output_.push_back(0xC0);
    // An empty list is complete at once and counts as an item of its parent, as no later write
    // would close it.
    maybeClosePendingLists();
  } else {
    pendingLists_.push_back({items, output_.size()});
  }
}

void RlpWriter::maybeClosePendingLists() {
  // A list that closes is itself an item of the list around it, so the loop goes on outwards until
  // one still expects items. For a list of 1 and 2, the output 01 02 has length 2 and becomes C2
  // 01 02.
  while (!pendingLists_.empty()) {
    auto& top = pendingLists_.back();
    RAVO_ASSERT(top.remainingItems > 0, "RLP list written past its item count");
    if (--top.remainingItems > 0) return;
    // Copied out first, because `top` dangles after the pop.
    size_t start = top.startPos;
    pendingLists_.pop_back();
    size_t len = output_.size() - start;
    RlpHead head;
    size_t prefix = encodePrefix(head, len, rlpListBase);
    output_.resize(output_.size() + prefix);
    // The old and new payload ranges can overlap, which `memmove` allows and `memcpy` does not.
    std::memmove(output_.data() + start + prefix, output_.data() + start, len);
    std::memcpy(output_.data() + start, head.data(), prefix);
  }
}

const Bytes& RlpWriter::finish() const {
  RAVO_ASSERT(pendingLists_.empty(), "Insufficient number of elements written to a started list");
  return output_;
}

Bytes RlpWriter::take() {
  finish();
  return std::move(output_);
}

}  // namespace ravo

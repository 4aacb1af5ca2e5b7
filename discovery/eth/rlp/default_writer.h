// `RlpWriter`, the direct RLP writer: values are appended as they come and each
// list's prefix is written when its last item is, by moving the list's payload
// once. Node records and the discovery messages are encoded with it.
//
// `startList(n)` opens a list of n items: the next n items written (values,
// raw encodings or complete nested lists) form it. Finishing with a list still
// open, or writing into a list that is already complete, is a defect.
// Everything is written in the shortest form.
//
// A value used for one encoding; it belongs to the caller that made it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "discovery/eth/rlp/utils.h"
#include "foundation/bytes.h"

namespace ravo {

class RlpWriter {
 public:
  RlpWriter() = default;

  void startList(size_t items);
  void writeInt(uint64_t x);
  void appendInt(uint64_t x) { writeInt(x); }
  void writeBlob(ByteView bytes);
  void writeBlob(std::string_view text) { writeBlob(byteView(text)); }
  // Bytes that are already an encoding; one item.
  void appendRawBytes(ByteView encoded);

  // The encoding; every started list must be complete.
  const Bytes& finish() const;
  Bytes take();

 private:
  struct PendingListItem {
    size_t remainingItems;
    size_t startPos;
  };
  void writeHead(const RlpHead& head, size_t len);
  void maybeClosePendingLists();

  std::vector<PendingListItem> pendingLists_;
  Bytes output_;
};

RlpWriter initRlpWriter();
RlpWriter initRlpList(size_t items);

}  // namespace ravo

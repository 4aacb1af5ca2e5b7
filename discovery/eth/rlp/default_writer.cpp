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

void RlpWriter::writeCount(size_t n, uint8_t base) {
  if (n < 56) {
    output_.push_back(static_cast<uint8_t>(base + n));
    return;
  }
  int k = bytesNeeded(n);
  size_t at = output_.size();
  output_.resize(at + 1 + static_cast<size_t>(k));
  output_[at] = static_cast<uint8_t>(base + 55 + k);
  writeBigEndian(output_, n, at + static_cast<size_t>(k), k);
}

void RlpWriter::writeInt(uint64_t x) {
  if (x == 0) {
    output_.push_back(0x80);
  } else if (x < 128) {
    output_.push_back(static_cast<uint8_t>(x));
  } else {
    int k = bytesNeeded(x);
    output_.push_back(static_cast<uint8_t>(0x80 + k));
    size_t at = output_.size();
    output_.resize(at + static_cast<size_t>(k));
    writeBigEndian(output_, x, output_.size() - 1, k);
  }
  maybeClosePendingLists();
}

void RlpWriter::writeBlob(ByteView bytes) {
  if (bytes.size() == 1 && bytes[0] < 0x80) {
    output_.push_back(bytes[0]);
    maybeClosePendingLists();
    return;
  }
  writeCount(bytes.size(), 0x80);
  appendRawBytes(bytes);
}

void RlpWriter::appendRawBytes(ByteView encoded) {
  output_.insert(output_.end(), encoded.begin(), encoded.end());
  maybeClosePendingLists();
}

void RlpWriter::startList(size_t items) {
  if (items == 0) {
    output_.push_back(0xC0);
    maybeClosePendingLists();
  } else {
    pendingLists_.push_back({items, output_.size()});
  }
}

void RlpWriter::maybeClosePendingLists() {
  while (!pendingLists_.empty()) {
    auto& top = pendingLists_.back();
    RAVO_ASSERT(top.remainingItems > 0, "RLP list written past its item count");
    if (--top.remainingItems > 0) return;
    size_t start = top.startPos;
    pendingLists_.pop_back();
    size_t len = output_.size() - start;
    size_t prefix = static_cast<size_t>(prefixLength(len));
    output_.resize(output_.size() + prefix);
    std::memmove(output_.data() + start + prefix, output_.data() + start, len);
    if (len < 56) {
      output_[start] = static_cast<uint8_t>(0xC0 + len);
    } else {
      int k = bytesNeeded(len);
      output_[start] = static_cast<uint8_t>(0xF7 + k);
      writeBigEndian(output_, len, start + static_cast<size_t>(k), k);
    }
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

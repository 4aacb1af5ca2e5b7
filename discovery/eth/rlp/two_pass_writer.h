// `RlpTwoPassWriter`, the second pass of the two-pass RLP writer: given the
// lengths that a `RlpLengthTracker` measured over the same calls, it writes the
// encoding once into a buffer of exactly the right size, each list's prefix
// before its items. Nothing is moved and the buffer never grows, which is why
// the Ethereum client encodes transactions this way.
//
// `RlpSecondPass` is the writing logic shared with the hashing writer
// (hash_writer.h); it sends every byte to a sink, here the output buffer.
// The calls must be exactly those of the first pass, in the same order: a
// list with another length, or more bytes than measured, is a defect.
//
// Used for one encoding; it belongs to the caller that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "discovery/eth/rlp/length_writer.h"
#include "discovery/eth/rlp/utils.h"
#include "foundation/bytes.h"
#include "foundation/errors.h"

namespace ravo {

// Sink: `put(byte)` and `write(bytes)`.
template <class Sink>
class RlpSecondPass {
 public:
  RlpSecondPass(RlpLengthTracker&& tracker, Sink sink)
      : sink_(std::move(sink)), lengths_(std::move(tracker.lengths)) {
    RAVO_ASSERT(tracker.complete(), "Insufficient number of elements written to a started list");
  }

  void startList(size_t items) {
    if (items == 0) return sink_.put(rlpListBase);
    RAVO_ASSERT(nextList_ < lengths_.size(), "RLP second pass started a list the first did not");
    writeHead(lengths_[nextList_++], rlpListBase);
  }
  void writeInt(uint64_t x) {
    RlpHead head;
    sink_.write(ByteView(head.data(), encodeInt(head, x)));
  }
  void appendInt(uint64_t x) { writeInt(x); }
  void writeBlob(ByteView bytes) {
    if (bytes.size() == 1 && bytes[0] < 0x80) return sink_.put(bytes[0]);
    writeHead(bytes.size(), rlpBlobBase);
    sink_.write(bytes);
  }
  void writeBlob(std::string_view text) { writeBlob(byteView(text)); }
  void appendRawBytes(ByteView encoded) { sink_.write(encoded); }
  void appendDetached(uint8_t byte) { sink_.put(byte); }

 protected:
  void writeHead(uint64_t n, uint8_t base) {
    RlpHead head;
    sink_.write(ByteView(head.data(), encodePrefix(head, n, base)));
  }
  bool allListsUsed() const { return nextList_ == lengths_.size(); }

  Sink sink_;

 private:
  std::vector<size_t> lengths_;
  size_t nextList_ = 0;
};

// The output buffer, allocated once at the measured length.
class RlpBufferSink {
 public:
  explicit RlpBufferSink(size_t length) : output_(length) {}
  void put(uint8_t byte) {
    RAVO_ASSERT(pos_ < output_.size(), "RLP second pass wrote more than the first measured");
    output_[pos_++] = byte;
  }
  void write(ByteView bytes) {
    RAVO_ASSERT(bytes.size() <= output_.size() - pos_,
                "RLP second pass wrote more than the first measured");
    if (!bytes.empty()) std::memcpy(output_.data() + pos_, bytes.data(), bytes.size());
    pos_ += bytes.size();
  }
  bool full() const { return pos_ == output_.size(); }
  Bytes take() { return std::move(output_); }

 private:
  Bytes output_;
  size_t pos_ = 0;
};

class RlpTwoPassWriter : public RlpSecondPass<RlpBufferSink> {
 public:
  explicit RlpTwoPassWriter(RlpLengthTracker&& tracker)
      : RlpSecondPass(std::move(tracker), RlpBufferSink(tracker.totalLength)) {}

  // The encoding; the calls must have written exactly what the first pass measured.
  Bytes finish();
};

RlpTwoPassWriter initTwoPassWriter(RlpLengthTracker&& tracker);

}  // namespace ravo

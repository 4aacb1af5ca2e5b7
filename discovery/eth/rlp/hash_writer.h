// `RlpHashWriter`, the second pass that hashes instead of storing: the bytes
// the two-pass writer would write go straight into a Keccak-256 context, so
// the hash of an encoding (a transaction's, for one) needs no buffer for the
// encoding. The digest equals `keccak256` of the two-pass output.
//
// Driven, like the two-pass writer, by exactly the calls of its first pass
// (`RlpLengthTracker`), whose lengths it takes over.
//
// Used for one hash; it belongs to the caller that made it.
#pragma once

#include "discovery/eth/common/hashes.h"
#include "discovery/eth/rlp/two_pass_writer.h"

namespace ravo {

class RlpKeccakSink {
 public:
  void put(uint8_t byte) { ctx_.update(ByteView(&byte, 1)); }
  void write(ByteView bytes) { ctx_.update(bytes); }
  Hash32 finish() { return ctx_.finish(); }

 private:
  Keccak256Context ctx_;
};

class RlpHashWriter : public RlpSecondPass<RlpKeccakSink> {
 public:
  explicit RlpHashWriter(RlpLengthTracker&& tracker)
      : RlpSecondPass(std::move(tracker), RlpKeccakSink()) {}

  // The digest; every list the first pass measured must have been written.
  Hash32 finish();
};

RlpHashWriter initHashWriter(RlpLengthTracker&& tracker);

}  // namespace ravo

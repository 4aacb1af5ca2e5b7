// The sequence number of a message chunk: seeded from the sender-chosen peer id
// and moved on by a hash of the message and the current second, so the exit and
// the reply's owner see a number that does not count the sender's messages.
//
// A plain value; whoever holds it updates it. The clock is an argument where a
// test needs it fixed.
#pragma once

#include <cstdint>

#include "foundation/bytes.h"
#include "libp2p/peerid.h"

namespace ravo::mix {

struct SeqNo {
  uint32_t value = 0;

  // The first four bytes of SHA-256 of the peer id's bytes.
  static SeqNo init(const PeerId& peerId);
};

// Adds the first four bytes of SHA-256(message ‖ unixMs as 8 bytes big-endian)
// with 32-bit wrap-around; a sum of 0xFFFFFFFF becomes 0. `unixMs` is whole seconds times 1000.
void generateSeqNo(SeqNo& seqNo, ByteView message, int64_t unixMs);
// The same at the current wall-clock second.
void generateSeqNo(SeqNo& seqNo, ByteView message);
inline uint32_t getSeqNo(const SeqNo& seqNo) {
  return seqNo.value;
}

// Now as whole Unix seconds times 1000.
int64_t wholeSecondsMs();

}  // namespace ravo::mix

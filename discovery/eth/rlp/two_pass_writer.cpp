/*
 * Creates the buffer-filling second pass and releases its output only when buffer and list lengths
 * are both used up.
 */
#include "discovery/eth/rlp/two_pass_writer.h"

namespace ravo {

RlpTwoPassWriter initTwoPassWriter(RlpLengthTracker&& tracker) {
  return RlpTwoPassWriter(std::move(tracker));
}

Bytes RlpTwoPassWriter::finish() {
  RAVO_ASSERT(sink_.full() && allListsUsed(), "RLP second pass wrote less than the first measured");
  return sink_.take();
}

}  // namespace ravo

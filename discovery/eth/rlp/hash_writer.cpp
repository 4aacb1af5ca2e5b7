/*
 * Wraps a completed first pass in the hashing writer, and yields the digest only once every
 * measured list was started.
 */
#include "discovery/eth/rlp/hash_writer.h"

namespace ravo {

RlpHashWriter initHashWriter(RlpLengthTracker&& tracker) {
  return RlpHashWriter(std::move(tracker));
}

Hash32 RlpHashWriter::finish() {
  RAVO_ASSERT(allListsUsed(), "RLP second pass wrote less than the first measured");
  return sink_.finish();
}

}  // namespace ravo

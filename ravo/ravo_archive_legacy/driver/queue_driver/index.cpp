/*
 * Orders, converts and prints the keys of the in-memory queue; `cmp` is the order behind
 * `operator<`.
 */
#include "ravo/ravo_archive_legacy/driver/queue_driver/index.h"

#include <cstring>

namespace ravo::legacy_archive {

namespace {

// `memcmp` and `compare` may return a number of any size: sign(-7) is 0 - 1 = -1.
int sign(int v) {
  return (v > 0) - (v < 0);
}

}  // namespace

int cmp(const Index& a, const Index& b) {
  // Equality goes first: two keys with the same hash give 0 here even when their times differ.
  if (a == b) return 0;
  // With sender time 0 and receiver time 50, a key sorts as 50, after one sent at 40.
  node::Timestamp ta = a.senderTime != 0 ? a.senderTime : a.receiverTime;
  node::Timestamp tb = b.senderTime != 0 ? b.senderTime : b.receiverTime;
  if (ta != tb) return ta < tb ? -1 : 1;
  if (int d = std::memcmp(a.digest.data(), b.digest.data(), a.digest.size()); d != 0)
    return sign(d);
  return sign(a.pubsubTopic.compare(b.pubsubTopic));
}

Index toIndex(const ArchiveCursor& cursor) {
  return {cursor.pubsubTopic, cursor.senderTime, cursor.storeTime, cursor.digest, cursor.hash};
}

std::string toString(const Index& index) {
  return "(pubsubTopic: " + index.pubsubTopic + ", senderTime: " +
         std::to_string(index.senderTime) + ", receiverTime: " +
         std::to_string(index.receiverTime) +
         ", digest: 0x" + toHex(ByteView(index.digest.data(), index.digest.size())) +
         ", hash: " + to0xHex(index.hash) + ")";
}

}  // namespace ravo::legacy_archive

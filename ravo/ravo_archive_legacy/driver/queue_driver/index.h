// The legacy `Index`: the key of a message kept by the legacy in-memory queue
// driver. Its order: the sender time, or the receiver time for a message
// whose sender time is 0 (signed), then the digest bytes, then the pubsub
// topic bytes. Its equality is looser than that order: the same sender time,
// digest and topic, or the same hash, is the same message, whatever the
// receiver time, so a cursor finds its message by either.
//
// A plain value; usable from any thread.
#pragma once

#include <string>

#include "ravo/ravo_archive_legacy/common.h"

namespace ravo::legacy_archive {

struct Index {
  PubsubTopic pubsubTopic;
  node::Timestamp senderTime = 0;
  node::Timestamp receiverTime = 0;
  MessageDigest digest{};
  RavoMessageHash hash;

  friend bool operator==(const Index& a, const Index& b) {
    return (a.senderTime == b.senderTime && a.digest == b.digest &&
            a.pubsubTopic == b.pubsubTopic) ||
           a.hash == b.hash;
  }
};

// -1, 0 or 1: 0 for equal indexes, else the order above.
int cmp(const Index& a, const Index& b);
inline bool operator<(const Index& a, const Index& b) {
  return cmp(a, b) < 0;
}

// The cursor's position: its store time as the receiver time.
Index toIndex(const ArchiveCursor& cursor);

// "(pubsubTopic: ..., senderTime: 1, receiverTime: 2, digest: 0x..., hash: 0x...)".
std::string toString(const Index& index);

}  // namespace ravo::legacy_archive

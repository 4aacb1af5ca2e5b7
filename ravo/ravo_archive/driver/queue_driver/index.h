// `Index`: the key of a message kept by the in-memory queue driver. Its order
// is the archive's time order: by timestamp (signed), then by hash bytes
// (unsigned); the pubsub topic takes no part, so the same time and hash under
// two topics are one key. Its equality compares the hashes only: it finds a
// query's cursor, which carries no time.
//
// A plain value; usable from any thread.
#pragma once

#include <string>

#include "ravo/ravo_core/message/digest.h"

namespace ravo {

struct Index {
  node::Timestamp time = 0;
  RavoMessageHash hash;
  PubsubTopic pubsubTopic;

  // The set's order.
  friend bool operator<(const Index& a, const Index& b) {
    return a.time != b.time ? a.time < b.time : a.hash < b.hash;
  }
  friend bool operator==(const Index& a, const Index& b) { return a.hash == b.hash; }
};

// -1, 0 or 1 in the set's order.
int cmp(const Index& a, const Index& b);

// "(time: 1, hash: 0x01..., pubsubTopic: ...)": the log form.
std::string toString(const Index& index);

}  // namespace ravo

// `OncePerPeer`: the peers (or source addresses) a service has already logged a
// refusal for. A bound that refuses a flood must not write a line for every
// request it refuses, or the log becomes the flood's amplifier; the service
// logs the first refusal of each peer and counts every refusal in a metric.
// The last `remembered` peers are kept, least recently refused first to go: a
// peer forgotten is logged again when it comes back, and a flood from ever new
// peers costs a bounded table.
//
// Not thread-safe: it belongs to the loop of the service that holds it.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/lru.h"

namespace ravo {

class OncePerPeer {
 public:
  explicit OncePerPeer(size_t remembered = 1024) : seen_(remembered) {}

  // True for the first refusal of `peer` since it was last forgotten.
  bool first(const std::string& peer) {
    if (seen_.get(peer).isOk()) return false;
    seen_.put(peer, true);
    return true;
  }

 private:
  LruCache<std::string, bool> seen_;
};

}  // namespace ravo

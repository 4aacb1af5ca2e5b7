// `OncePerPeer`: the peers (or source addresses) a service has already logged a
// refusal for. A bound that refuses a flood must not write a line for every
// request it refuses, or the log becomes the flood's amplifier; the service
// logs the first refusal of each peer and counts every refusal in a metric.
// The last `remembered` peers are kept, least recently refused first to go: a
// peer forgotten is logged again when it comes back, and a flood from ever new
// peers costs a bounded table.
//
// `OncePerPeerInWindow` logs a peer again once a window has passed since its
// last logged refusal, so that a refusal that goes on stays visible at one
// line per window.
//
// Not thread-safe: it belongs to the loop of the service that holds it.
#pragma once

#include <chrono>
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

class OncePerPeerInWindow {
 public:
  using Clock = std::chrono::steady_clock;
  explicit OncePerPeerInWindow(Clock::duration window, size_t remembered = 1024)
      : window_(window), logged_(remembered) {}

  // True for the first refusal of `peer` in a window: since it was last
  // logged `window` or more ago, or forgotten.
  bool first(const std::string& peer, Clock::time_point now = Clock::now()) {
    if (auto last = logged_.get(peer); last.isOk() && now - last.get() < window_) return false;
    logged_.put(peer, now);
    return true;
  }

 private:
  Clock::duration window_;
  LruCache<std::string, Clock::time_point> logged_;
};

}  // namespace ravo

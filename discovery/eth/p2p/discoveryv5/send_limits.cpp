/*
 * Keeps a running count per destination and one for the total, and admits a batch only if both
 * stay within their bounds. `tryHold` adds a whole batch to both counts, while `release` takes off
 * a single datagram, so a batch of three needs three releases whose bytes add up to those held.
 */
#include "discovery/eth/p2p/discoveryv5/send_limits.h"

#include <algorithm>

#include "discovery/eth/p2p/discoveryv5/encoding.h"
#include "foundation/errors.h"

namespace ravo {

namespace {

// With these minimums an empty queue can take one datagram of the largest size, even for a
// configured bound of 0.
SendLimits::Bound atLeastOneDatagram(SendLimits::Bound b) {
  return {std::max<size_t>(b.datagrams, 1), std::max(b.bytes, maxPacketSize)};
}

bool fits(const SendLimits::Bound& held, const SendLimits::Bound& bound, size_t datagrams,
          size_t bytes) {
  // The bounds are inclusive: 3 held and 1 more fit a bound of 4.
  return held.datagrams + datagrams <= bound.datagrams && held.bytes + bytes <= bound.bytes;
}

}  // namespace

SendLimits::SendLimits(Bound total, Bound perAddress)
    : totalBound_(atLeastOneDatagram(total)), perAddressBound_(atLeastOneDatagram(perAddress)) {}

SendLimits::Outcome SendLimits::check(const std::string& destination, size_t datagrams,
                                      size_t bytes) const {
  auto it = held_.find(destination);
  const Bound share = it == held_.end() ? Bound{0, 0} : it->second;
  // Tested first, so a destination over its share gets ShareFull even when the total is full too.
  if (!fits(share, perAddressBound_, datagrams, bytes)) return Outcome::ShareFull;
  if (!fits(total_, totalBound_, datagrams, bytes)) return Outcome::QueueFull;
  return Outcome::Held;
}

SendLimits::Outcome SendLimits::tryHold(const std::string& destination, size_t datagrams,
                                        size_t bytes) {
  const Outcome outcome = check(destination, datagrams, bytes);
  if (outcome != Outcome::Held) return outcome;
  // Creates a zeroed entry for a new destination. This comes after the check, so a refused batch
  // leaves no entry behind.
  Bound& share = held_[destination];
  share.datagrams += datagrams;
  share.bytes += bytes;
  total_.datagrams += datagrams;
  total_.bytes += bytes;
  return outcome;
}

void SendLimits::release(const std::string& destination, size_t bytes) {
  auto it = held_.find(destination);
  RAVO_ASSERT(it != held_.end() && it->second.datagrams >= 1 && it->second.bytes >= bytes,
              "a datagram released was held for its destination");
  it->second.datagrams -= 1;
  it->second.bytes -= bytes;
  total_.datagrams -= 1;
  total_.bytes -= bytes;
  // Dropping empty entries keeps the map from growing with every destination ever answered.
  if (it->second.datagrams == 0) held_.erase(it);
}

size_t SendLimits::datagramsHeldBy(const std::string& destination) const {
  auto it = held_.find(destination);
  return it == held_.end() ? 0 : it->second.datagrams;
}

size_t SendLimits::bytesHeldBy(const std::string& destination) const {
  auto it = held_.find(destination);
  return it == held_.end() ? 0 : it->second.bytes;
}

}  // namespace ravo

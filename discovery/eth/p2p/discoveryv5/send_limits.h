// `SendLimits`: what the discovery protocol holds waiting to be sent, in
// datagrams and in bytes, in all and per destination address. The socket writes
// one datagram per turn of the loop, while one FINDNODE of 100 bytes is
// answered with up to six NODES datagrams of a kilobyte: a host that asks
// faster than the loop drains would grow the queue (each datagram a task and a
// copy of its bytes in the transport) without end, and every honest answer
// would wait behind all of it.
//
// A datagram is held from the moment it is queued until the socket has taken
// it (or failed it); the destination is keyed by `sourceOf`, so the answers to
// a request are charged to the address that asked. What does not fit the
// destination's share or the total is refused whole, and the protocol drops it
// unsent. An honest peer has a few answers in flight at once and never comes
// near its share; a flooding one holds at most its share, and the others'
// answers still find room.
//
// Belongs to the protocol object's event-loop thread; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace ravo {

// The defaults of the discovery configuration. One address's share holds the
// answers to some forty FINDNODE at once, a burst from several nodes behind
// one address; the total holds sixteen full shares, and drains in a few
// milliseconds.
inline constexpr size_t DefaultSendQueueDatagrams = 4096;
inline constexpr size_t DefaultSendQueueBytes = 4 << 20;
inline constexpr size_t DefaultSendDatagramsPerAddress = 256;
inline constexpr size_t DefaultSendBytesPerAddress = 256 << 10;

class SendLimits {
 public:
  struct Bound {
    size_t datagrams;
    size_t bytes;
  };
  enum class Outcome : uint8_t { Held, ShareFull, QueueFull };

  // Datagram bounds below 1 count as 1, byte bounds below 1280 (one datagram
  // of the largest size) as 1280.
  SendLimits(Bound total, Bound perAddress);

  // Whether `datagrams` more of `bytes` in all, for `destination`, fit its
  // share and the total; nothing is held.
  Outcome check(const std::string& destination, size_t datagrams, size_t bytes) const;
  // The same, and holds them when they fit.
  Outcome tryHold(const std::string& destination, size_t datagrams, size_t bytes);
  // One datagram of `bytes` held for `destination` has left the queue.
  void release(const std::string& destination, size_t bytes);

  size_t datagrams() const { return total_.datagrams; }
  size_t bytes() const { return total_.bytes; }
  size_t datagramsHeldBy(const std::string& destination) const;
  size_t bytesHeldBy(const std::string& destination) const;
  // The destinations holding something: at most the total's datagrams.
  size_t destinations() const { return held_.size(); }

 private:
  Bound totalBound_;
  Bound perAddressBound_;
  Bound total_{0, 0};
  std::unordered_map<std::string, Bound> held_;
};

}  // namespace ravo

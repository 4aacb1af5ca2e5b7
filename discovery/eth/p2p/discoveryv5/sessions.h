// The session cache of the discovery codec. A session is the pair of AES-128-GCM
// keys that a handshake derived for one remote node at one UDP endpoint, and the
// counter that keeps each outgoing nonce unique. The cache is bounded and drops
// its least recently used session when full: the next exchange with that node
// then starts a new handshake, so nothing a peer does can grow it.
//
// Keyed by node id and address, 50 bytes: the id big-endian, the IP's 4 or 16
// bytes (zero padded, the family left out), the port big-endian. Storing and
// loading refresh an entry's recency; `setEnr` does not. A capacity of 0 stores
// nothing.
//
// Belongs to the codec, on the node's event-loop thread. A `Session` handed out
// stays valid after it leaves the cache. Session keys have no text form, and a
// session wipes them when it goes.
//
// Completing a handshake costs a sender one signature with a key it made up,
// so one host could push every other peer's session out of the cache. One
// source address (`sourceOf`: an IPv4 address, an IPv6 /64) holds at most
// `perAddress` sessions: a new one past that replaces the address's own oldest
// stored (`onShareFull` hears of it), and only a full cache drops the least
// recently used of all.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "discovery/eth/p2p/discoveryv5/enr.h"
#include "discovery/eth/p2p/discoveryv5/node.h"
#include "foundation/lru.h"
#include "foundation/rc.h"
#include "libp2p/crypto/secp.h"

namespace ravo {

using AesKey = std::array<uint8_t, 16>;
using Nonce = std::array<uint8_t, 12>;
using SessionKey = std::array<uint8_t, 50>;

class Session : public RcObject {
 public:
  Session(const AesKey& readKey, const AesKey& writeKey) : readKey(readKey), writeKey(writeKey) {}
  ~Session() override;

  AesKey readKey;
  AesKey writeKey;
  // The next nonce counter; 0 for a new session.
  uint32_t counter = 0;
  // The node's record as last learnt on this session.
  std::optional<Record> enr;
};

// The counter big-endian, then 8 drawn bytes; the counter then moves on by one,
// modulo 2^32.
Nonce nextNonce(Session& session, const SkRngFill& rng);

struct SessionKeyHash {
  size_t operator()(const SessionKey& key) const noexcept;
};

// How many sessions one source address holds by default.
inline constexpr size_t DefaultSessionsPerAddress = 32;

class Sessions {
 public:
  // `perAddress` >= 1.
  explicit Sessions(size_t capacity, size_t perAddress = DefaultSessionsPerAddress);

  // Called with the source address whose oldest session a new one replaced.
  std::function<void(const std::string&)> onShareFull;

  static SessionKey makeKey(const NodeId& id, const Address& address);

  // Replaces what is stored under the key.
  void store(const NodeId& id, const Address& address, Rc<Session> session);
  // A new session with these keys, counter 0 and no record.
  void store(const NodeId& id, const Address& address, const AesKey& readKey,
             const AesKey& writeKey);
  Rc<Session> load(const NodeId& id, const Address& address);
  std::optional<AesKey> loadReadKey(const NodeId& id, const Address& address);
  void del(const NodeId& id, const Address& address);
  // Sets the record of a stored session without refreshing it; no session,
  // nothing stored.
  void setEnr(const NodeId& id, const Address& address, const Record& record);

  size_t len() const { return cache_.len(); }
  size_t capacity() const { return cache_.capacity(); }
  size_t perAddress() const { return perAddress_; }
  // The sessions held for `source`, a `sourceOf` text.
  size_t heldBy(const std::string& source) const;

 private:
  // Drops the bookkeeping of a session that left the cache.
  void forget(const SessionKey& key);

  LruCache<SessionKey, Rc<Session>, SessionKeyHash> cache_;
  size_t perAddress_;
  // The source address of each session held, and each address's sessions,
  // oldest stored first: the same sessions as `cache_`.
  std::unordered_map<SessionKey, std::string, SessionKeyHash> sources_;
  std::unordered_map<std::string, std::deque<SessionKey>> bySource_;
};

}  // namespace ravo

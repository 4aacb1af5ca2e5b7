// `FloodSub`: the router of "/floodsub/1.0.0". A message that arrives on a topic
// the node handles is checked (its id, whether it was seen, its signature and
// sequence number), validated once, delivered to the local handlers of its topic
// and forwarded to every peer that announced the topic, except the peer it came
// from and its author. Duplicates are recognised by a seen cache of salted ids:
// the salt is a secret of the router, so a peer cannot aim collisions at it.
// A message counts as seen from its first check on, also when it is dropped
// later, and before the handler first suspends, so a copy arriving on another
// stream meanwhile is dropped.
//
// The gossip router derives from it and takes the seen cache with its salting,
// the set-up of `initPubSub` and `unsubscribePeer`.
//
// Belongs to the node's event loop, as its base does.
#pragma once

#include <string_view>

#include "libp2p/crypto/sha256.h"
#include "libp2p/protocols/pubsub/peertable.h"
#include "libp2p/protocols/pubsub/pubsub.h"
#include "libp2p/protocols/pubsub/subscription_ledger.h"
#include "libp2p/protocols/pubsub/timedcache.h"

namespace ravo {

inline constexpr std::string_view FloodSubCodec = "/floodsub/1.0.0";
inline constexpr Duration FloodSubSeenTTL = minutes(2);

// The seen cache's ids, of either router, each about `SeenEntryBytes` (key,
// two times, two pairs of links, its source's share, the table's node and
// bucket): 64 MiB in all. Two of our nodes relay about 90,000 messages of
// 1 KiB a second between them (gossipsub_bench), so at that rate an id is
// remembered for 5.8 s, beyond the three heartbeats within which copies still
// come by gossip and the six the message cache answers for; the gossip router
// alone relays 220,000 a second, for which it still keeps 2.4 s, more than the
// mesh needs to echo a message back. Networks of RLN-limited publishers send
// orders of magnitude less. Beyond it the ids that expire first go first.
inline constexpr int64_t SeenCacheEntries = int64_t{1} << 19;
inline constexpr int64_t SeenEntryBytes = 128;
// The ids one source address delivered first may take an eighth of the cache,
// so that four addresses, one host, hold at most half; past it, the address's
// own earliest id goes. 65,536 ids are 546 messages a second for the two
// minutes of `FloodSubSeenTTL`, more than any one peer of an RLN-limited
// network relays first; a lone peer that delivers the benchmark's 90,000 a
// second has its ids remembered for 0.7 s.
inline constexpr int64_t SeenCacheEntriesPerAddress = SeenCacheEntries / 8;

class FloodSub : public PubSub {
 public:
  // For each topic, the peers that announced it; a topic goes with its last
  // peer, as its name was theirs.
  PeerTable floodsub;
  TimedCache<SaltedId> seen{FloodSubSeenTTL};
  // Has absorbed the 32 salt bytes and nothing else; copied, never finished.
  Sha256 seenSalt;
  // What the peers' subscriptions hold of `floodsub`, and of the gossip
  // router's `gossipsub` table: each is recorded within its share.
  SubscriptionLedger subscriptionLedger;

  // The codec and the stream handler.
  void init() override;
  void initPubSub() override;

  SaltedId salt(const MessageId& msgId) const;
  // True when the id was already seen. A new id is charged to `source`, the
  // address of the peer that delivered it (none for the node's own).
  bool addSeen(const SaltedId& id, const std::string* source = nullptr);
  bool hasSeen(const SaltedId& id) const { return seen.contains(id); }
  // The zero moment for an id never seen.
  Moment firstSeen(const SaltedId& id) const { return seen.addedAt(id); }

  void unsubscribePeer(const PeerId& peerId) override;
  void handleSubscribe(const Rc<PubSubPeer>& peer, const std::string& topic, bool subscribe);
  Future<void> rpcHandler(Rc<PubSubPeer> peer, Bytes data) override;
  Future<int64_t, CancelOnly> publish(std::string topic, Bytes data,
                                      std::optional<PublishParams> params = {}) override;
  bool holdsPeer(const PubSubPeer& peer) const override;

 protected:
  friend class PubSub;
  FloodSub();
  void logBroadcast(size_t peers, const RPCMsg& msg) const override;

 private:
  Future<void> handleStream(Rc<Connection> conn, std::string proto);

  // Reused by `salt`: copying into an existing state, and leaving it spent,
  // cost less than a new state that starts afresh.
  mutable Sha256 saltScratch_;
};

}  // namespace ravo

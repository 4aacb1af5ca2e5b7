// The mesh side of the gossip router: GRAFT and PRUNE with the backoff table
// and peer exchange; IHAVE, IWANT and IDONTWANT; mesh rebalancing; fanout
// upkeep and the choice of gossip; and the heartbeat that runs them once per
// `heartbeatInterval`.
//
// Every mesh join goes through `grafted` and every leave through `pruned`, so
// the score statistics and the backoff table stay in step with the meshes. The
// handlers return what the inbound RPC handling sends back; the heartbeat and
// rebalancing send their own GRAFT, PRUNE and IHAVE records.
//
// Everything here runs on the router's loop without suspending except the
// heartbeat's sleep; candidate lists are shuffled with the router's generator
// before they are sorted or cut, so peers of equal score are taken in random
// order. The router must outlive the calls.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libp2p/protocols/pubsub/gossipsub.h"

namespace ravo {

// The slack added to every backoff a peer announces, and twice of which is
// granted to a peer that grafts shortly before its backoff ends.
inline constexpr Duration BackoffSlack = seconds(2);
// The longest backoff a peer's PRUNE can impose.
inline constexpr uint64_t MaxPruneBackoffSeconds = 86'400;
// The most ids of one IHAVE record we send.
inline constexpr size_t MaxIHaveLength = 5000;
// The IDONTWANT ids recorded per peer and heartbeat.
inline constexpr size_t IDontWantMaxCount = 1000;
// The ids requested from one peer per heartbeat, and its pongs.
inline constexpr int IHaveBudget = 10;
inline constexpr int PingBudget = 100;
// The unoffered ids of one IWANT after which its answer ends.
inline constexpr int MaxInvalidIWants = 20;
// The bytes of cached messages (`byteSize`) one IWANT answer copies. A frame
// of ids asks for thousands of messages, as many as the message cache holds,
// while the peer's send queue takes `MaxQueuedBytes` of them before the peer
// is cut off; half of that, so that an answer alone never fills the queue.
// The answer ends with the message that reaches it, and the ids after it are
// left unanswered and may be asked for again (counted in
// "libp2p_gossipsub_iwant_unanswered", logged once per source address). Our
// own router asks for `IHaveBudget` ids a heartbeat, far below it.
inline constexpr int64_t MaxIWantAnswerBytes = MaxQueuedBytes / 2;
// The peer-exchange records taken from one PRUNE: our own offer at most
// 2 x `dHigh` (16 for the relay). The rest are not decoded.
inline constexpr size_t MaxPeerExchangePerPrune = 32;
// The records taken from the PRUNEs of one source address, and of all peers,
// per heartbeat: each costs a signature check and reaches the handlers, and
// peer ids cost nothing. Those past them are dropped undecoded (counted in
// "libp2p_gossipsub_peer_exchange_dropped", logged once per address).
inline constexpr int64_t PeerExchangePerAddress = 64;
inline constexpr int64_t PeerExchangePerHeartbeat = 256;

// ---- GRAFT, PRUNE, backoff, peer exchange ----

// The peer joined our mesh of the topic.
void grafted(GossipSub& g, const Rc<PubSubPeer>& peer, const std::string& topic);
// The peer leaves (or left) our mesh of the topic: its statistics, and with
// `setBackoff` a backoff of `backoff` (else `pruneBackoff`) from now.
void pruned(GossipSub& g, const Rc<PubSubPeer>& peer, const std::string& topic,
            bool setBackoff = true, std::optional<Duration> backoff = std::nullopt);
// Drops the topic's expired backoffs, and its table once empty.
void handleBackingOff(GossipSub& g, const std::string& topic);
// The peers offered in a PRUNE we send for the topic (none without `enablePX`).
std::vector<PeerInfoMsg> peerExchangeList(GossipSub& g, const std::string& topic);
// The PRUNE answers to a peer's GRAFTs, in the order of the GRAFTs.
std::vector<ControlPrune> handleGraft(GossipSub& g, const Rc<PubSubPeer>& peer,
                                      const std::vector<ControlGraft>& grafts);
// The first `most` peers a PRUNE offers, with the records that are signed by
// them.
std::vector<RoutingRecord> getPeers(const ControlPrune& prune, const PubSubPeer& from,
                                    size_t most = MaxPeerExchangePerPrune);
// How many of `offered` peer-exchange records of the peer's PRUNE may be
// taken now, taken from its address's budget and the router's.
size_t takePeerExchange(GossipSub& g, const PubSubPeer& peer, size_t offered);
// "libp2p_gossipsub_peer_exchange_dropped"
Counter& peerExchangeDropped();
void handlePrune(GossipSub& g, const Rc<PubSubPeer>& peer, const std::vector<ControlPrune>& prunes);

// ---- IHAVE, IWANT, IDONTWANT ----

// The unseen ids of a peer's IHAVE to ask for, within its budget, shuffled.
ControlIWant handleIHave(GossipSub& g, const Rc<PubSubPeer>& peer,
                         const std::vector<ControlIHave>& ihaves);
// The cached messages a peer asked for and was offered, up to
// `MaxIWantAnswerBytes`.
std::vector<Message> handleIWant(GossipSub& g, const Rc<PubSubPeer>& peer,
                                 const std::vector<ControlIWant>& iwants);
// "libp2p_gossipsub_iwant_unanswered"
Counter& iwantUnanswered();
bool isLargeMessage(const Message& msg, const MessageId& msgId);
// Tells the peers that speak "/meshsub/1.2.0" (or later) that we have the
// message.
void sendIDontWant(GossipSub& g, const MessageId& msgId, const std::vector<Rc<PubSubPeer>>& peers);
void handleIDontWant(GossipSub& g, const Rc<PubSubPeer>& peer,
                     const std::vector<ControlIWant>& idontwants);
// Whether the peer said it does not want the message (counted as saved).
bool isMsgInIdontWant(const PubSubPeer& peer, const SaltedId& saltedId, const Message& msg);

// ---- mesh, fanout, gossip, heartbeat ----

// Keeps the topic's mesh between `dLow` and `dHigh`; with a tally, also counts
// the topic's health and sets its gauges.
void rebalanceMesh(GossipSub& g, const std::string& topic, MeshHealthCounts* metrics = nullptr);
void dropFanoutPeers(GossipSub& g);
void replenishFanout(GossipSub& g, const std::string& topic);
// This tick's IHAVE records, per peer, in the order the peers were chosen.
std::vector<std::pair<Rc<PubSubPeer>, ControlMessage>> getGossipPeers(GossipSub& g);
void commitMetrics(const MeshHealthCounts& metrics);
// One tick: histories and budgets, backoffs, negative scores, meshes, fanout,
// gossip, the message cache.
void onHeartbeat(GossipSub& g);
Future<void, Raises<>> heartbeat(Rc<GossipSub> g);

}  // namespace ravo

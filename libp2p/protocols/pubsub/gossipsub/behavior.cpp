/*
 * Decides who is in each topic's mesh and what the control messages say about it, as free
 * functions over one shared GossipSub state. Incoming GRAFT, PRUNE, IHAVE, IWANT and IDONTWANT
 * records go to the handle functions, which update the mesh, backoffs and peer budgets and return
 * the reply where there is one. The heartbeat loop does the regular upkeep: it refills budgets,
 * expires backoffs, rebalances the followed topics, tends the fanout and sends gossip. Each mesh
 * change here pairs addPeer with grafted or removePeer with pruned, so that the peer's score
 * statistics follow the mesh; keep those pairs together.
 */
#include "libp2p/protocols/pubsub/gossipsub/behavior.h"

#include <algorithm>
#include <limits>

#include "dravent/heartbeat.h"
#include "foundation/quillspire/log.h"
#include "libp2p/crypto/shuffle.h"
#include "libp2p/peerstore.h"
#include "libp2p/protocols/pubsub/gossipsub/scoring.h"
#include "libp2p/protocols/pubsub/rpc/protobuf.h"
#include "libp2p/utility.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p gossipsub");

namespace {

// Backoffs travel as an unsigned number of seconds, so a negative duration becomes 0 instead of
// wrapping to a huge one.
uint64_t wholeSeconds(Duration d) {
  return d.nanos() < 0 ? 0 : static_cast<uint64_t>(seconds(d));
}

std::string idText(const MessageId& id) {
  return shortLog(ByteView(id));
}

RPCMsg controlOnly(ControlMessage control) {
  RPCMsg rpc;
  rpc.control = std::move(control);
  return rpc;
}

// Announces the default pruneBackoff, the same length that pruned records when it is given no
// other, so the two should be used together.
RPCMsg pruneRpc(GossipSub& g, const std::string& topic) {
  ControlMessage c;
  c.prune = {
      ControlPrune{topic, peerExchangeList(g, topic), wholeSeconds(g.parameters.pruneBackoff)}};
  return controlOnly(std::move(c));
}

PeerSet toSet(const std::vector<Rc<PubSubPeer>>& peers) {
  PeerSet out;
  for (const auto& p : peers) out.add(p);
  return out;
}

}  // namespace

// ---- GRAFT, PRUNE, backoff, peer exchange ----

void grafted(GossipSub& g, const Rc<PubSubPeer>& peer, const std::string& topic) {
  const Moment now = g.clock();
  withPeerStats(g, peer->peerId, [&](PeerStats& stats) {
    // Starts the peer's mesh statistics for the topic afresh, making the entry if there is none.
    // Delivery accounting begins inactive, so a peer pruned before it is activated gets no deficit
    // penalty in pruned.
    TopicInfo& info = stats.topicInfos.getOrPut(topic);
    info.graftTime = now;
    info.meshTime = ZeroDuration;
    info.inMesh = true;
    info.meshMessageDeliveriesActive = false;
  });
  RAVO_TRACE("grafted", (peer, shortLog(peer)), (topic, topic));
}

// Closes the peer's mesh statistics for the topic and, if asked, starts its backoff; taking it out
// of the mesh is left to the caller. The backoff is set before the statistics are looked up, so a
// peer without statistics still gets one.
void pruned(GossipSub& g, const Rc<PubSubPeer>& peer, const std::string& topic, bool setBackoff,
            std::optional<Duration> backoff) {
  if (setBackoff)
    g.backingOff.set(topic, peer->peerId, g.clock() + backoff.value_or(g.parameters.pruneBackoff));
  PeerStats* stats = g.peerStats.find(peer->peerId);
  if (stats == nullptr) return;
  TopicInfo* info = stats->topicInfos.find(topic);
  if (info == nullptr) return;
  // Missing deliveries are squared into a penalty that stays in the statistics after the peer has
  // left: a threshold of 10 with 7 deliveries is a deficit of 3 and adds 9. The test needs inMesh
  // still set, so pruning a peer a second time adds nothing.
  if (const TopicParams* tp = g.topicParams.find(topic);
      tp != nullptr && info->inMesh && info->meshMessageDeliveriesActive &&
      tp->meshMessageDeliveriesThreshold > info->meshMessageDeliveries) {
    double deficit = tp->meshMessageDeliveriesThreshold - info->meshMessageDeliveries;
    info->meshFailurePenalty += deficit * deficit;
  }
  info->inMesh = false;
  RAVO_TRACE("pruned", (peer, shortLog(peer)), (topic, topic));
}

void handleBackingOff(GossipSub& g, const std::string& topic) {
  g.backingOff.expire(topic, g.clock());
}

// Lists up to twice dHigh subscribers of the topic to offer a pruned peer, so 24 with a dHigh of
// 12. A peer whose signed record is not in the book, or does not encode, is still listed by its id
// with an empty record.
std::vector<PeerInfoMsg> peerExchangeList(GossipSub& g, const std::string& topic) {
  std::vector<PeerInfoMsg> out;
  if (!g.parameters.enablePX) return out;
  const PeerSet* subscribers = g.gossipsub.find(topic);
  if (subscribers == nullptr) return out;
  const size_t most = static_cast<size_t>(std::max<int64_t>(0, 2 * g.parameters.dHigh));
  auto& book = g.sw->peerStore->book<SPRBook>();
  for (const auto& [id, peer] : *subscribers) {
    if (out.size() >= most) break;
    // The negated form also skips a NaN score, which a plain test for below 0 would let through.
    if (!(peer->score >= 0.0)) continue;
    Bytes record;
    if (book.contains(id))
      if (auto encoded = encode(book[id]); encoded.isOk()) record = std::move(encoded.value());
    out.push_back(PeerInfoMsg{id, std::move(record)});
  }
  return out;
}

// Settles each GRAFT on its own: the peer joins the mesh, gets a PRUNE in the returned list for
// the caller to send, or is passed over in silence. The order of the checks matters. A repeated
// GRAFT from a mesh peer is ignored before its backoff is looked at, and the backoff is judged
// before score and topic, so grafting too early is penalised whatever the score.
std::vector<ControlPrune> handleGraft(GossipSub& g, const Rc<PubSubPeer>& peer,
                                      const std::vector<ControlGraft>& grafts) {
  const GossipSubParams& p = g.parameters;
  std::vector<ControlPrune> prunes;
  for (const auto& graft : grafts) {
    const std::string& topic = graft.topicID;
    RAVO_TRACE("peer grafted topicID", (peer, shortLog(peer)), (topic, topic));
    const Moment now = g.clock();
    if (p.directPeers.contains(peer->peerId)) {
      RAVO_WARN("a direct peer attempted to graft us, peering agreements should be reciprocal",
                (peer, shortLog(peer)), (topic, topic));
      // This PRUNE and the one for a running backoff offer no other peers; the one for a full mesh
      // does.
      prunes.push_back(ControlPrune{topic, {}, wholeSeconds(p.pruneBackoff)});
      // A direct peer is never grafted by us, so its backoff matters only
      // where we follow the topic; elsewhere it would only let the peer fill
      // the table.
      if (g.topics.contains(topic)) g.backingOff.set(topic, peer->peerId, now + p.pruneBackoff);
      peer->behaviourPenalty += 0.1;
      continue;
    }
    if (g.mesh.hasPeer(topic, *peer)) {
      RAVO_TRACE("peer already in mesh", (peer, shortLog(peer)), (topic, topic));
      continue;
    }
    const Moment backoffEnd = g.backingOff.until(topic, peer->peerId).value_or(Moment{});
    // Twice the slack is forgiven: the peer's clock and ours need not agree.
    if (backoffEnd > now + BackoffSlack + BackoffSlack) {
      RAVO_DEBUG("a backingOff peer attempted to graft us", (peer, shortLog(peer)), (topic, topic));
      prunes.push_back(ControlPrune{topic, {}, wholeSeconds(p.pruneBackoff)});
      // The backoff starts over: a peer refused with 40 seconds left and a pruneBackoff of 60 now
      // waits 60 seconds from this moment.
      g.backingOff.set(topic, peer->peerId, now + p.pruneBackoff);
      peer->behaviourPenalty += 0.1;
      continue;
    }
    // Peers of low score and GRAFTs for topics we do not follow get no PRUNE in reply, and no
    // backoff is stored for them.
    if (peer->score < p.publishThreshold) continue;
    if (!g.topics.contains(topic)) {
      RAVO_TRACE("peer grafting topic we're not interested in", (peer, shortLog(peer)),
                 (topic, topic));
      continue;
    }
    // A full mesh still takes an outbound peer while it holds fewer than dOut of them, so inbound
    // peers that fill it do not shut outbound ones out. With dHigh 12 and dOut 2, a mesh of 12
    // with one outbound peer takes a second and grows to 13; rebalanceMesh deals with the excess.
    if (g.mesh.peers(topic) >= p.dHigh &&
        !(peer->outbound() && g.mesh.outboundPeers(topic) < p.dOut)) {
      RAVO_TRACE("pruning grafting peer, mesh full", (peer, shortLog(peer)), (topic, topic),
                 (score, peer->score), (mesh, g.mesh.peers(topic)));
      prunes.push_back(
          ControlPrune{topic, peerExchangeList(g, topic), wholeSeconds(p.pruneBackoff)});
      g.backingOff.set(topic, peer->peerId, now + p.pruneBackoff);
      continue;
    }
    g.mesh.addPeer(topic, peer);
    grafted(g, peer, topic);
    // The mesh now serves this peer, so it must not stay listed as a fanout peer of the same
    // topic.
    g.fanout.removePeer(topic, *peer);
  }
  return prunes;
}

// The static pointer keeps the counter alive between calls, so the returned reference can be used
// after the call.
Counter& peerExchangeDropped() {
  static std::shared_ptr<Counter> c =
      newCounter("libp2p_gossipsub_peer_exchange_dropped",
                 "peer exchange records of PRUNEs dropped undecoded, past their bounds");
  return *c;
}

// Grants how many of the offered records may be decoded, under three bounds: per PRUNE, per source
// address and per heartbeat over all peers. The grant is charged here, before any decoding, so
// records that turn out invalid use it up as well. onHeartbeat clears both tallies.
size_t takePeerExchange(GossipSub& g, const PubSubPeer& peer, size_t offered) {
  // Without a connection manager all peers share one source, and with it one allowance.
  const std::string source =
      g.sw && g.sw->connManager ? g.sw->connManager->sourceOf(peer.peerId) : std::string();
  // A reference into the table, so the addition further down is stored there directly.
  int64_t& fromAddress = g.peerExchangeTaken[source];
  // If the three bounds leave 16, 10 and 4, room is 4: of 7 records offered, 4 are taken and 3
  // counted as dropped. A spent bound gives 0 or less, which is clamped before the cast to size_t,
  // where a negative number would become a huge one.
  const int64_t room =
      std::min({static_cast<int64_t>(MaxPeerExchangePerPrune), PeerExchangePerAddress - fromAddress,
                PeerExchangePerHeartbeat - g.peerExchangeTakenTotal});
  const size_t taken = std::min(offered, static_cast<size_t>(std::max<int64_t>(0, room)));
  fromAddress += static_cast<int64_t>(taken);
  g.peerExchangeTakenTotal += static_cast<int64_t>(taken);
  if (taken < offered) {
    incCounter(peerExchangeDropped(), {}, static_cast<double>(offered - taken));
    if (g.peerExchangeLogged.first(source))
      RAVO_DEBUG("dropping peer exchange records past their bounds", (peer, shortLog(&peer)),
                 (address, source), (offered, offered), (taken, taken));
  }
  return taken;
}

std::vector<RoutingRecord> getPeers(const ControlPrune& prune, const PubSubPeer& from,
                                    size_t most) {
  std::vector<RoutingRecord> out;
  // Reserves by what is really there, so a large bound with a short list costs no memory.
  out.reserve(std::min(most, prune.peers.size()));
  for (const auto& info : prune.peers) {
    if (out.size() >= most) break;
    RoutingRecord r{info.peerId, std::nullopt};
    if (!info.signedPeerRecord.empty()) {
      // A record that does not decode, or that names another peer than its entry, is left out
      // while the entry's id is kept. One bad record thus costs neither its own entry nor the
      // others.
      auto spr = SignedPeerRecord::decode(info.signedPeerRecord);
      if (spr.isErr())
        RAVO_TRACE("peer sent invalid SPR", (peer, shortLog(&from)));
      else if (spr.value().data.peerId != info.peerId)
        RAVO_TRACE("peer sent envelope with wrong public key", (peer, shortLog(&from)));
      else
        r.record = std::move(spr.value().data);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Takes the peer out of the mesh for each topic named, whatever its score and whether or not we
// follow the topic. Score, handlers and allowance only decide whether the peers it offers are
// passed on.
void handlePrune(GossipSub& g, const Rc<PubSubPeer>& peer,
                 const std::vector<ControlPrune>& prunes) {
  for (const auto& prune : prunes) {
    const std::string& topic = prune.topicID;
    RAVO_TRACE("peer pruned topicID", (peer, shortLog(peer)), (topic, topic));
    // A backoff where we do not follow the topic would hold nothing back, and
    // a peer could fill the table with topics.
    if (prune.backoff > 0 && g.topics.contains(topic)) {
      const uint64_t slack = static_cast<uint64_t>(seconds(BackoffSlack));
      // The addition must not wrap: a backoff within the slack of the 64-bit maximum is held at
      // the maximum. With a slack of 2, an ordinary backoff of 60 becomes 62.
      uint64_t secs = prune.backoff > std::numeric_limits<uint64_t>::max() - slack
                          ? std::numeric_limits<uint64_t>::max()
                          : prune.backoff + slack;
      // Capped before the signed cast below, which could turn a larger value negative.
      secs = std::min(secs, MaxPruneBackoffSeconds);
      const Moment end = g.clock() + seconds(static_cast<int64_t>(secs));
      // Uses extend and not set, so a PRUNE naming a short backoff can't cut short a longer one
      // already running.
      g.backingOff.extend(topic, peer->peerId, end);
    }
    RAVO_TRACE("pruning rpc received peer", (peer, shortLog(peer)), (score, peer->score));
    // The backoff was stored above from the PRUNE's own value, hence false here; true would
    // replace it with our default.
    pruned(g, peer, topic, false);
    g.mesh.removePeer(topic, *peer);
    if (peer->score > g.parameters.gossipThreshold && !prune.peers.empty() &&
        !g.routingRecordsHandler.empty()) {
      const size_t most = takePeerExchange(g, *peer, prune.peers.size());
      // Goes on to the next PRUNE instead of returning, since that one still has a mesh entry to
      // remove and a backoff to store.
      if (most == 0) continue;
      auto records = getPeers(prune, *peer, most);
      // A handler may register another: call the list as it is now.
      auto handlers = g.routingRecordsHandler;
      for (const auto& h : handlers) h(peer->peerId, topic, records);
    }
  }
}

// ---- IHAVE, IWANT, IDONTWANT ----

ControlIWant handleIHave(GossipSub& g, const Rc<PubSubPeer>& peer,
                         const std::vector<ControlIHave>& ihaves) {
  // Stays empty for a peer of low score or without budget, so the caller then has no ids to ask
  // for.
  ControlIWant out;
  if (peer->score < g.parameters.gossipThreshold) {
    RAVO_TRACE("ihave: ignoring low score peer", (peer, shortLog(peer)), (score, peer->score));
    return out;
  }
  if (peer->iHaveBudget <= 0) {
    RAVO_TRACE("ihave: ignoring out of budget peer", (peer, shortLog(peer)), (score, peer->score));
    return out;
  }
  // Catches ids named more than once in this call. hasSeen can't, as the message has not arrived
  // yet, and each repeat would be requested again and cost budget again.
  std::unordered_set<MessageId, MessageIdHash> requested;
  for (const auto& ihave : ihaves) {
    RAVO_TRACE("peer sent ihave", (peer, shortLog(peer)), (topicID, ihave.topicID),
               (msgs, ihave.messageIDs.size()));
    if (!g.topics.contains(ihave.topicID)) continue;
    for (const auto& id : ihave.messageIDs) {
      // Tested before the budget, so offering ids we already have costs the peer nothing.
      if (g.hasSeen(g.salt(id))) continue;
      // Leaves this record only; later records stop the same way at their first unseen id. The
      // budget is refilled by onHeartbeat.
      if (peer->iHaveBudget <= 0) break;
      if (!requested.insert(id).second) continue;
      out.messageIDs.push_back(id);
      --peer->iHaveBudget;
      RAVO_TRACE("requested message via ihave", (messageID, idText(id)));
    }
  }
  // The request does not reveal or follow the order in which the peer offered the ids.
  shuffle(*g.rng, out.messageIDs);
  return out;
}

// Returns the cached messages for the ids asked for, leaving the sending to the caller. Every id
// ends up as one of four things: over the size bound, never offered to this peer, no longer
// cached, or answered.
std::vector<Message> handleIWant(GossipSub& g, const Rc<PubSubPeer>& peer,
                                 const std::vector<ControlIWant>& iwants) {
  std::vector<Message> out;
  if (peer->score < g.parameters.gossipThreshold) {
    RAVO_TRACE("iwant: ignoring low score peer", (peer, shortLog(peer)), (score, peer->score));
    return out;
  }
  auto& iwantsGauge = gossipSubMetrics().receivedIWants;
  int invalid = 0;
  int64_t answered = 0;
  size_t unanswered = 0;
  for (const auto& iwant : iwants) {
    for (const auto& id : iwant.messageIDs) {
      // Not taken from the offers: the peer may ask for it again.
      if (answered >= MaxIWantAnswerBytes) {
        ++unanswered;
        continue;
      }
      RAVO_TRACE("peer sent iwant", (peer, shortLog(peer)), (messageID, idText(id)));
      if (!peer->canAskIWant(id)) {
        incGauge(iwantsGauge, {"notsent"});
        // The first MaxInvalidIWants bad ids are skipped and the next one ends the call. Messages
        // found before it are still returned.
        if (++invalid > MaxInvalidIWants) {
          incGauge(iwantsGauge, {"skipped"});
          return out;
        }
        continue;
      }
      // An id we did offer may have left the cache since, so a miss here does not count towards
      // the invalid ones.
      auto msg = g.mcache.get(id);
      if (!msg) {
        incGauge(iwantsGauge, {"unknown"});
        continue;
      }
      incGauge(iwantsGauge, {"correct"});
      // The bound is tested before a message is added, so the last one may pass it: with a bound
      // of 100 and 90 answered, a message of 50 still goes out and makes 140.
      answered += byteSize(*msg);
      out.push_back(std::move(*msg));
    }
  }
  if (unanswered > 0) {
    incCounter(iwantUnanswered(), {}, static_cast<double>(unanswered));
    // Keyed by source and not by peer id, so many ids behind one address do not each get a line.
    if (g.iwantUnansweredLogged.first(peer->source))
      RAVO_DEBUG("leaving IWANT ids unanswered past the answer's bound", (peer, shortLog(peer)),
                 (address, peer->source), (answered, answered), (unanswered, unanswered));
  }
  return out;
}

Counter& iwantUnanswered() {
  static std::shared_ptr<Counter> c =
      newCounter("libp2p_gossipsub_iwant_unanswered",
                 "ids of IWANTs left unanswered once the answer reached its bound in bytes");
  return *c;
}

// The limit is ten times the id's length but at least 512 bytes. With ids of 20 bytes a message of
// 513 is large and one of 512 is not; ids of 64 bytes raise the limit to 640.
bool isLargeMessage(const Message& msg, const MessageId& msgId) {
  return msg.data.size() > std::max<size_t>(512, 10 * msgId.size());
}

void sendIDontWant(GossipSub& g, const MessageId& msgId, const std::vector<Rc<PubSubPeer>>& peers) {
  // IDONTWANT is not part of gossipsub 1.0 and 1.1, so peers speaking those are left out.
  auto understands = [](const Rc<PubSubPeer>& peer) {
    return peer->codec != GossipSubCodec_10 && peer->codec != GossipSubCodec_11;
  };
  // The last record with the id overwritten: it goes out with every large
  // message. Taken out of the router while it is sent, should an observer
  // send another.
  auto send = [&](const std::vector<Rc<PubSubPeer>>& to) {
    RPCMsg rpc = std::move(g.iDontWantRecord);
    // The record is used again only if it has exactly one IDONTWANT with one id. The first call
    // fails this test, as does a nested call made while the record is out, and both build a new
    // one.
    if (!rpc.control || rpc.control->idontwant.size() != 1 ||
        rpc.control->idontwant.front().messageIDs.size() != 1) {
      rpc = RPCMsg{};
      rpc.control.emplace().idontwant.emplace_back().messageIDs.emplace_back();
    }
    // Overwrites the id in place, using its storage again when that is large enough.
    rpc.control->idontwant.front().messageIDs.front().assign(msgId.begin(), msgId.end());
    g.broadcast(to, rpc, true);
    g.iDontWantRecord = std::move(rpc);
  };
  // Mostly every peer does: no list of its own then.
  if (std::all_of(peers.begin(), peers.end(), understands)) {
    if (!peers.empty()) send(peers);
    return;
  }
  std::vector<Rc<PubSubPeer>> kept;
  kept.reserve(peers.size());
  for (const auto& peer : peers)
    if (understands(peer)) kept.push_back(peer);
  if (!kept.empty()) send(kept);
}

void handleIDontWant(GossipSub& g, const Rc<PubSubPeer>& peer,
                     const std::vector<ControlIWant>& idontwants) {
  // The peer may send an IDONTWANT before a heartbeat has made its first set, and front needs one
  // to exist.
  if (peer->iDontWants.empty()) peer->iDontWants.emplace_front();
  auto& current = peer->iDontWants.front();
  for (const auto& record : idontwants)
    for (const auto& id : record.messageIDs) {
      // Bounds the newest set, which all records since the last heartbeat share. The break ends
      // one record, and the later ones meet the same test at once.
      if (current.size() >= IDontWantMaxCount) break;
      // Stored in salted form, because isMsgInIdontWant looks ids up by their salted form.
      current.insert(g.salt(id));
    }
}

// Looks through all sets still kept, so an IDONTWANT holds until its set ages out in onHeartbeat.
// A hit is counted as a saved message at once, so call this once per message and peer, where a
// true result means it is not sent.
bool isMsgInIdontWant(const PubSubPeer& peer, const SaltedId& saltedId, const Message& msg) {
  for (const auto& set : peer.iDontWants)
    if (set.count(saltedId) > 0) {
      auto& m = gossipSubMetrics();
      incCounter(m.idontwantSavedMessages);
      incCounter(m.savedBytes, {"idontwant"}, static_cast<double>(msg.data.size()));
      return true;
    }
  return false;
}

// ---- mesh ----

void rebalanceMesh(GossipSub& g, const std::string& topic, MeshHealthCounts* metrics) {
  // Works on the live mesh in stages: graft if peers or outbound peers are too few, prune above
  // dHigh, then graft a little more if the median score is poor. The chosen peers are gathered in
  // grafts and prunes and told at the end, once the mesh and statistics are settled.
  const GossipSubParams& p = g.parameters;
  RAVO_TRACE("rebalancing mesh", (topic, topic), (mesh, g.mesh.peers(topic)),
             (gossipsub, g.gossipsub.peers(topic)));
  // Both counts are from before any change and serve to choose between the two ways of
  // replenishing. Later stages ask the mesh again.
  const int64_t npeers = g.mesh.peers(topic);
  const int64_t nOutPeers = g.mesh.outboundPeers(topic);
  std::vector<Rc<PubSubPeer>> grafts, prunes;
  // The backoff test asks for an entry, not for its time: one that has ended still bars the peer
  // until expire removes it. This is why onHeartbeat expires backoffs before it calls here.
  auto eligible = [&](const Rc<PubSubPeer>& peer) {
    return !g.mesh.hasPeer(topic, *peer) && !p.directPeers.contains(peer->peerId) &&
           !g.backingOff.contains(topic, peer->peerId);
  };
  auto graftAll = [&](std::vector<Rc<PubSubPeer>>& chosen) {
    for (const auto& peer : chosen) {
      // A peer that was not added must be skipped, or grafted would reset its statistics and it
      // would be sent a GRAFT.
      if (!g.mesh.addPeer(topic, peer)) continue;
      grafted(g, peer, topic);
      g.fanout.removePeer(topic, *peer);
      grafts.push_back(peer);
    }
  };
  auto candidatesOf = [&](bool outboundOnly) {
    std::vector<Rc<PubSubPeer>> out;
    if (const PeerSet* subscribers = g.gossipsub.find(topic))
      for (const auto& [id, peer] : *subscribers)
        if (peer->connected() && (!outboundOnly || peer->outbound()) && peer->score >= 0.0 &&
            eligible(peer))
          out.push_back(peer);
    // Shuffled before the sort so that equal scores need not follow the subscriber table's order.
    // The best scores come first, so cutting the list afterwards keeps the best.
    shuffle(*g.rng, out);
    sortByScore(out, true);
    return out;
  };

  if (npeers < p.dLow) {
    RAVO_TRACE("replenishing mesh", (topic, topic), (peers, npeers));
    auto candidates = candidatesOf(false);
    // Below dLow the mesh is filled up to d, not just to dLow: with d 8 and 3 peers in the mesh,
    // the best 5 candidates are kept.
    candidates.resize(std::min<size_t>(candidates.size(),
                                       static_cast<size_t>(std::max<int64_t>(0, p.d - npeers))));
    RAVO_TRACE("grafting", (topic, topic), (grafting, candidates.size()));
    graftAll(candidates);
  } else if (nOutPeers < p.dOut) {
    RAVO_TRACE("replenishing mesh outbound quota", (topic, topic), (peers, npeers));
    // The mesh is large enough but short of outbound peers. The missing ones are added on top
    // without removing others, so this can push it above dHigh and into the stage below.
    auto candidates = candidatesOf(true);
    candidates.resize(std::min<size_t>(candidates.size(), static_cast<size_t>(p.dOut - nOutPeers)));
    RAVO_TRACE("grafting outbound peers", (topic, topic), (peers, candidates.size()));
    graftAll(candidates);
  }

  if (g.mesh.peers(topic) > p.dHigh) {
    if (metrics != nullptr)
      incCounter(gossipSubMetrics().aboveDHighCondition,
                 {g.knownTopics.count(topic) ? std::string_view(topic) : "other"});
    std::vector<Rc<PubSubPeer>> candidates;
    // Peers grafted a moment ago are left out; otherwise one peer could get both a GRAFT and a
    // PRUNE from the same call.
    for (const auto& [id, peer] : g.mesh[topic])
      if (std::find(grafts.begin(), grafts.end(), peer) == grafts.end()) candidates.push_back(peer);
    shuffle(*g.rng, candidates);
    // Worst first this time, so cutting the tail takes the best out of the candidates.
    sortByScore(candidates, false);
    if (static_cast<int64_t>(candidates.size()) > p.dScore) {
      // The best-scored `dScore` stay untouched.
      candidates.resize(candidates.size() - static_cast<size_t>(std::max<int64_t>(0, p.dScore)));
      std::vector<Rc<PubSubPeer>> inbound, outbound;
      for (const auto& peer : candidates) (peer->outbound() ? outbound : inbound).push_back(peer);
      // So do the best-scored `dOut` outbound ones.
      const auto meshOutbound = static_cast<int64_t>(outbound.size());
      // The split kept the worst-first order, so this too cuts off the best: of 5 outbound peers
      // with dOut 2, the worst 3 remain as candidates. With dOut or fewer, none do.
      outbound.resize(static_cast<size_t>(
          std::min<int64_t>(meshOutbound, std::max<int64_t>(0, meshOutbound - p.dOut))));
      candidates = std::move(inbound);
      candidates.insert(candidates.end(), outbound.begin(), outbound.end());
      const int64_t pruneLen = static_cast<int64_t>(candidates.size()) - p.d;
      if (pruneLen > 0) {
        shuffle(*g.rng, candidates);
        candidates.resize(static_cast<size_t>(pruneLen));
      }
      prunes = std::move(candidates);
      RAVO_TRACE("pruning", (topic, topic), (prunes, prunes.size()));
      for (const auto& peer : prunes) {
        RAVO_TRACE("pruning peer on rebalance", (peer, shortLog(peer)), (score, peer->score),
                   (topic, topic));
        // The backoff set here also keeps eligible from picking the peer again in the
        // opportunistic stage below.
        pruned(g, peer, topic, true);
        g.mesh.removePeer(topic, *peer);
      }
    }
  }

  if (g.mesh.peers(topic) > 1) {
    auto sorted = g.mesh[topic].toVector();
    sortByScore(sorted, true);
    // With the best first and an even count, this is the lower of the two middle scores: 2 for
    // scores of 4, 3, 2 and 1.
    const double median = sorted[sorted.size() / 2]->score;
    if (median < p.opportunisticGraftThreshold) {
      RAVO_TRACE("median score below opportunistic threshold", (topic, topic), (score, median));
      std::vector<Rc<PubSubPeer>> taken;
      if (const PeerSet* subscribers = g.gossipsub.find(topic))
        for (const auto& [id, peer] : *subscribers) {
          // Takes the first two that fit, not the best two, so a poor mesh changes by at most two
          // peers a call at this stage.
          if (taken.size() >= 2) break;
          if (peer->score >= median && eligible(peer)) taken.push_back(peer);
        }
      for (const auto& peer : taken) {
        if (!g.mesh.addPeer(topic, peer)) continue;
        grafted(g, peer, topic);
        grafts.push_back(peer);
        RAVO_TRACE("opportunistic grafting", (topic, topic), (peer, shortLog(peer)));
      }
    }
  }

  // Counted after all grafts and prunes, so the figures describe the mesh as it is left. A null
  // pointer skips the metrics but changes nothing in the balancing.
  if (metrics != nullptr) {
    const int64_t m = g.mesh.peers(topic);
    if (m == 0)
      ++metrics->noPeersTopics;
    else if (m < p.dLow)
      ++metrics->lowPeersTopics;
    else
      ++metrics->healthyPeersTopics;
    if (g.mesh.outboundPeers(topic) < p.dOut) ++metrics->underDoutTopics;
    const int64_t subscribers = g.gossipsub.peers(topic), fanout = g.fanout.peers(topic);
    // Known topics have a gauge label each. The others are summed and set under one shared label
    // by commitMetrics, so following many unknown topics adds no labels.
    if (g.knownTopics.count(topic)) {
      auto& gm = gossipSubMetrics();
      setGauge(gm.peersPerTopicGossipsub, {topic}, static_cast<double>(subscribers));
      setGauge(gm.peersPerTopicFanout, {topic}, static_cast<double>(fanout));
      setGauge(gm.peersPerTopicMesh, {topic}, static_cast<double>(m));
    } else {
      metrics->otherGossipsubPeers += subscribers;
      metrics->otherFanoutPeers += fanout;
      metrics->otherMeshPeers += m;
    }
  }
  RAVO_TRACE("mesh balanced", (topic, topic), (mesh, g.mesh.peers(topic)),
             (gossipsub, g.gossipsub.peers(topic)));

  if (!grafts.empty()) {
    ControlMessage c;
    c.graft = {ControlGraft{topic}};
    g.broadcast(toSet(grafts), controlOnly(std::move(c)), true);
  }
  // One message serves all pruned peers, so the peer exchange list is built once and not for each
  // of them.
  if (!prunes.empty()) g.broadcast(toSet(prunes), pruneRpc(g, topic), true);
}

// ---- fanout and gossip ----

void dropFanoutPeers(GossipSub& g) {
  // The moment kept per topic is when its fanout ends, so a topic goes once that lies before now.
  // The names are erased after the loop, as it walks the same map.
  const Moment now = g.clock();
  std::vector<std::string> dropped;
  for (const auto& entry : g.lastFanoutPubSub)
    if (const std::string& topic = entry.first; entry.second < now) {
      g.fanout.del(topic);
      dropped.push_back(topic);
      RAVO_TRACE("dropping fanout topic", (topic, topic));
    }
  for (const auto& topic : dropped) g.lastFanoutPubSub.erase(topic);
}

void replenishFanout(GossipSub& g, const std::string& topic) {
  RAVO_TRACE("about to replenish fanout", (topic, topic));
  // Starts below dLow but fills up to d: with dLow 4 and d 6, a fanout of 3 grows to 6 if there
  // are enough subscribers, while one of 5 is left alone.
  if (g.fanout.peers(topic) < g.parameters.dLow) {
    RAVO_TRACE("replenishing fanout", (peers, g.fanout.peers(topic)), (topic, topic));
    if (const PeerSet* subscribers = g.gossipsub.find(topic))
      for (const auto& [id, peer] : *subscribers) {
        if (g.mesh.hasPeer(topic, *peer)) continue;
        if (g.fanout.addPeer(topic, peer) && g.fanout.peers(topic) == g.parameters.d) break;
      }
  }
  RAVO_TRACE("fanout replenished with peers", (peers, g.fanout.peers(topic)), (topic, topic));
}

namespace {

// A tick's gossip: one IHAVE record per topic announced, and for each chosen
// peer (in the order chosen) the records it gets. The peers' windows share one
// `AnnouncedIds` per record, which takes the record's ids once they are sent
// (`keepAnnounced`).
struct GossipChoice {
  // Entries of records and announced with the same index belong together, and peers refer to them
  // by that index. Anything that adds or removes one must do so in both.
  std::vector<ControlIHave> records;
  std::vector<Rc<AnnouncedIds>> announced;
  OrderedMap<PeerId, std::pair<Rc<PubSubPeer>, std::vector<size_t>>> peers;
};

// Moves the ids out and leaves the records without any, so it has to come after the last use of
// the records.
void keepAnnounced(GossipChoice& choice) {
  for (size_t r = 0; r < choice.records.size(); ++r)
    choice.announced[r]->ids = std::move(choice.records[r].messageIDs);
}

// Picks the topics, the ids and the peers for one round of gossip without sending it. The peers'
// sentIHaves already point to the new announcements on return, but these hold no ids yet, so each
// caller has to finish with keepAnnounced.
GossipChoice chooseGossip(GossipSub& g) {
  const GossipSubParams& p = g.parameters;
  std::vector<std::string> topics;
  for (const auto& [topic, set] : g.mesh) topics.push_back(topic);
  // A topic with both a mesh and a fanout is taken from the mesh list alone, or it would be
  // announced twice.
  for (const auto& [topic, set] : g.fanout)
    if (!g.mesh.hasKey(topic)) topics.push_back(topic);
  RAVO_TRACE("getting gossip peers (iHave)", (ntopics, topics.size()));
  GossipChoice choice;
  int64_t windowTotal = 0;
  for (const auto& topic : topics) {
    const PeerSet* subscribers = g.gossipsub.find(topic);
    if (subscribers == nullptr) {
      RAVO_TRACE("topic not in gossip array, skipping", (topic, topic));
      continue;
    }
    std::vector<MessageId> ids = g.mcache.window(topic);
    if (ids.empty()) {
      RAVO_TRACE("no messages to emit", (topic, topic));
      continue;
    }
    // Added before the cut below, so the gauge shows the whole window and not just what is
    // announced.
    windowTotal += static_cast<int64_t>(ids.size());
    RAVO_TRACE("got messages to emit", (size, ids.size()));
    if (ids.size() > MaxIHaveLength) {
      // The cut then leaves a random part of the window; without the shuffle the ids at the end
      // would be left out each time.
      shuffle(*g.rng, ids);
      ids.resize(MaxIHaveLength);
    }
    // Gossip is for subscribers that we don't already serve in full, so direct, mesh and fanout
    // peers are left out.
    std::vector<Rc<PubSubPeer>> candidates;
    for (const auto& [id, peer] : *subscribers)
      if (!p.directPeers.contains(id) && !g.mesh.hasPeer(topic, *peer) &&
          !g.fanout.hasPeer(topic, *peer) && peer->score >= p.gossipThreshold)
        candidates.push_back(peer);
    // At least dLazy peers, or a share of the candidates if that is more. With dLazy 6 and a
    // factor of 0.25, 100 candidates give 25 and 10 give 6; with 6 or fewer all are kept.
    const auto target = std::max<int64_t>(
        p.dLazy, static_cast<int64_t>(p.gossipFactor * static_cast<double>(candidates.size())));
    if (target < static_cast<int64_t>(candidates.size())) {
      shuffle(*g.rng, candidates);
      candidates.resize(static_cast<size_t>(target));
    }
    const size_t record = choice.records.size();
    choice.records.push_back(ControlIHave{topic, std::move(ids)});
    auto announced = makeRc<AnnouncedIds>();
    choice.announced.push_back(announced);
    for (const auto& peer : candidates) {
      // A peer chosen for several topics has one entry that gathers their indexes, so it gets a
      // single RPC with several records.
      choice.peers
          .getOrPut(peer->peerId, [&] { return std::make_pair(peer, std::vector<size_t>{}); })
          .first->second.push_back(record);
      // Covers a peer that no heartbeat has given a set yet, as front needs one to exist.
      if (peer->sentIHaves.empty()) peer->sentIHaves.emplace_front();
      peer->sentIHaves.front().insert(announced);
    }
  }
  setGauge(gossipSubMetrics().cacheWindowSize, {}, static_cast<double>(windowTotal));
  return choice;
}

// The frame of an RPC whose control part holds the given records, each
// already encoded as a field of the control part: what encoding the RPC would
// give, without copying the records' ids.
Bytes ihaveFrame(const std::vector<Bytes>& encoded, const std::vector<size_t>& records) {
  Bytes control;
  size_t size = 0;
  for (size_t r : records) size += encoded[r].size();
  control.reserve(size);
  for (size_t r : records) control.insert(control.end(), encoded[r].begin(), encoded[r].end());
  ProtoBuffer rpc = initProtoBuffer();
  // Field 3 of the RPC is its control part. Protobuf lets repeated fields simply follow each
  // other, so the joined records form a valid control part without being encoded again.
  write(rpc, 3, ByteView(control));
  return std::move(rpc.buffer);
}

void sendGossip(GossipSub& g, GossipChoice choice) {
  auto& ihaveCounter = pubSubMetrics().broadcastIHave;
  // One chosen peer with observers is enough to send all of this round the slower way, with an RPC
  // built per peer. Otherwise each record is encoded once, and its bytes are copied into the frame
  // of every peer that gets it.
  bool observed = false;
  for (const auto& [id, entry] : choice.peers) {
    for (size_t r : entry.second)
      incCounter(ihaveCounter, {g.topicLabel(choice.records[r].topicID)});
    observed = observed || entry.first->hasObservers();
  }
  if (observed) {
    // Observers may look at and change each RPC: one per peer, as `send` does.
    for (const auto& [id, entry] : choice.peers) {
      ControlMessage c;
      for (size_t r : entry.second) c.ihave.push_back(choice.records[r]);
      g.send(entry.first, controlOnly(std::move(c)), true);
    }
    keepAnnounced(choice);
    return;
  }
  std::vector<Bytes> encoded;
  encoded.reserve(choice.records.size());
  for (const auto& record : choice.records) {
    ProtoBuffer pb = initProtoBuffer();
    // Field 1 of the control part holds the IHAVE records, so this includes the field's tag and
    // length as ihaveFrame needs them.
    write(pb, 1, record);
    encoded.push_back(std::move(pb.buffer));
  }
  for (const auto& chosen : choice.peers) {
    const Rc<PubSubPeer>& peer = chosen.second.first;
    RAVO_TRACE("sending pubsub message to peer", (peer, shortLog(peer)));
    (void)peer->sendEncoded(ihaveFrame(encoded, chosen.second.second), true);
  }
  keepAnnounced(choice);
}

}  // namespace

// Makes the same choice as the heartbeat but returns the messages instead of sending them. The ids
// count as announced to these peers from here on, so a caller should send what it gets.
std::vector<std::pair<Rc<PubSubPeer>, ControlMessage>> getGossipPeers(GossipSub& g) {
  GossipChoice choice = chooseGossip(g);
  std::vector<std::pair<Rc<PubSubPeer>, ControlMessage>> out;
  out.reserve(choice.peers.size());
  for (auto& [id, entry] : choice.peers) {
    ControlMessage c;
    for (size_t r : entry.second) c.ihave.push_back(choice.records[r]);
    out.emplace_back(entry.first, std::move(c));
  }
  keepAnnounced(choice);
  return out;
}

// ---- heartbeat ----

void commitMetrics(const MeshHealthCounts& m) {
  // The gauges are set, not added to, from sums made anew in each heartbeat, so topics no longer
  // followed drop out of them.
  auto& gm = gossipSubMetrics();
  setGauge(gm.lowPeersTopics, {}, static_cast<double>(m.lowPeersTopics));
  setGauge(gm.noPeersTopics, {}, static_cast<double>(m.noPeersTopics));
  setGauge(gm.underDoutTopics, {}, static_cast<double>(m.underDoutTopics));
  setGauge(gm.healthyPeersTopics, {}, static_cast<double>(m.healthyPeersTopics));
  setGauge(gm.peersPerTopicGossipsub, {"other"}, static_cast<double>(m.otherGossipsubPeers));
  setGauge(gm.peersPerTopicFanout, {"other"}, static_cast<double>(m.otherFanoutPeers));
  setGauge(gm.peersPerTopicMesh, {"other"}, static_cast<double>(m.otherMeshPeers));
}

// One round of upkeep, in an order that later steps rely on. Backoffs expire before rebalancing
// looks for candidates, mesh and fanout are settled before gossip picks peers outside them, and
// the cache shifts last, so the gossip covers the window as it stood during the past interval.
void onHeartbeat(GossipSub& g) {
  const GossipSubParams& p = g.parameters;
  const auto history = static_cast<size_t>(p.historyLength);
  for (auto& [id, peer] : g.peers) {
    // This tick's entries go into a new set in front and the oldest falls off the back: with a
    // historyLength of 5, an id is remembered for about five heartbeats.
    peer->sentIHaves.emplace_front();
    while (peer->sentIHaves.size() > history) peer->sentIHaves.pop_back();
    peer->iDontWants.emplace_front();
    while (peer->iDontWants.size() > history) peer->iDontWants.pop_back();
    peer->iHaveBudget = IHaveBudget;
    peer->pingBudget = PingBudget;
  }
  g.peerExchangeTaken.clear();
  g.peerExchangeTakenTotal = 0;
  // Every topic's backoffs expire, also those of topics left since.
  g.backingOff.expire(g.clock());

  MeshHealthCounts counts;
  for (const auto& topic : g.topics.keys()) {
    // Gathered first, because removePeer changes the set being walked.
    std::vector<Rc<PubSubPeer>> negative;
    if (const PeerSet* meshPeers = g.mesh.find(topic))
      for (const auto& [id, peer] : *meshPeers)
        if (peer->score < 0.0) negative.push_back(peer);
    for (const auto& peer : negative) {
      RAVO_TRACE("pruning negative score peer", (peer, shortLog(peer)), (score, peer->score));
      // Must come before rebalanceMesh: the backoff it sets bars the peer from being grafted back
      // in the same round, even if its score recovers.
      pruned(g, peer, topic, true);
      g.mesh.removePeer(topic, *peer);
    }
    if (!negative.empty()) g.broadcast(toSet(negative), pruneRpc(g, topic), true);
    rebalanceMesh(g, topic, &counts);
  }
  commitMetrics(counts);
  dropFanoutPeers(g);
  // The names are copied because replenishFanout adds peers to the fanout, which should not change
  // while it is walked.
  std::vector<std::string> fanoutTopics;
  for (const auto& [topic, set] : g.fanout) fanoutTopics.push_back(topic);
  for (const auto& topic : fanoutTopics) replenishFanout(g, topic);

  sendGossip(g, chooseGossip(g));
  g.mcache.shift();
}

// Loops without an end of its own, so it stops only when the future is cancelled. The counted
// pointer it takes keeps the router alive meanwhile, and the first round runs at once, before any
// sleep.
Future<void, Raises<>> heartbeat(Rc<GossipSub> g) {
  HeartbeatSchedule schedule("GossipSub", g->parameters.heartbeatInterval, ravoLogTopics);
  schedule.start(g->clock());
  for (;;) {
    RAVO_TRACE("running heartbeat", (instance, g->instance()));
    onHeartbeat(*g);
    // A waiter may register another event: fire the list as it is now.
    auto events = g->heartbeatEvents;
    for (const auto& e : events) {
      RAVO_TRACE("firing heartbeat event", (instance, g->instance()));
      e->fire();
    }
    // Asked after the round with the time as it is now, so the schedule can allow for how long the
    // work took.
    co_await sleepAsync(schedule.next(g->clock()));
  }
}

namespace {
// Calls both functions at load, so their counters exist before anything has been dropped or left
// unanswered.
const DeclareAtLoad declared{[] {
  peerExchangeDropped();
  iwantUnanswered();
}};
}  // namespace

}  // namespace ravo

/*
 * Keeps and queries the peers of each topic in one ordered map of sets. Of these methods only
 * `addPeer` creates a set; the queries use `find`, so asking about an unknown topic leaves the
 * table unchanged.
 */
#include "libp2p/protocols/pubsub/peertable.h"

namespace ravo {

bool PeerTable::addPeer(const std::string& topic, const Rc<PubSubPeer>& peer) {
  return topics_.getOrPut(topic).add(peer);
}

void PeerTable::removePeer(const std::string& topic, const PubSubPeer& peer) {
  PeerSet* set = topics_.find(topic);
  if (set == nullptr) return;
  set->remove(peer);
  // Frees the set, so `set` dangles from here on.
  if (set->empty()) topics_.erase(topic);
}

bool PeerTable::hasPeer(const std::string& topic, const PubSubPeer& peer) const {
  const PeerSet* set = topics_.find(topic);
  return set != nullptr && set->contains(peer);
}

int64_t PeerTable::peers(const std::string& topic) const {
  const PeerSet* set = topics_.find(topic);
  return set == nullptr ? 0 : static_cast<int64_t>(set->size());
}

int64_t PeerTable::outboundPeers(const std::string& topic) const {
  const PeerSet* set = topics_.find(topic);
  if (set == nullptr) return 0;
  int64_t n = 0;
  set->forEach([&](const Rc<PubSubPeer>& p) { n += p->outbound(); });
  return n;
}

PeerSet PeerTable::getOrDefault(const std::string& topic) const {
  const PeerSet* set = topics_.find(topic);
  // A copy: later changes to the table do not reach it.
  return set == nullptr ? PeerSet{} : *set;
}

}  // namespace ravo

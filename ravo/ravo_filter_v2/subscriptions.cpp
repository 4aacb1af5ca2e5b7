#include "ravo/ravo_filter_v2/subscriptions.h"

#include <utility>

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo filter subscriptions");

size_t FilterCriterionHash::operator()(const FilterCriterion& c) const noexcept {
  size_t h = std::hash<std::string_view>{}(c.pubsubTopic);
  return h ^ (std::hash<std::string_view>{}(c.contentTopic) + 0x9e3779b97f4a7c15ULL + (h << 6) +
              (h >> 2));
}

namespace {
void writeCriterion(OutputStream& out, const FilterCriterion& c) {
  out.write("(pubsubTopic: ");
  writeValueImpl(out, c.pubsubTopic, LogTextMode::Inner);
  out.write(", contentTopic: ");
  writeValueImpl(out, c.contentTopic, LogTextMode::Inner);
  out.write(")");
}

void writeCriterionJson(LogJsonWriter& w, const FilterCriterion& c) {
  w.beginObject();
  w.writeMember("pubsubTopic", c.pubsubTopic);
  w.writeMember("contentTopic", c.contentTopic);
  w.endObject();
}
std::vector<std::string> fullIds(const std::vector<PeerId>& peers) {
  std::vector<std::string> out;
  out.reserve(peers.size());
  for (const auto& p : peers) out.push_back(toString(p));
  return out;
}
}  // namespace

void logText(OutputStream& out, const CriteriaIndex& index, LogTextMode) {
  if (index.empty()) return out.write("{:}");
  out.write("{");
  bool first = true;
  for (const auto& [criterion, peers] : index) {
    if (!first) out.write(", ");
    first = false;
    writeCriterion(out, criterion);
    out.write(": [");
    bool firstPeer = true;
    for (const auto& p : peers) {
      if (!firstPeer) out.write(", ");
      firstPeer = false;
      out.write(toString(p));
    }
    out.write("]");
  }
  out.write("}");
}

void logJson(LogJsonWriter& w, const CriteriaIndex& index) {
  w.beginArray();
  for (const auto& [criterion, peers] : index) {
    w.beginObject();
    w.writeMember("criterion", FilterCriterion(criterion));
    std::vector<std::string> ids;
    for (const auto& p : peers) ids.push_back(toString(p));
    w.writeMember("peers", ids);
    w.endObject();
  }
  w.endArray();
}

void logText(OutputStream& out, const FilterCriteria& criteria, LogTextMode) {
  out.write("{");
  bool first = true;
  for (const auto& c : criteria) {
    if (!first) out.write(", ");
    first = false;
    writeCriterion(out, c);
  }
  out.write("}");
}

void logJson(LogJsonWriter& w, const FilterCriteria& criteria) {
  w.beginArray();
  for (const auto& c : criteria) writeCriterionJson(w, c);
  w.endArray();
}

FilterSubscriptions::FilterSubscriptions(Duration subscriptionTimeout, uint32_t maxFilterPeers,
                                         uint32_t maxFilterCriteriaPerPeer, MonoClock clock)
    : subscriptionTimeout_(subscriptionTimeout),
      maxPeers_(maxFilterPeers),
      maxCriteriaPerPeer_(maxFilterCriteriaPerPeer),
      clock_(std::move(clock)) {}

bool FilterSubscriptions::isLive(const PeerData& data, Moment at) const {
  return at - data.lastSeen <= subscriptionTimeout_;
}

bool FilterSubscriptions::isSubscribed(const PeerId& peer) const {
  auto it = peersSubscribed_.find(peer);
  return it != peersSubscribed_.end() && isLive(it->second, clock_());
}

void FilterSubscriptions::refreshSubscription(const PeerId& peer) {
  if (auto it = peersSubscribed_.find(peer); it != peersSubscribed_.end())
    it->second.lastSeen = clock_();
}

void FilterSubscriptions::sweepOut(const PeerId& peer) {
  std::vector<FilterCriterion> emptied;
  for (auto& [criterion, peers] : subscriptions_)
    if (peers.erase(peer) > 0 && peers.empty()) emptied.push_back(criterion);
  for (const auto& c : emptied) subscriptions_.erase(c);
  removedPeers_.erase(peer);
}

Result<void, std::string> FilterSubscriptions::addSubscription(const PeerId& peer,
                                                               const FilterCriteria& criteria) {
  auto it = peersSubscribed_.find(peer);
  uint64_t held = it == peersSubscribed_.end() ? 0 : it->second.criteriaCount;
  if (it == peersSubscribed_.end() && peersSubscribed_.size() >= maxPeers_)
    return err("node has reached maximum number of subscriptions: " + std::to_string(maxPeers_));
  if (held + criteria.size() > maxCriteriaPerPeer_)
    return err(std::string("peer has reached maximum number of filter criteria"));
  if (it == peersSubscribed_.end()) {
    if (removedPeers_.contains(peer)) sweepOut(peer);
    it = peersSubscribed_.emplace(peer, PeerData{clock_(), 0}).first;
  } else {
    it->second.lastSeen = clock_();
  }
  for (const auto& c : criteria)
    if (subscriptions_[c].insert(peer).second) ++it->second.criteriaCount;
  RAVO_DEBUG("subscription added correctly", (new_peer, shortLog(peer)),
             (subscr_set, subscriptions_));
  return ok();
}

Result<void, std::string> FilterSubscriptions::removeSubscription(const PeerId& peer,
                                                                  const FilterCriteria& criteria) {
  auto it = peersSubscribed_.find(peer);
  if (it == peersSubscribed_.end()) return err(std::string("Peer has no subscriptions"));
  it->second.lastSeen = clock_();
  for (const auto& c : criteria) {
    auto set = subscriptions_.find(c);
    if (set == subscriptions_.end())
      return err(std::string("Peer was not subscribed to criterion"));
    // Once the entry is gone no set holds the peer: its count was their number.
    if (it == peersSubscribed_.end() || set->second.erase(peer) == 0) continue;
    if (set->second.empty()) subscriptions_.erase(set);
    if (--it->second.criteriaCount == 0) {
      peersSubscribed_.erase(it);
      it = peersSubscribed_.end();
    }
  }
  return ok();
}

std::vector<std::string> FilterSubscriptions::currentPeerIds() const {
  std::vector<std::string> ids;
  ids.reserve(peersSubscribed_.size());
  for (const auto& [p, _] : peersSubscribed_) ids.push_back(shortLog(p));
  return ids;
}

void FilterSubscriptions::removePeer(const PeerId& peer) {
  RAVO_DEBUG("removePeer", (currentPeerIds, currentPeerIds()), (peerId, shortLog(peer)));
  if (peersSubscribed_.erase(peer) > 0) removedPeers_.insert(peer);
  RAVO_DEBUG("removePeer after deletion", (currentPeerIds, currentPeerIds()),
             (peerId, shortLog(peer)));
}

void FilterSubscriptions::removePeers(std::span<const PeerId> peers) {
  auto shortIds = [&] {
    std::vector<std::string> ids;
    for (const auto& p : peers) ids.push_back(shortLog(p));
    return ids;
  };
  RAVO_DEBUG("removePeers", (currentPeerIds, currentPeerIds()), (peerIds, shortIds()));
  for (const auto& p : peers) removePeer(p);
  RAVO_DEBUG("removePeers after deletion", (currentPeerIds, currentPeerIds()),
             (peerIds, shortIds()));
}

void FilterSubscriptions::cleanUp() {
  RAVO_DEBUG("cleanUp", (currentPeerIds, currentPeerIds()));
  // One reading for the whole pass: a peer kept in step one is kept in its
  // sets too, so its count stays the number of sets holding it.
  const Moment at = clock_();
  std::vector<PeerId> expired;
  for (const auto& [p, data] : peersSubscribed_)
    if (!isLive(data, at)) expired.push_back(p);
  for (const auto& p : expired) peersSubscribed_.erase(p);
  std::vector<FilterCriterion> emptied;
  for (auto& [criterion, peers] : subscriptions_) {
    std::erase_if(peers, [&](const PeerId& p) {
      auto e = peersSubscribed_.find(p);
      return e == peersSubscribed_.end() || !isLive(e->second, at);
    });
    if (peers.empty()) emptied.push_back(criterion);
  }
  for (const auto& c : emptied) subscriptions_.erase(c);
  removedPeers_.clear();
  RAVO_DEBUG("after cleanUp", (currentPeerIds, currentPeerIds()));
}

std::vector<PeerId> FilterSubscriptions::findSubscribedPeers(std::string_view pubsubTopic,
                                                             std::string_view contentTopic) const {
  std::vector<PeerId> found;
  auto set =
      subscriptions_.find(FilterCriterion{std::string(pubsubTopic), std::string(contentTopic)});
  if (set != subscriptions_.end()) {
    const Moment at = clock_();
    found.reserve(set->second.size());
    for (const auto& p : set->second) {
      auto e = peersSubscribed_.find(p);
      if (e != peersSubscribed_.end() && isLive(e->second, at)) found.push_back(p);
    }
  }
  RAVO_DEBUG(
      "findSubscribedPeers result",
      (filter_criterion, FilterCriterion{std::string(pubsubTopic), std::string(contentTopic)}),
      (subscr_set, subscriptions_), (found_peers, fullIds(found)));
  return found;
}

std::vector<FilterCriterion> FilterSubscriptions::getPeerSubscriptions(const PeerId& peer) const {
  std::vector<FilterCriterion> out;
  auto it = peersSubscribed_.find(peer);
  if (it == peersSubscribed_.end() || it->second.criteriaCount == 0) return out;
  for (const auto& [c, peers] : subscriptions_)
    if (peers.contains(peer)) out.push_back(c);
  return out;
}

}  // namespace ravo

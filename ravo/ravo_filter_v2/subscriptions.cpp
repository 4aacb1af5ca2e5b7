/*
 * Keeps running totals beside the criterion sets: a count and topic bytes in each peer's entry,
 * and places and bytes per source address in `heldFrom_`. Limits are therefore checked by
 * arithmetic, without walking the index. `addCriteria` passes every check before its first change,
 * and `removeCriteria` undoes the totals one criterion at a time, dropping the entry at zero.
 * Entries leave through `erasePeer`, which leaves the sets alone; `findSubscribedPeers` skips
 * peers without a live entry until `cleanUp` or `sweepOut` clears them from the sets.
 */
#include "ravo/ravo_filter_v2/subscriptions.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "foundation/quillspire/log.h"
#include "ravo/ravo_filter_v2/protocol_metrics.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo filter subscriptions");

// The shifts make the result depend on order. A plain XOR of the two hashes would give ("a", "b")
// and ("b", "a") the same value, and a pair of equal texts zero.
size_t FilterCriterionHash::operator()(const FilterCriterion& c) const noexcept {
  size_t h = std::hash<std::string_view>{}(c.pubsubTopic);
  return h ^ (std::hash<std::string_view>{}(c.contentTopic) + 0x9e3779b97f4a7c15ULL + (h << 6) +
              (h >> 2));
}

namespace {
void writeCriterion(OutputStream& out, std::string_view pubsubTopic,
                    std::string_view contentTopic) {
  out.write("(pubsubTopic: ");
  writeValueImpl(out, pubsubTopic, LogTextMode::Inner);
  out.write(", contentTopic: ");
  writeValueImpl(out, contentTopic, LogTextMode::Inner);
  out.write(")");
}

void writeCriterionJson(LogJsonWriter& w, std::string_view pubsubTopic,
                        std::string_view contentTopic) {
  w.beginObject();
  w.writeMember("pubsubTopic", pubsubTopic);
  w.writeMember("contentTopic", contentTopic);
  w.endObject();
}
std::vector<std::string> fullIds(const std::vector<PeerId>& peers) {
  std::vector<std::string> out;
  out.reserve(peers.size());
  for (const auto& p : peers) out.push_back(toString(p));
  return out;
}
}  // namespace

// The result's length and sizes are what `addCriteria` charges against the limits, so a repeated
// topic must not appear twice: ["b", "a", "b"] gives b, a. Both `seen` and the result hold views
// into the arguments.
std::vector<CriterionRef> criteriaOf(std::string_view pubsubTopic,
                                     std::span<const ContentTopic> contentTopics) {
  std::vector<CriterionRef> out;
  std::unordered_set<std::string_view> seen;
  out.reserve(contentTopics.size());
  for (const auto& c : contentTopics)
    if (seen.insert(c).second) out.push_back(CriterionRef{pubsubTopic, c});
  return out;
}

// ---- the criterion index ----

CriteriaIndex::Iterator::Iterator(ByPubsubTopic::const_iterator outer,
                                  ByPubsubTopic::const_iterator end)
    : outer_(outer), end_(end) {
  // No pubsub topic is kept without a content topic.
  if (outer_ != end_) inner_ = outer_->second.begin();
}

// Steps within the current pubsub topic and moves to the next one only when that is used up. The
// next topic's `begin()` is taken unchecked because no inner map is ever left empty. At the end
// `inner_` is stale, which is why equality ignores it there. Must not be called on the end
// iterator.
CriteriaIndex::Iterator& CriteriaIndex::Iterator::operator++() {
  if (++inner_ == outer_->second.end() && ++outer_ != end_) inner_ = outer_->second.begin();
  return *this;
}

// The pointer leads into a node of the map, so it survives insertions and rehashing, and dies when
// this criterion is erased.
const SubscribedPeers* CriteriaIndex::find(std::string_view pubsubTopic,
                                           std::string_view contentTopic) const {
  auto topic = topics_.find(pubsubTopic);
  if (topic == topics_.end()) return nullptr;
  auto set = topic->second.find(contentTopic);
  return set == topic->second.end() ? nullptr : &set->second;
}

// Casting the const away is sound because the index itself is not const here; it saves a second
// copy of the lookup.
SubscribedPeers* CriteriaIndex::findSet(std::string_view pubsubTopic,
                                        std::string_view contentTopic) {
  return const_cast<SubscribedPeers*>(std::as_const(*this).find(pubsubTopic, contentTopic));
}

const SubscribedPeers& CriteriaIndex::at(const FilterCriterion& c) const {
  if (const auto* set = find(c.pubsubTopic, c.contentTopic)) return *set;
  throw std::out_of_range("no such filter criterion");
}

// Owned copies of the texts are made only for a missing key; a hit works on the views alone. The
// caller must put a peer into a newly made set, or an empty set stays behind and is counted in
// `size_`.
SubscribedPeers& CriteriaIndex::setOf(std::string_view pubsubTopic, std::string_view contentTopic) {
  auto topic = topics_.find(pubsubTopic);
  if (topic == topics_.end())
    topic = topics_.emplace(PubsubTopic(pubsubTopic), ByContentTopic{}).first;
  auto set = topic->second.find(contentTopic);
  if (set == topic->second.end()) {
    set = topic->second.emplace(ContentTopic(contentTopic), SubscribedPeers{}).first;
    ++size_;
  }
  return set->second;
}

void CriteriaIndex::erase(std::string_view pubsubTopic, std::string_view contentTopic) {
  auto topic = topics_.find(pubsubTopic);
  if (topic == topics_.end()) return;
  auto set = topic->second.find(contentTopic);
  if (set == topic->second.end()) return;
  topic->second.erase(set);
  --size_;
  // Upholds the rule that the iterator relies on: a pubsub topic goes together with its last
  // content topic.
  if (topic->second.empty()) topics_.erase(topic);
}

// Visits every set in the index, so the cost follows the whole table rather than the number of
// peers dropped. `size_` falls once per set removed, and both loops continue from the iterator
// `erase` returns, since the erased one is no longer valid.
void CriteriaIndex::eraseFromAll(const std::function<bool(const PeerId&)>& drop) {
  for (auto topic = topics_.begin(); topic != topics_.end();) {
    auto& sets = topic->second;
    for (auto set = sets.begin(); set != sets.end();) {
      std::erase_if(set->second, drop);
      if (set->second.empty()) {
        set = sets.erase(set);
        --size_;
      } else {
        ++set;
      }
    }
    topic = sets.empty() ? topics_.erase(topic) : std::next(topic);
  }
}

// ---- log forms ----

void logText(OutputStream& out, const CriteriaIndex& index, LogTextMode) {
  if (index.empty()) return out.write("{:}");
  out.write("{");
  bool first = true;
  for (const auto& [pubsubTopic, sets] : index.byPubsubTopic()) {
    for (const auto& [contentTopic, peers] : sets) {
      if (!first) out.write(", ");
      first = false;
      writeCriterion(out, pubsubTopic, contentTopic);
      out.write(": [");
      bool firstPeer = true;
      for (const auto& p : peers) {
        if (!firstPeer) out.write(", ");
        firstPeer = false;
        out.write(toString(p));
      }
      out.write("]");
    }
  }
  out.write("}");
}

// JSON object keys can only be strings, so the map is written as an array of objects, each with a
// criterion and its peers.
void logJson(LogJsonWriter& w, const CriteriaIndex& index) {
  w.beginArray();
  for (const auto& [pubsubTopic, sets] : index.byPubsubTopic()) {
    for (const auto& [contentTopic, peers] : sets) {
      w.beginObject();
      w.writeMember("criterion", FilterCriterion{pubsubTopic, contentTopic});
      std::vector<std::string> ids;
      for (const auto& p : peers) ids.push_back(toString(p));
      w.writeMember("peers", ids);
      w.endObject();
    }
  }
  w.endArray();
}

void logText(OutputStream& out, const std::vector<CriterionRef>& criteria, LogTextMode) {
  out.write("{");
  bool first = true;
  for (const auto& c : criteria) {
    if (!first) out.write(", ");
    first = false;
    writeCriterion(out, c.pubsubTopic, c.contentTopic);
  }
  out.write("}");
}

void logJson(LogJsonWriter& w, const std::vector<CriterionRef>& criteria) {
  w.beginArray();
  for (const auto& c : criteria) writeCriterionJson(w, c.pubsubTopic, c.contentTopic);
  w.endArray();
}

// ---- the table ----

FilterSubscriptions::FilterSubscriptions(Duration subscriptionTimeout, uint32_t maxFilterPeers,
                                         uint32_t maxFilterCriteriaPerPeer, MonoClock clock,
                                         uint64_t maxBytesPerPeer, FilterAddressShare addressShare)
    : subscriptionTimeout_(subscriptionTimeout),
      maxPeers_(maxFilterPeers),
      maxCriteriaPerPeer_(maxFilterCriteriaPerPeer),
      maxBytesPerPeer_(maxBytesPerPeer),
      addressShare_(addressShare),
      clock_(std::move(clock)) {}

uint64_t FilterSubscriptions::peersFrom(const std::string& source) const {
  auto it = heldFrom_.find(source);
  return it == heldFrom_.end() ? 0 : it->second.peers;
}

uint64_t FilterSubscriptions::bytesFrom(const std::string& source) const {
  auto it = heldFrom_.find(source);
  return it == heldFrom_.end() ? 0 : it->second.bytes;
}

// Gives back whatever the entry still holds in `criteriaBytes`, so a caller that has already
// returned some bytes to the address must have lowered that field first. The iterator is invalid
// afterwards.
void FilterSubscriptions::erasePeer(std::unordered_map<PeerId, PeerData>::iterator entry) {
  if (!entry->second.source.empty()) {
    auto from = heldFrom_.find(entry->second.source);
    if (from != heldFrom_.end()) {
      // Clamped so that the unsigned total stops at zero instead of wrapping to a huge value that
      // would block the address.
      from->second.bytes -= std::min(from->second.bytes, entry->second.criteriaBytes);
      if (--from->second.peers == 0) heldFrom_.erase(from);
    }
  }
  peersSubscribed_.erase(entry);
}

// The one expiry test for `isSubscribed`, `cleanUp` and `findSubscribedPeers`, so they agree at
// the boundary: with a time-out of 300 s, a peer seen 300 s ago is live and one seen 301 s ago is
// not.
bool FilterSubscriptions::isLive(const PeerData& data, Moment at) const {
  return at - data.lastSeen <= subscriptionTimeout_;
}

bool FilterSubscriptions::isSubscribed(const PeerId& peer) const {
  auto it = peersSubscribed_.find(peer);
  return it != peersSubscribed_.end() && isLive(it->second, clock_());
}

// An expired entry that `cleanUp` has not reached yet becomes live again, with its criteria
// intact. An unknown peer is ignored, not admitted.
void FilterSubscriptions::refreshSubscription(const PeerId& peer) {
  if (auto it = peersSubscribed_.find(peer); it != peersSubscribed_.end())
    it->second.lastSeen = clock_();
}

void FilterSubscriptions::sweepOut(const PeerId& peer) {
  subscriptions_.eraseFromAll([&](const PeerId& p) { return p == peer; });
  removedPeers_.erase(peer);
}

namespace {
uint64_t sizeOf(const CriterionRef& c) {
  return c.pubsubTopic.size() + c.contentTopic.size();
}

// The references point into `criteria`, so they are good only while that set is kept unchanged;
// the two wrappers below use them within one call.
std::vector<CriterionRef> refsOf(const FilterCriteria& criteria) {
  std::vector<CriterionRef> out;
  out.reserve(criteria.size());
  for (const auto& c : criteria) out.push_back(CriterionRef{c.pubsubTopic, c.contentTopic});
  return out;
}
}  // namespace

Result<void, std::string> FilterSubscriptions::addSubscription(const PeerId& peer,
                                                               const FilterCriteria& criteria) {
  return addCriteria(peer, refsOf(criteria));
}

Result<void, std::string> FilterSubscriptions::removeSubscription(const PeerId& peer,
                                                                  const FilterCriteria& criteria) {
  return removeCriteria(peer, refsOf(criteria));
}

Result<void, std::string> FilterSubscriptions::addCriteria(const PeerId& peer,
                                                           std::span<const CriterionRef> criteria,
                                                           const std::string& source) {
  auto it = peersSubscribed_.find(peer);
  // Presence decides, not liveness: an expired entry still in the table keeps its place and totals
  // and is simply renewed.
  const bool admitting = it == peersSubscribed_.end();
  // A kept entry stays counted against the address that admitted it.
  const std::string& from = admitting ? source : it->second.source;
  uint64_t held = admitting ? 0 : it->second.criteriaCount;
  if (admitting && peersSubscribed_.size() >= maxPeers_)
    return err("node has reached maximum number of subscriptions: " + std::to_string(maxPeers_));
  if (admitting && !from.empty() && peersFrom(from) >= addressShare_.peers) {
    incCounter(filterErrors(), {"address_subscriptions_limit"});
    return err("source address has reached maximum number of subscriptions: " +
               std::to_string(addressShare_.peers));
  }
  // Criteria already held count again here. With a limit of 1000, a peer holding 990 that sends 20
  // of those same ones is refused, as 990 + 20 is above 1000.
  if (held + criteria.size() > maxCriteriaPerPeer_)
    return err(std::string("peer has reached maximum number of filter criteria"));
  uint64_t added = 0;
  for (const auto& c : criteria) added += sizeOf(c);
  if ((admitting ? 0 : it->second.criteriaBytes) + added > maxBytesPerPeer_) {
    incCounter(filterErrors(), {"criteria_size_limit"});
    return err("peer has reached maximum size of filter criteria: " +
               std::to_string(maxBytesPerPeer_) + " bytes");
  }
  // The address's total already includes what this peer holds, so only the new bytes are added to
  // it.
  if (!from.empty() && bytesFrom(from) + added > addressShare_.bytes) {
    incCounter(filterErrors(), {"address_criteria_size_limit"});
    return err("source address has reached maximum size of filter criteria: " +
               std::to_string(addressShare_.bytes) + " bytes");
  }
  if (admitting) {
    // Must come before the inserts below. If three old sets still held the peer and it now asked
    // for one of them, the insert would find it present and leave the count at 0 while three sets
    // hold it.
    if (removedPeers_.contains(peer)) sweepOut(peer);
    // Comes after the last check, so a refused peer leaves no entry. With no criteria given, the
    // peer is still admitted, with a count of 0, and takes a place.
    it = peersSubscribed_.emplace(peer, PeerData{clock_(), 0, 0, source}).first;
    if (!source.empty()) ++heldFrom_[source].peers;
  } else {
    it->second.lastSeen = clock_();
  }
  // Only criteria new to the peer are charged, unlike `added` above. A peer holding ("/t", "a")
  // that sends "a" and "b" under "/t" is checked with 6 more bytes but grows by 3.
  uint64_t grew = 0;
  for (const auto& c : criteria)
    if (subscriptions_.setOf(c.pubsubTopic, c.contentTopic).insert(peer).second) {
      ++it->second.criteriaCount;
      grew += sizeOf(c);
    }
  it->second.criteriaBytes += grew;
  if (!it->second.source.empty()) heldFrom_[it->second.source].bytes += grew;
  RAVO_DEBUG("subscription added correctly", (new_peer, shortLog(peer)),
             (criteria, it->second.criteriaCount), (bytes, it->second.criteriaBytes),
             (tableCriteria, subscriptions_.size()));
  return ok();
}

Result<void, std::string> FilterSubscriptions::removeCriteria(
    const PeerId& peer, std::span<const CriterionRef> criteria) {
  auto it = peersSubscribed_.find(peer);
  if (it == peersSubscribed_.end()) return err(std::string("Peer has no subscriptions"));
  // The request counts as a sighting even if it fails at a criterion further down.
  it->second.lastSeen = clock_();
  for (const auto& c : criteria) {
    auto* set = subscriptions_.findSet(c.pubsubTopic, c.contentTopic);
    // Looked up before the entry is tested, so a criterion nobody holds is reported even after the
    // peer's last one has gone. A set that exists without this peer is passed over silently.
    if (!set) return err(std::string("Peer was not subscribed to criterion"));
    // Once the entry is gone no set holds the peer: its count was their number.
    if (it == peersSubscribed_.end() || set->erase(peer) == 0) continue;
    if (set->empty()) subscriptions_.erase(c.pubsubTopic, c.contentTopic);
    // Both byte totals fall before `erasePeer` runs; otherwise it would give the same bytes back
    // to the address a second time.
    it->second.criteriaBytes -= sizeOf(c);
    if (!it->second.source.empty()) heldFrom_[it->second.source].bytes -= sizeOf(c);
    if (--it->second.criteriaCount == 0) {
      erasePeer(it);
      // Erasing made the iterator invalid; the end value tells the remaining rounds that no entry
      // is left to update.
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

// Costs no walk over the index: the peer's set entries stay, hidden from lookups by the missing
// entry. `peer` is read again after the erase, so it must not refer to the erased entry's own key.
void FilterSubscriptions::removePeer(const PeerId& peer) {
  RAVO_DEBUG("removePeer", (currentPeerIds, currentPeerIds()), (peerId, shortLog(peer)));
  if (auto it = peersSubscribed_.find(peer); it != peersSubscribed_.end()) {
    erasePeer(it);
    removedPeers_.insert(peer);
  }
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
  // Collected as copies first, because erasing inside the loop would invalidate the iterator it
  // stands on.
  std::vector<PeerId> expired;
  for (const auto& [p, data] : peersSubscribed_)
    if (!isLive(data, at)) expired.push_back(p);
  for (const auto& p : expired) erasePeer(peersSubscribed_.find(p));
  subscriptions_.eraseFromAll([&](const PeerId& p) {
    auto e = peersSubscribed_.find(p);
    return e == peersSubscribed_.end() || !isLive(e->second, at);
  });
  // Every set has just been swept of peers without an entry, so no leftovers remain to be
  // remembered.
  removedPeers_.clear();
  RAVO_DEBUG("after cleanUp", (currentPeerIds, currentPeerIds()));
}

std::vector<PeerId> FilterSubscriptions::findSubscribedPeers(std::string_view pubsubTopic,
                                                             std::string_view contentTopic) const {
  std::vector<PeerId> found;
  if (const auto* set = subscriptions_.find(pubsubTopic, contentTopic)) {
    const Moment at = clock_();
    found.reserve(set->size());
    for (const auto& p : *set) {
      auto e = peersSubscribed_.find(p);
      // A set may still name peers that were removed or have expired since the last `cleanUp`;
      // both are left out here, so pushes do not depend on how often that runs.
      if (e != peersSubscribed_.end() && isLive(e->second, at)) found.push_back(p);
    }
  }
  RAVO_DEBUG("findSubscribedPeers result", (pubsubTopicBytes, pubsubTopic.size()),
             (contentTopicBytes, contentTopic.size()), (tableCriteria, subscriptions_.size()),
             (found_peers, fullIds(found)));
  return found;
}

// Searches every set, as an entry stores only a count and not its criteria; a count of 0 spares
// the walk. A peer taken out by `removePeer` gets an empty list even while old sets still hold it.
std::vector<FilterCriterion> FilterSubscriptions::getPeerSubscriptions(const PeerId& peer) const {
  std::vector<FilterCriterion> out;
  auto it = peersSubscribed_.find(peer);
  if (it == peersSubscribed_.end() || it->second.criteriaCount == 0) return out;
  for (const auto& [pubsubTopic, sets] : subscriptions_.byPubsubTopic())
    for (const auto& [contentTopic, peers] : sets)
      if (peers.contains(peer)) out.push_back(FilterCriterion{pubsubTopic, contentTopic});
  return out;
}

}  // namespace ravo

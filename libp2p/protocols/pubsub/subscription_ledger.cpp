/*
 * Keeps running totals of topics and name bytes per peer and per source address, and decides from
 * them whether one more subscription fits. `admit` checks every bound before it touches a total;
 * `release` and `forget` take the same amounts out of the peer's record, its address's record and
 * the process-wide gauge. The ledger sees name lengths, not names, so its totals hold only while
 * the caller pairs each admitted topic with one removal.
 */
#include "libp2p/protocols/pubsub/subscription_ledger.h"

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p pubsub");

// Built on the first call and shared by every ledger in the process.
Counter& subscriptionsRefused() {
  static std::shared_ptr<Counter> c = newCounter(
      "libp2p_pubsub_subscriptions_refused",
      "subscriptions of remote peers not recorded, past a bound of topic names", {"reason"});
  return *c;
}

Gauge& subscriptionNameBytes() {
  static std::shared_ptr<Gauge> g =
      newGauge("libp2p_pubsub_subscription_name_bytes",
               "bytes of the topic names recorded for the subscriptions of remote peers");
  return *g;
}

SubscriptionLedger::SubscriptionLedger(std::function<std::string(const PeerId&)> sourceOf,
                                       SubscriptionLimits limits)
    : limits(limits), sourceOf_(std::move(sourceOf)) {}

SubscriptionLedger::~SubscriptionLedger() {
  // The gauge outlives this ledger, so whatever is still counted here has to be withdrawn from it.
  change(-bytes_);
}

// Moves `bytes_` and the gauge by the same signed amount, which keeps the gauge equal to the sum
// over live ledgers.
void SubscriptionLedger::change(int64_t bytes) {
  if (bytes == 0) return;
  bytes_ += bytes;
  incGauge(subscriptionNameBytes(), {}, static_cast<double>(bytes));
}

// A topic admitted twice is counted twice, as nothing here can recognise a repeat.
SubscriptionRefusal SubscriptionLedger::admit(const PeerId& peer, size_t nameBytes,
                                              int64_t mostTopics, bool followed) {
  const auto size = static_cast<int64_t>(nameBytes);
  auto known = peers_.find(peer);
  const Share held = known == peers_.end() ? Share{} : static_cast<const Share&>(known->second);
  // `followed` lifts only this length bound; the name still counts towards the byte shares below.
  if (!followed && size > limits.nameBytes) {
    refused(SubscriptionRefusal::topic_length, peer, {}, nameBytes, limits.nameBytes);
    return SubscriptionRefusal::topic_length;
  }
  // With `mostTopics` 1024, a peer holding 1023 gets its last topic and the next one is refused.
  if (held.topics >= mostTopics) {
    refused(SubscriptionRefusal::peer_topics, peer, {}, nameBytes, mostTopics);
    return SubscriptionRefusal::peer_topics;
  }
  if (held.bytes + size > limits.bytesPerPeer) {
    refused(SubscriptionRefusal::peer_bytes, peer, {}, nameBytes, limits.bytesPerPeer);
    return SubscriptionRefusal::peer_bytes;
  }
  // A recorded peer keeps the source stored with it, so later topics are charged where the first
  // was, even if the lookup would now answer differently. Without a lookup function, all peers
  // fall under one shared source.
  std::string source = known != peers_.end() ? known->second.source
                       : sourceOf_           ? sourceOf_(peer)
                                             : std::string();
  auto address = addresses_.find(source);
  const Share fromAddress = address == addresses_.end() ? Share{} : address->second;
  if (fromAddress.topics >= limits.topicsPerAddress) {
    refused(SubscriptionRefusal::address_topics, peer, source, nameBytes, limits.topicsPerAddress);
    return SubscriptionRefusal::address_topics;
  }
  // By default, two peers of one source holding 65536 bytes each fill its 131072, so a third
  // peer's one-byte name is refused.
  if (fromAddress.bytes + size > limits.bytesPerAddress) {
    refused(SubscriptionRefusal::address_bytes, peer, source, nameBytes, limits.bytesPerAddress);
    return SubscriptionRefusal::address_bytes;
  }
  // Records are created only after every check has passed, so a refusal leaves no empty ones.
  // `source` is copied here before the next line moves it away.
  if (known == peers_.end()) known = peers_.emplace(peer, PeerShare{{}, source}).first;
  if (address == addresses_.end()) address = addresses_.emplace(std::move(source), Share{}).first;
  for (Share* s : {static_cast<Share*>(&known->second), &address->second}) {
    ++s->topics;
    s->bytes += size;
  }
  change(size);
  return SubscriptionRefusal::none;
}

// `nameBytes` must be the length given to `admit`; a different one would skew all three totals.
void SubscriptionLedger::release(const PeerId& peer, size_t nameBytes) {
  auto known = peers_.find(peer);
  if (known == peers_.end()) return;
  const auto size = static_cast<int64_t>(nameBytes);
  PeerShare& share = known->second;
  auto address = addresses_.find(share.source);
  share.topics -= 1;
  share.bytes -= size;
  if (address != addresses_.end()) {
    address->second.topics -= 1;
    address->second.bytes -= size;
    // Topics decide when a record goes, not bytes, since an empty name counts as a topic of zero
    // bytes.
    if (address->second.topics <= 0) addresses_.erase(address);
  }
  change(-size);
  if (share.topics <= 0) peers_.erase(known);
}

void SubscriptionLedger::forget(const PeerId& peer) {
  auto known = peers_.find(peer);
  if (known == peers_.end()) return;
  // Refers into the map's record, which is therefore erased last.
  const PeerShare& share = known->second;
  if (auto address = addresses_.find(share.source); address != addresses_.end()) {
    address->second.topics -= share.topics;
    address->second.bytes -= share.bytes;
    if (address->second.topics <= 0) addresses_.erase(address);
  }
  change(-share.bytes);
  peers_.erase(known);
}

void SubscriptionLedger::refused(SubscriptionRefusal why, const PeerId& peer,
                                 const std::string& source, size_t nameBytes, int64_t limit) {
  incCounter(subscriptionsRefused(), {enumName(why)});
  const bool ofAddress =
      why == SubscriptionRefusal::address_topics || why == SubscriptionRefusal::address_bytes;
  // The key joins the reason with the peer or address, so a peer refused for two reasons can be
  // logged for each. The counter above still rises every time.
  if (!logged_.first(std::string(enumName(why)) + " " + (ofAddress ? source : toString(peer))))
    return;
  if (ofAddress)
    RAVO_INFO("ignoring subscriptions past the share of topics of an address",
              (peer, shortLog(peer)), (address, source), (reason, enumName(why)),
              (topicBytes, nameBytes), (limit, limit));
  else
    RAVO_DEBUG("ignoring subscriptions past the share of topics of a peer", (peer, shortLog(peer)),
               (reason, enumName(why)), (topicBytes, nameBytes), (limit, limit));
}

// Like the three lookups after it, answers 0 for an unknown key and inserts nothing.
int64_t SubscriptionLedger::topicsOf(const PeerId& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.topics;
}

int64_t SubscriptionLedger::bytesOf(const PeerId& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.bytes;
}

int64_t SubscriptionLedger::topicsFrom(const std::string& source) const {
  auto it = addresses_.find(source);
  return it == addresses_.end() ? 0 : it->second.topics;
}

int64_t SubscriptionLedger::bytesFrom(const std::string& source) const {
  auto it = addresses_.find(source);
  return it == addresses_.end() ? 0 : it->second.bytes;
}

namespace {
// Touches both accessors at load, so the metrics exist before the first refusal or recorded name.
const DeclareAtLoad declared{[] {
  subscriptionsRefused();
  subscriptionNameBytes();
}};
}  // namespace

}  // namespace ravo

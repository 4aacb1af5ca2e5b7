/*
 * Runs a repeating pass that trims surplus inbound relay peers and dials new ones while outbound
 * is short, then pauses for a time worked out from the counts. A pass either works shard by shard
 * or ignores shards, and in both cases it does nothing while the node is offline. Both kinds count
 * peers with connectedPeers, prune before they dial, shuffle their candidates, limit them through
 * BroughtShares, and dial in batches that are awaited one after another.
 */
#include "ravo/node/peer_manager/peer_manager.h"

#include <algorithm>
#include <unordered_set>

#include "foundation/quillspire/log.h"
#include "libp2p/crypto/shuffle.h"
#include "ravo/node/peer_manager/peer_manager_shared.h"
#include "ravo/ravo_relay/codec.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node peer_manager");

using namespace peer_manager_detail;

// ---- relay connectivity ----

namespace {

// The dials of one pass charged to the addresses that brought their peers.
class BroughtShares {
 public:
  explicit BroughtShares(PeerManager& pm) : pm_(pm) {}
  // Whether the pass may dial the peer, charging its bringer if so.
  bool take(const PeerId& peerId) {
    // An empty source is charged to nobody, so such peers are never refused here. The counts live
    // as long as this object, which each pass creates anew.
    const std::string source = pm_.broughtBy(peerId);
    if (source.empty()) return true;
    // The lookup creates a zero count for a new source. With a share of 2, the first two peers of
    // a source pass and the third is refused without raising the count.
    int64_t& taken = taken_[source];
    if (taken >= pm_.broughtDialShare()) return false;
    ++taken;
    return true;
  }

 private:
  PeerManager& pm_;
  std::unordered_map<std::string, int64_t> taken_;
};

}  // namespace

// The pause is 30 seconds scaled by the worse of two factors: how full outbound is, and how little
// inbound exceeds its target. With 15 inbound for a target of 10 the inbound factor is 0.5, with 8
// outbound of 10 the other is 0.8, so the pause is 15 seconds.
Duration PeerManager::connectivitySleep(size_t inRelay, size_t outRelay, int64_t inTarget,
                                        int64_t outTarget) {
  const double excess = std::max<double>(static_cast<double>(inRelay) - inTarget, 0);
  const double inFactor = 1.0 - std::min(excess / static_cast<double>(inTarget), 1.0);
  const double outFactor = std::min(static_cast<double>(outRelay) / outTarget, 1.0);
  const auto secs = static_cast<int64_t>(30.0 * std::min(outFactor, inFactor));
  // The cast above drops fractions, so 1 outbound of 40 gives 0.75 and then 0. The floor of one
  // second keeps the loop from spinning.
  return std::max(seconds(secs), seconds(1));
}

// Splits both totals evenly, rounding down: 20 inbound and 10 outbound over 3 shards give 6 and 3.
// A count of zero is treated as one shard, which avoids dividing by zero.
std::pair<int64_t, int64_t> PeerManager::shardTargets(size_t shardCount) const {
  const auto n = static_cast<int64_t>(std::max<size_t>(1, shardCount));
  // With more shards than targets a plain division gives 0, and no shard would
  // ever be short of peers.
  return {std::max<int64_t>(1, inRelayPeersTarget / n),
          std::max<int64_t>(1, outRelayPeersTarget / n)};
}

Future<void, CancelOnly> PeerManager::relayConnectivityLoop() {
  Rc<PeerManager> self(this);
  RAVO_TRACE("Starting relay connectivity loop");
  while (started) {
    if (shardedPeerManagement)
      co_await manageRelayPeers();
    else
      co_await connectToRelayPeers();
    // Counted after the pass, so the pause reflects what its dials achieved.
    auto [in, out] = connectedPeers(RavoRelayCodec);
    auto pause = connectivitySleep(in.size(), out.size(), inRelayPeersTarget, outRelayPeersTarget);
    co_await sleepAsync(pause);
  }
}

Future<void, CancelOnly> PeerManager::manageRelayPeers() {
  Rc<PeerManager> self(this);
  // Without shards there are no per-shard targets, so the pass neither prunes nor dials.
  if (!getShards || getShards().empty()) co_return;
  if (!online) {
    if (offline_.found())
      RAVO_ERROR("manageRelayPeers: won't attempt new connections - node is offline");
    co_return;
  }
  if (const int64_t passes = offline_.ended())
    RAVO_INFO("manageRelayPeers: node is online, attempting new connections again",
              (offlinePasses, passes));
  auto& store = peerStore();
  const auto cluster = static_cast<uint16_t>(ravoMetadata ? ravoMetadata->clusterId : 0);
  std::vector<PeerId> toConnect;
  std::unordered_set<PeerId> chosen;
  BroughtShares shares(*this);
  int64_t pruneCount = 0;
  auto [in, out] = connectedPeers(RavoRelayCodec);
  const auto shards = getShards();
  // Plain variables: the log statements' lambdas capture them.
  const auto targets = shardTargets(shards.size());
  const int64_t inTarget = targets.first, outTarget = targets.second;
  for (uint16_t shard : shards) {
    auto onShard = [&](const std::vector<PeerId>& list) {
      return static_cast<int64_t>(std::count_if(list.begin(), list.end(), [&](const PeerId& p) {
        return hasShard(store, p, cluster, shard);
      }));
    };
    const int64_t shardIn = onShard(in), shardOut = onShard(out);
    // Positive values mean too many inbound and too few outbound. With targets of 3 and 2, a shard
    // with 5 inbound and none outbound adds 2 to the prune count and looks for 2 peers to dial.
    const int64_t inDiff = shardIn - inTarget, outDiff = outTarget - shardOut;
    if (inDiff > 0) pruneCount += inDiff;
    if (outDiff <= 0) continue;
    // Ids, not records: a pass copies only the records of the peers it dials.
    auto candidates = getPeerIdsByShard(store, cluster, shard);
    const size_t known = candidates.size();
    std::erase_if(candidates,
                  [&](const PeerId& p) { return isConnected(store, p) || !canBeConnected(p); });
    const size_t connectable = candidates.size();
    std::erase_if(candidates,
                  [&](const PeerId& p) { return !hasCapability(store, p, Capabilities::Relay); });
    RAVO_DEBUG("Sharded Peer Management", (shard, shard),
               (connectable, countPair(connectable, static_cast<int64_t>(known))),
               (relayConnectable, countPair(candidates.size(), static_cast<int64_t>(known))),
               (relayInboundTarget, countPair(static_cast<size_t>(shardIn), inTarget)),
               (relayOutboundTarget, countPair(static_cast<size_t>(shardOut), outTarget)));
    shuffle(*rng_, candidates);
    int64_t picked = 0;
    for (size_t i = 0; i < candidates.size() && picked < outDiff; ++i) {
      const PeerId& candidate = candidates[i];
      // A peer already chosen for an earlier shard serves this one too, and the order of the tests
      // keeps it from being charged twice. A refused peer does not use up a pick, so the search
      // moves on to the next candidate.
      if (!chosen.contains(candidate) && !shares.take(candidate)) continue;
      ++picked;
      RAVO_TRACE("Peer To Connect To", (peerId, fullId(candidate)));
      if (chosen.insert(candidate).second) toConnect.push_back(candidate);
    }
  }
  // Comes before the early return, so surplus inbound peers go even when there is nobody to dial.
  co_await pruneInRelayConns(pruneCount);
  if (toConnect.empty()) co_return;
  std::vector<Rc<RemotePeerInfo>> records;
  for (const auto& id : toConnect) records.push_back(ravo::getPeer(store, id));
  for (size_t start = 0; start < records.size(); start += MaxParallelDials) {
    std::vector<Rc<RemotePeerInfo>> batch(
        records.begin() + static_cast<std::ptrdiff_t>(start),
        records.begin() +
            static_cast<std::ptrdiff_t>(std::min(records.size(), start + MaxParallelDials)));
    std::vector<std::string> ids;
    for (const auto& p : batch) ids.push_back(fullId(p->peerId));
    RAVO_TRACE("Connecting to Peers", (peerIds, ids));
    auto dialed =
        connectToNodes(std::move(batch), DefaultDialTimeout, std::string(DefaultDialSource));
    co_await dialed;
  }
}

Future<void, CancelOnly> PeerManager::connectToRelayPeers() {
  Rc<PeerManager> self(this);
  if (!online) {
    if (offline_.found())
      RAVO_ERROR("connectToRelayPeers: won't attempt new connections - node is offline");
    co_return;
  }
  if (const int64_t passes = offline_.ended())
    RAVO_INFO("connectToRelayPeers: node is online, attempting new connections again",
              (offlinePasses, passes));
  auto [in, out] = connectedPeers(RavoRelayCodec);
  if (static_cast<int64_t>(in.size()) > inRelayPeersTarget)
    co_await pruneInRelayConns(static_cast<int64_t>(in.size()) - inRelayPeersTarget);
  if (static_cast<int64_t>(out.size()) >= outRelayPeersTarget) co_return;
  // Ids, not records: a pass copies only the records of the peers it dials.
  auto candidates = getDisconnectedPeerIds(peerStore());
  std::erase_if(candidates, [&](const PeerId& p) { return !canBeConnected(p); });
  // Shuffled before the shares are taken, so chance decides which peers of a source fit in its
  // share.
  shuffle(*rng_, candidates);
  BroughtShares shares(*this);
  std::erase_if(candidates, [&](const PeerId& p) { return !shares.take(p); });
  size_t index = 0;
  // The subtraction cannot wrap, because the return above leaves only outbound counts below the
  // target. With a target of 10, 7 connected and 20 candidates, at most 3 are dialled; failed
  // dials are not replaced in this pass.
  size_t pending =
      std::min<size_t>(candidates.size(), static_cast<size_t>(outRelayPeersTarget) - out.size());
  while (pending > 0 && static_cast<int64_t>(out.size()) < outRelayPeersTarget) {
    const size_t n = std::min(pending, MaxParallelDials);
    std::vector<Rc<RemotePeerInfo>> batch;
    for (size_t i = index; i < index + n; ++i)
      batch.push_back(ravo::getPeer(peerStore(), candidates[i]));
    auto dialed =
        connectToNodes(std::move(batch), DefaultDialTimeout, std::string(DefaultDialSource));
    co_await dialed;
    // Recounted after each batch, so the loop stops early if the target has been reached by other
    // means.
    out = connectedPeers(RavoRelayCodec).second;
    index += n;
    pending -= n;
  }
}

// ---- connection counting ----

std::pair<std::vector<PeerId>, std::vector<PeerId>> PeerManager::connectedPeers(
    std::string_view proto) const {
  // Holds one entry per matching connection, so a peer with two of them appears twice, or once in
  // each list. The side depends on who opened the connection, not the stream, and an empty
  // protocol matches every connection.
  std::pair<std::vector<PeerId>, std::vector<PeerId>> out;
  for (const auto& [id, muxers] : sw->connManager->muxed)
    for (const auto& muxer : muxers) {
      if (!proto.empty()) {
        auto streams = muxer->getStreams();
        if (std::none_of(streams.begin(), streams.end(),
                         [&](const Rc<Connection>& s) { return s->protocol == proto; }))
          continue;
      }
      (muxer->connection->transportDir == Direction::In ? out.first : out.second).push_back(id);
    }
  return out;
}

}  // namespace ravo

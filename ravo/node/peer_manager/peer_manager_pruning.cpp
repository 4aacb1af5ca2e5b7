#include "ravo/node/peer_manager/peer_manager.h"

#include <map>
#include <unordered_set>

#include "foundation/quillspire/log.h"
#include "libp2p/crypto/shuffle.h"
#include "ravo/ravo_enr/sharding.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node peer_manager");

// ---- pruning ----

void PeerManager::prunePeerStore() {
  auto& store = peerStore();
  // Every book counts, so a peer that no address book holds is no way past
  // the capacity.
  const int64_t numPeers = static_cast<int64_t>(store.peerCount());
  const int64_t capacity = getCapacity(store);
  if (numPeers <= capacity) return;
  RAVO_TRACE("Peer store capacity exceeded", (numPeers, numPeers), (capacity, capacity));
  const size_t pruningCount = static_cast<size_t>(numPeers - capacity);
  std::vector<PeerId> toPrune;
  std::unordered_set<PeerId> chosen;
  auto full = [&] { return toPrune.size() >= pruningCount; };
  auto take = [&](const PeerId& id) {
    if (chosen.insert(id).second) toPrune.push_back(id);
  };

  for (const auto& [id, failures] : store.book<NumberFailedConnBook>().book) {
    if (failures < maxFailedAttempts) continue;
    if (full()) break;
    take(id);
  }

  auto disconnected = getDisconnectedHeldIds(store);
  shuffle(*rng_, disconnected);
  std::vector<PeerId> shardless;
  std::map<uint16_t, std::vector<PeerId>> byShard;
  const auto& enrs = store.book<ENRBook>().book;
  for (const auto& id : disconnected) {
    std::optional<RelayShards> shards;
    if (auto it = enrs.find(id); it != enrs.end())
      if (auto typed = toTyped(it->second); typed.isOk()) shards = relaySharding(typed.value());
    if (!shards) {
      shardless.push_back(id);
      continue;
    }
    for (auto s : shards->shardIds) byShard[s].push_back(id);
  }
  for (const auto& id : shardless) {
    if (full()) break;
    take(id);
  }
  // Each shard keeps at least the average list length: only its excess over the
  // average is taken, from the start of its list.
  size_t total = 0;
  for (const auto& [_, list] : byShard) total += list.size();
  const size_t average = total / std::max<size_t>(1, byShard.size());
  for (const auto& [_, list] : byShard) {
    const size_t allowance = list.size() > average ? list.size() - average : 0;
    for (size_t i = 0; i < allowance && !full(); ++i) take(list[i]);
    if (full()) break;
  }

  // Each peer leaves the storage with its last book (the census handler).
  for (const auto& id : toPrune) deletePeer(store, id);
  RAVO_TRACE("Finished pruning peer store", (beforeNumPeers, numPeers),
             (afterNumPeers, store.peerCount()), (capacity, capacity), (pruned, toPrune.size()));
}

Future<void, CancelOnly> PeerManager::prunePeerStoreLoop() {
  Rc<PeerManager> self(this);
  RAVO_TRACE("Starting prune peerstore loop");
  while (started) {
    prunePeerStore();
    co_await sleepAsync(PrunePeerStoreInterval);
  }
}

}  // namespace ravo

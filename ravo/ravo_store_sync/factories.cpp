#include "ravo/ravo_store_sync/factories.h"

#include "ravo/node/peer_manager/peer_manager.h"

namespace ravo {

namespace {

std::function<Future<std::optional<Rc<Connection>>, CancelOnly>(PeerId)> dialer(
    Rc<PeerManager> pm, std::string_view codec) {
  return [pm, codec = std::string(codec)](PeerId peer) {
    return pm->dialPeer(std::move(peer), codec, DefaultDialTimeout, "api");
  };
}

PeerId localPeerOf(const PeerManager& pm) {
  return pm.sw->peerInfo->peerId;
}

}  // namespace

void addStoreSyncFactories(ProtocolFactories& f, SyncClock clock) {
  f.syncReconciliation = [clock](std::vector<PubsubTopic> pubsubTopics,
                                 std::vector<ContentTopic> contentTopics, Rc<PeerManager> pm,
                                 Rc<ArchivePort> archive, Duration range, Duration interval,
                                 Duration jitter,
                                 SyncQueues queues) -> Future<Made<SyncReconciliationPort>> {
    SyncPeers peers{[pm]() -> std::optional<PeerId> {
                      auto peer = pm->selectPeer(std::string(SyncReconciliationCodec));
                      if (!peer) return std::nullopt;
                      return (*peer)->peerId;
                    },
                    dialer(pm, SyncReconciliationCodec)};
    SyncReconciliation::Settings settings{std::move(pubsubTopics), std::move(contentTopics), range,
                                          interval, jitter};
    auto made = co_await SyncReconciliation::create(
        std::move(settings), archive, std::move(peers), clock, queues.ids, queues.wants,
        queues.needs, queues.wanted, localPeerOf(*pm));
    co_return ok(Rc<SyncReconciliationPort>(made));
  };
  f.syncTransfer = [clock](Rc<PeerManager> pm, Rc<ArchivePort> archive, SyncQueues queues,
                           Rc<SyncReconciliationPort> reconciliation,
                           std::vector<PubsubTopic> pubsubTopics,
                           std::vector<ContentTopic> contentTopics, SyncValidate validate) {
    SyncTransfer::Links links;
    links.archive = std::move(archive);
    links.dial = dialer(pm, SyncTransferCodec);
    links.ids = queues.ids;
    links.localWants = queues.wants;
    links.remoteNeeds = queues.needs;
    links.wanted = queues.wanted;
    links.stored = [reconciliation](const SyncID& id) { return reconciliation->contains(id); };
    links.pubsubTopics.insert(pubsubTopics.begin(), pubsubTopics.end());
    links.contentTopics.insert(contentTopics.begin(), contentTopics.end());
    links.validate = std::move(validate);
    links.monotonicClock = clock.monotonic;
    links.localPeer = localPeerOf(*pm);
    return Rc<SyncTransferPort>(SyncTransfer::create(std::move(links)));
  };
}

}  // namespace ravo

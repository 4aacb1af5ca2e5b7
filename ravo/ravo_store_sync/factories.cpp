/*
 * Connects the synchronisation services to the node by filling in two callables that build the
 * reconciliation and the transfer service from what the node passes them. The two services meet
 * through the queues and the wanted set handed to both. The reconciliation service has to exist
 * first, because the transfer factory takes it as an argument and asks it which messages are
 * stored. Both dial through dialWithin, on the clock captured here.
 */
#include "ravo/ravo_store_sync/factories.h"

#include "dravent/asyncfutures.h"
#include "dravent/errors.h"
#include "libp2p/source_address.h"
#include "ravo/node/peer_manager/peer_manager.h"

namespace ravo {

namespace {

// The peer manager's dial, limited to 10 s of the sync's own clock: a silent
// peer must fail the session on the clock its schedule runs on. The manager's
// own limit stays as a backstop.
Future<std::optional<Rc<Connection>>, CancelOnly> dialWithin(Rc<PeerManager> pm, PeerId peer,
                                                             std::string codec, SyncClock clock) {
  auto dialing = pm->dialPeer(std::move(peer), std::move(codec), DefaultDialTimeout, "api");
  auto limit = clock.sleep(DefaultDialTimeout);
  auto first = race(dialing, limit);
  co_await awaitFinished(first);
  // Read before the clean-up below: a cancellation of this call is remembered and thrown on only
  // after both futures have ended, so that neither the dial nor the timer outlives the call.
  const bool stopped = first.cancelled();
  if (!dialing.finished()) co_await cancelAndWait(dialing);
  if (!limit.finished()) co_await cancelAndWait(limit);
  if (stopped) throw CancelledError();
  // Reached both when the limit won and when the dial failed; the caller sees nullopt either way.
  // A dial that still completed alongside the limit has its result returned.
  if (!dialing.completed()) co_return std::nullopt;
  co_return dialing.value();
}

std::function<Future<std::optional<Rc<Connection>>, CancelOnly>(PeerId)> dialer(
    Rc<PeerManager> pm, std::string_view codec, SyncClock clock) {
  // The codec is copied into a string, so the callable does not depend on the characters behind
  // the caller's view, and the captured pm keeps the peer manager alive as long as the callable.
  return [pm, codec = std::string(codec), clock](PeerId peer) {
    return dialWithin(pm, std::move(peer), codec, clock);
  };
}

PeerId localPeerOf(const PeerManager& pm) {
  return pm.sw->peerInfo->peerId;
}

// The source address of the peer's connection: the session that queued its
// needs ran on it.
std::function<std::string(const PeerId&)> addressOf(Rc<PeerManager> pm) {
  return [pm](const PeerId& peer) {
    Rc<Muxer> muxer = pm->sw->connManager->selectMuxer(peer);
    return muxer && muxer->connection ? sourceAddressOf(*muxer->connection)
                                      : std::string(NoIpSource);
  };
}

}  // namespace

void addStoreSyncFactories(ProtocolFactories& f, SyncClock clock) {
  f.syncReconciliation = [clock](std::vector<PubsubTopic> pubsubTopics,
                                 std::vector<ContentTopic> contentTopics, Rc<PeerManager> pm,
                                 Rc<ArchivePort> archive, Duration range, Duration interval,
                                 Duration jitter, SyncQueues queues,
                                 Rc<ReplyBudget> replyBudget) -> Future<Made<SyncReconciliationPort>> {
    SyncPeers peers{[pm]() -> std::optional<PeerId> {
                      auto peer = pm->selectPeer(std::string(SyncReconciliationCodec));
                      if (!peer) return std::nullopt;
                      return (*peer)->peerId;
                    },
                    dialer(pm, SyncReconciliationCodec, clock)};
    SyncReconciliation::Settings settings{std::move(pubsubTopics), std::move(contentTopics), range,
                                          interval, jitter};
    auto made = co_await SyncReconciliation::create(
        std::move(settings), archive, std::move(peers), clock, queues.ids, queues.wants,
        queues.needs, queues.wanted, localPeerOf(*pm), std::move(replyBudget));
    // A failed archive read does not show here: create logs it and goes on with an empty storage.
    co_return ok(Rc<SyncReconciliationPort>(made));
  };
  f.syncTransfer = [clock](Rc<PeerManager> pm, Rc<ArchivePort> archive, SyncQueues queues,
                           Rc<SyncReconciliationPort> reconciliation,
                           std::vector<PubsubTopic> pubsubTopics,
                           std::vector<ContentTopic> contentTopics, SyncValidate validate) {
    SyncTransfer::Links links;
    links.archive = std::move(archive);
    links.dial = dialer(pm, SyncTransferCodec, clock);
    links.ids = queues.ids;
    links.localWants = queues.wants;
    links.remoteNeeds = queues.needs;
    links.wanted = queues.wanted;
    // Holds the reconciliation service alive for as long as the transfer keeps this link.
    links.stored = [reconciliation](const SyncID& id) { return reconciliation->contains(id); };
    links.pubsubTopics.insert(pubsubTopics.begin(), pubsubTopics.end());
    links.contentTopics.insert(contentTopics.begin(), contentTopics.end());
    links.validate = std::move(validate);
    links.monotonicClock = clock.monotonic;
    links.localPeer = localPeerOf(*pm);
    links.addressOf = addressOf(pm);
    return Rc<SyncTransferPort>(SyncTransfer::create(std::move(links)));
  };
}

}  // namespace ravo

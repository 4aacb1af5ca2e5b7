// `RavoNode`: the one object that stands for a running node. It holds the
// switch, the peer manager, the node's record and announced addresses, and one
// field per protocol that can be mounted on it (null: not mounted); every
// node-level operation (ravo/node/api/) takes the node first and works through
// these fields. This module also starts and stops the node in their fixed
// orders, rewrites wildcard announced addresses to the host's primary address,
// and mounts the auxiliary protocols (metadata, automatic sharding, store
// synchronisation, rendezvous, mix).
//
// Protocols of later modules are held through their ports (ravo/node/ports/)
// and made by the `ProtocolFactories` the application gives the node; an
// empty factory makes its mount fail with "<feature> is not available in this
// build".
//
// Tasks: the starts the node does not await, the peer-exchange loop and the
// pings run in `tasks`, each in a catch-and-log wrapper; `stop` and `close`
// cancel and await them, and both stop the archive and the peer-exchange service's cache loop,
// which run from their mounts. Closures the node hands out (shard and capability getters, topic
// and query handlers) hold a plain back-pointer: every holder is owned by the node or its switch
// and is stopped before the node goes.
//
// Belongs to the node's loop; nothing locks. The owner keeps the node alive
// until `close` has completed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/eth/p2p/discoveryv5/enr.h"
#include "dravent/asyncsync.h"
#include "dravent/taskset.h"
#include "foundation/errors.h"
#include "foundation/fields.h"
#include "foundation/metrics.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/multiaddress.h"
#include "libp2p/protocols/ping.h"
#include "libp2p/switch.h"
#include "ravo/common/rate_limit/setting.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/node/protocol_factories.h"
#include "ravo/node/subscription.h"
#include "ravo/ravo_core/topics/sharding.h"
#include "ravo/ravo_relay/protocol.h"

namespace ravo {

// A mount that could not create its protocol.
RAVO_ERROR_CLASS(RavoNodeError, CatchableError);

struct RavoInfo {
  std::vector<std::string> listenAddresses;
  std::string enrUri;
  Opt<std::string> mixPubKey;
};
RAVO_FIELDS(RavoInfo, listenAddresses, enrUri, mixPubKey)

// Node metrics, declared once.
Counter& ravoNodeMessages();
Gauge& ravoVersionGauge();
Counter& ravoNodeErrors();
Gauge& ravoLightpushPeers();
Gauge& ravoFilterPeers();
Gauge& ravoStorePeers();
Gauge& ravoPxPeers();
Histogram& ravoMessageSizeHistogram();

// Finds the host's primary IPv4 address, or why it could not.
using PrimaryAddressProbe = std::function<Result<std::string, std::string>()>;
// A UDP socket connected (nothing is sent) to `host`:`port`, whose local
// address is read; the default probe asks about 8.8.8.8:80.
Result<std::string, std::string> udpPrimaryIpv4(const std::string& host, uint16_t port);

class RavoNode : public RcObject {
 public:
  static Rc<RavoNode> init(std::vector<MultiAddress> announcedAddresses, Record enr, Rc<Switch> sw,
                           Rc<PeerManager> peerManager, ProtocolRateLimitSettings rateLimitSettings,
                           HmacDrbgRef rng);
  ~RavoNode() override;

  Rc<PeerManager> peerManager;
  Rc<Switch> sw;
  Rc<RavoRelay> ravoRelay;
  Rc<ArchivePort> ravoArchive;
  Rc<LegacyArchivePort> ravoLegacyArchive;
  // Both archives keep their rows in one store (set by the set-up that mounts
  // the legacy archive on it): relayed messages then go to the legacy archive
  // only, and the archive reads them from the shared rows.
  bool archivesShareStore = false;
  Rc<RavoLegacyStorePort> ravoLegacyStore;
  Rc<RavoLegacyStoreClientPort> ravoLegacyStoreClient;
  Rc<RavoStorePort> ravoStore;
  Rc<RavoStoreClientPort> ravoStoreClient;
  Rc<StoreResumePort> ravoStoreResume;
  Rc<SyncReconciliationPort> ravoStoreReconciliation;
  Rc<SyncTransferPort> ravoStoreTransfer;
  Rc<RavoFilterPort> ravoFilter;
  Rc<RavoFilterClientPort> ravoFilterClient;
  Rc<RlnRelayPort> ravoRlnRelay;
  Rc<RavoLegacyLightPushPort> ravoLegacyLightPush;
  Rc<RavoLegacyLightPushClientPort> ravoLegacyLightpushClient;
  Rc<RavoLightPushPort> ravoLightPush;
  Rc<RavoLightPushClientPort> ravoLightpushClient;
  Rc<RavoPeerExchangePort> ravoPeerExchange;
  Rc<RavoPeerExchangeClientPort> ravoPeerExchangeClient;
  MetadataProtocol ravoMetadata;
  Opt<Sharding> ravoAutoSharding;
  Record enr;
  Rc<Ping> libp2pPing;
  HmacDrbgRef rng;
  Rc<RendezvousPort> ravoRendezvous;
  std::vector<MultiAddress> announcedAddresses;
  bool started = false;
  Rc<AsyncEventQueue<SubscriptionEvent>> topicSubscriptionQueue;
  ProtocolRateLimitSettings rateLimitSettings;
  Rc<RavoMixPort> ravoMix;
  // How long each light service (store, filter, lightpush, peer exchange,
  // metadata) waits for a stream's request, and for its reply's room, its
  // peer's taking it and the peer's end; the mounts give them to them.
  Duration lightRequestTimeout = DefaultRequestTimeout;
  Duration lightReplyTimeout = DefaultReplyTimeout;
  // The room all the light services' replies and store sync's reconciliation
  // answers share until their peers take them, by source address and in all;
  // the mounts give it to every one.
  Rc<ReplyBudget> replyBudget = makeRc<ReplyBudget>();
  // The turns of both store services' archive queries: an address runs one
  // query at a time over both, and the node one total of them, which its
  // archives' readers are sized for. The mounts give it to both.
  Rc<StoreQueryTurns> storeQueryTurns = makeRc<StoreQueryTurns>();

  // Where the mounts take their protocols from; set by the application.
  ProtocolFactories factories;
  PrimaryAddressProbe primaryAddressProbe;
  // Unawaited starts, the peer-exchange loop and the pings.
  TaskSet tasks;

  // Runs `task` in `tasks`; a failure is logged under `what`.
  void spawn(Future<void> task, std::string what);

  // Stops the archive and the peer-exchange cache loop, then cancels and
  // awaits every task of the node (teardown; `stop` does all of it too). On a
  // stopped switch it also unmounts every protocol, which would otherwise keep
  // the node alive through the peer manager they hold.
  Future<void, Raises<>> close();

 private:
  friend Future<void> start(Rc<RavoNode> node);
  RavoNode() = default;
  // What the address mapper installed by `start` reads; cleared by `close`.
  std::shared_ptr<RavoNode*> mapperLink;
};

// The live view of the relay's shards; empty while no relay is mounted.
ShardGetter getShardsGetter(RavoNode& node);
// The record's capabilities while a relay is mounted, else none.
CapabilitiesGetter getCapabilitiesGetter(RavoNode& node);
RavoInfo info(RavoNode& node);
Rc<PeerInfo> peerInfo(RavoNode& node);
PeerId peerId(RavoNode& node);

// ---- start and stop ----

Future<void> start(Rc<RavoNode> node);
Future<void> stop(Rc<RavoNode> node);
Future<void> startRelay(Rc<RavoNode> node);
Result<void, std::string> updateAnnouncedAddrWithPrimaryIpAddr(RavoNode& node);
bool isBindIpWithZeroPort(const MultiAddress& address);
// `text` with every whole ip4 component 0.0.0.0 or 127.0.0.1 replaced by `ip`;
// the loopback one only when `wildcardBound` (a transport listens on 0.0.0.0).
std::string mapToPrimary(const std::string& text, const std::string& ip, bool wildcardBound);
Future<void, CancelOnly> connectToNodes(RavoNode& node, std::vector<Rc<RemotePeerInfo>> nodes,
                                        std::string source);
Future<void, CancelOnly> connectToNodes(RavoNode& node, std::vector<std::string> nodes,
                                        std::string source);
// A thread-local generator seeded from the system; tests reseed it.
std::vector<PeerId> selectRandomPeers(std::vector<PeerId> peers, int64_t count);
void seedSelectRandomPeers(uint64_t seed);

// ---- auxiliary mounts ----

// Gives `service` the node's light-service deadlines and reply budget; every
// mount of a light service does, before the service serves a stream.
void useNodeLimits(const RavoNode& node, RequestReplyService& service);

Result<void, std::string> mountMetadata(RavoNode& node, uint32_t clusterId);
Result<void, std::string> mountAutoSharding(RavoNode& node, uint16_t clusterId,
                                            uint32_t shardCount);
Future<Result<void, std::string>> mountStoreSync(Rc<RavoNode> node, uint16_t cluster,
                                                 std::vector<uint16_t> shards,
                                                 std::vector<ContentTopic> contentTopics,
                                                 uint32_t storeSyncRange,
                                                 uint32_t storeSyncInterval,
                                                 uint32_t storeSyncRelayJitter,
                                                 SyncValidate validate = {});
// Fails with the creation error (or the feature's absence); the Error record is kept.
Future<void> mountRendezvous(Rc<RavoNode> node, uint16_t clusterId);
Future<Result<void, std::string>> mountMix(
    Rc<RavoNode> node, uint16_t clusterId, std::array<uint8_t, 32> mixPrivKey,
    std::vector<std::pair<MultiAddress, std::array<uint8_t, 32>>> mixnodes);
// The first announced address with the node's peer id.
std::string mixAddressOf(RavoNode& node);
// Hands the mix its address again, once the announced addresses carry the
// bound ports; without mix it does nothing.
void updateMixAddress(RavoNode& node);

// Registers with the switch, turning an `LPError` into its message.
Result<void, std::string> catchingMount(Switch& sw, Rc<LPProtocol> protocol,
                                        std::optional<std::string_view> codec);

}  // namespace ravo

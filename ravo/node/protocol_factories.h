// `ProtocolFactories`: the constructors the node's mount operations take their
// protocol objects from, one callable per protocol of a later module. The
// application fills it with the real constructors; tests fill it with
// recording fakes. An empty entry means the build lacks the feature: its mount
// creates nothing and fails with "<feature> is not available in this build".
//
// Plain callables; the objects they make belong to the node's loop.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/results.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/switch.h"
#include "ravo/common/rate_limit/setting.h"
#include "ravo/common/reply_budget.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/node/ports/archive_ports.h"
#include "ravo/node/ports/aux_ports.h"
#include "ravo/node/ports/filter_ports.h"
#include "ravo/node/ports/lightpush_ports.h"
#include "ravo/node/ports/peer_exchange_ports.h"
#include "ravo/node/ports/store_ports.h"
#include "ravo/ravo_core/topics/sharding.h"
#include "ravo/ravo_enr/capabilities.h"
#include "ravo/ravo_metadata/metadata_port.h"
#include "ravo/ravo_rln_relay/rln_relay.h"

namespace ravo {

// The metadata protocol is held twice: by the peer manager as its port and by
// the switch as a protocol.
struct MetadataProtocol {
  Rc<RavoMetadataPort> port;
  Rc<RequestReplyService> protocol;
};

using CapabilitiesGetter = std::function<std::vector<Capabilities>()>;

template <class T>
using Made = Result<Rc<T>, std::string>;

struct ProtocolFactories {
  // The drivers and the retention policy pass through the node untouched.
  std::function<Made<ArchivePort>(Rc<RcObject> driver, Rc<RcObject> retentionPolicy)> archive;
  std::function<Made<LegacyArchivePort>(Rc<RcObject> driver)> legacyArchive;
  std::function<Rc<RavoStorePort>(Rc<PeerManager>, HmacDrbgRef, StoreQueryRequestHandler,
                                  Opt<RateLimitSetting>)>
      store;
  std::function<Rc<RavoLegacyStorePort>(Rc<PeerManager>, HmacDrbgRef,
                                        legacy_store::HistoryQueryHandler, Opt<RateLimitSetting>)>
      legacyStore;
  std::function<Rc<RavoStoreClientPort>(Rc<PeerManager>, HmacDrbgRef)> storeClient;
  std::function<Rc<RavoLegacyStoreClientPort>(Rc<PeerManager>, HmacDrbgRef)> legacyStoreClient;
  std::function<Made<StoreResumePort>(Rc<PeerManager>, Rc<ArchivePort>, Rc<RavoStoreClientPort>)>
      storeResume;
  // Its answers take their room in `replyBudget`, the node's.
  std::function<Future<Made<SyncReconciliationPort>>(
      std::vector<PubsubTopic> pubsubTopics, std::vector<ContentTopic> contentTopics,
      Rc<PeerManager>, Rc<ArchivePort>, Duration range, Duration interval, Duration relayJitter,
      SyncQueues queues, Rc<ReplyBudget> replyBudget)>
      syncReconciliation;
  // The reconciliation service answers whether its storage holds a message;
  // the topics are the reconciliation's, and `validate` is what a transferred
  // message passes.
  std::function<Rc<SyncTransferPort>(Rc<PeerManager>, Rc<ArchivePort>, SyncQueues,
                                     Rc<SyncReconciliationPort>, std::vector<PubsubTopic>,
                                     std::vector<ContentTopic>, SyncValidate validate)>
      syncTransfer;
  std::function<Rc<RavoFilterPort>(Rc<PeerManager>, Duration subscriptionTimeout,
                                   uint32_t maxFilterPeers, uint32_t maxFilterCriteriaPerPeer,
                                   Duration messageCacheTTL, Opt<RateLimitSetting>)>
      filter;
  std::function<Rc<RavoFilterClientPort>(Rc<PeerManager>, HmacDrbgRef)> filterClient;
  std::function<Rc<RavoLightPushPort>(Rc<PeerManager>, HmacDrbgRef, PushMessageHandler,
                                      Opt<Sharding>, Opt<RateLimitSetting>)>
      lightpush;
  std::function<Rc<RavoLegacyLightPushPort>(Rc<PeerManager>, HmacDrbgRef, LegacyPushMessageHandler,
                                            Opt<RateLimitSetting>)>
      legacyLightpush;
  std::function<Rc<RavoLightPushClientPort>(Rc<PeerManager>, HmacDrbgRef)> lightpushClient;
  std::function<Rc<RavoLegacyLightPushClientPort>(Rc<PeerManager>, HmacDrbgRef)>
      legacyLightpushClient;
  std::function<Rc<RavoPeerExchangePort>(Rc<PeerManager>, Opt<uint16_t> cluster,
                                         Opt<RateLimitSetting>)>
      peerExchange;
  std::function<Rc<RavoPeerExchangeClientPort>(Rc<PeerManager>)> peerExchangeClient;
  std::function<MetadataProtocol(uint32_t clusterId, ShardGetter)> metadata;
  std::function<Made<RendezvousPort>(Rc<Switch>, Rc<PeerManager>, uint16_t clusterId, ShardGetter,
                                     CapabilitiesGetter)>
      rendezvous;
  std::function<Made<RavoMixPort>(
      std::string mixAddress, Rc<PeerManager>, uint16_t clusterId,
      std::array<uint8_t, 32> mixPrivKey,
      std::vector<std::pair<MultiAddress, std::array<uint8_t, 32>>> mixnodes)>
      mix;
  // Fails with "could not mount the rln-relay protocol: " and the reason.
  std::function<Future<Made<RlnRelayPort>>(RavoRlnConfig, std::optional<RegistrationHandler>)>
      rlnRelay;
};

// "<feature> is not available in this build".
std::string unavailableText(std::string_view feature);

}  // namespace ravo

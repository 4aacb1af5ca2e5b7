// The node's lightpush glue for both versions: mounting the services (with
// the push handler chosen once, from what the node holds at mount time) and
// the clients, and publishing one message through a remote service, the
// node's own service or the mixnet.
//
// Runs on the node's loop; nothing locks.
#pragma once

#include "ravo/node/ravo_node.h"

namespace ravo {

// The handlers a service gets while a relay is mounted: the message gets an
// RLN proof when it has none and RLN is mounted, is validated by the relay's
// validators and published.
PushMessageHandler getRelayPushHandler(Rc<RavoRelay> relay, Rc<RlnRelayPort> rln);
LegacyPushMessageHandler getLegacyRelayPushHandler(Rc<RavoRelay> relay, Rc<RlnRelayPort> rln);
// The message to publish: unchanged when it has a proof or there is no RLN
// relay (a Notice record), else a copy with a proof.
Result<RavoMessage, std::string> checkAndGenerateRLNProof(const Rc<RlnRelayPort>& rln,
                                                          RavoMessage message);

Future<void> mountLightPush(Rc<RavoNode> node, RateLimitSetting rateLimit);
Future<void> mountLegacyLightPush(Rc<RavoNode> node, RateLimitSetting rateLimit);
// The first client stays.
Result<void, std::string> mountLightPushClient(RavoNode& node);
Result<void, std::string> mountLegacyLightPushClient(RavoNode& node);

Future<PushResult> lightpushPublish(Rc<RavoNode> node, Opt<PubsubTopic> pubsubTopic,
                                    RavoMessage message, Rc<RemotePeerInfo> peerOpt, bool mixify);
Future<PushResult> lightpushPublishHandler(Rc<RavoNode> node, PubsubTopic pubsubTopic,
                                           RavoMessage message, Rc<RemotePeerInfo> peer,
                                           bool mixify);
Future<LegacyPushResult> legacyLightpushPublish(Rc<RavoNode> node, Opt<PubsubTopic> pubsubTopic,
                                                RavoMessage message, Rc<RemotePeerInfo> peer);

}  // namespace ravo

// The node's lightpush glue for both versions: mounting the services (with
// the push handler chosen once, from what the node holds at mount time) and
// the clients, and publishing one message through a remote service, the
// node's own service or the mixnet.
//
// Runs on the node's loop; nothing locks.
#pragma once

#include "ravo/node/ravo_node.h"
#include "ravo/ravo_lightpush/callbacks.h"
#include "ravo/ravo_lightpush_legacy/callbacks.h"

namespace ravo {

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

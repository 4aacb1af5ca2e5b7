/*
 * Mounts the push services and their clients on a node, and publishes a single message through
 * whichever of them the node holds. A publish first makes sure that a client or a service is
 * there, then settles the peer and the pubsub topic, and last hands the message to the client,
 * over a mix connection if asked, or to the node's own service. The legacy calls take the same
 * path without mix, without picking a peer, and with plain error texts in place of codes. The
 * relay has to be mounted before the push services, since their handler is picked during the
 * mount.
 */
#include "ravo/node/api/lightpush_api.h"

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node lightpush api");

// Raises when the factory is absent, whereas the client mounts below return that as an error
// result.
Future<void> mountLightPush(Rc<RavoNode> node, RateLimitSetting rateLimit) {
  if (!node->factories.lightpush) throw RavoNodeError(unavailableText("lightpush"));
  RAVO_INFO("mounting light push");
  PushMessageHandler handler;
  if (!node->ravoRelay) {
    RAVO_DEBUG("mounting lightpush without relay (nil)");
    handler = getNilPushHandler();
  } else {
    RAVO_DEBUG("mounting lightpush with relay");
    if (node->ravoRlnRelay)
      RAVO_DEBUG("mounting lightpush with rln-relay");
    else
      RAVO_DEBUG("mounting lightpush without rln-relay");
    // ravoRlnRelay may be null here and is handed on as it is. An RLN relay mounted afterwards
    // does not change this handler.
    handler = getRelayPushHandler(node->ravoRelay, node->ravoRlnRelay);
  }
  auto service = node->factories.lightpush(node->peerManager, node->rng, std::move(handler),
                                           node->ravoAutoSharding, ok(rateLimit));
  // The limits are set before the service is started and before the switch can route a stream to
  // it.
  useNodeLimits(*node, *service);
  node->ravoLightPush = service;
  // On a running node the service starts before it is mounted, so that no stream arrives at one
  // that has not been started.
  if (node->started) co_await service->start();
  node->sw->mount(service, protocolMatcher(std::string(RavoLightPushCodec)));
}

// Takes the same steps in the same order as mountLightPush, but the factory gets no sharding.
Future<void> mountLegacyLightPush(Rc<RavoNode> node, RateLimitSetting rateLimit) {
  if (!node->factories.legacyLightpush) throw RavoNodeError(unavailableText("lightpush"));
  RAVO_INFO("mounting legacy light push");
  LegacyPushMessageHandler handler;
  if (!node->ravoRelay) {
    RAVO_DEBUG("mounting legacy lightpush without relay (nil)");
    handler = getLegacyNilPushHandler();
  } else {
    RAVO_DEBUG("mounting legacy lightpush with relay");
    if (node->ravoRlnRelay)
      RAVO_DEBUG("mounting legacy lightpush with rln-relay");
    else
      RAVO_DEBUG("mounting legacy lightpush without rln-relay");
    handler = getLegacyRelayPushHandler(node->ravoRelay, node->ravoRlnRelay);
  }
  auto service = node->factories.legacyLightpush(node->peerManager, node->rng, std::move(handler),
                                                 ok(rateLimit));
  useNodeLimits(*node, *service);
  node->ravoLegacyLightPush = service;
  if (node->started) co_await service->start();
  node->sw->mount(service, protocolMatcher(std::string(RavoLegacyLightPushCodec)));
}

// A repeated call returns ok and keeps the client already there, so pointers to it held elsewhere
// stay current.
Result<void, std::string> mountLightPushClient(RavoNode& node) {
  if (!node.factories.lightpushClient) return err(unavailableText("lightpush"));
  RAVO_INFO("mounting light push client");
  if (!node.ravoLightpushClient)
    node.ravoLightpushClient = node.factories.lightpushClient(node.peerManager, node.rng);
  return ok();
}

Result<void, std::string> mountLegacyLightPushClient(RavoNode& node) {
  if (!node.factories.legacyLightpushClient) return err(unavailableText("lightpush"));
  RAVO_INFO("mounting legacy light push client");
  if (!node.ravoLegacyLightpushClient)
    node.ravoLegacyLightpushClient =
        node.factories.legacyLightpushClient(node.peerManager, node.rng);
  return ok();
}

namespace {

PushResult failed(uint32_t code, std::string text) {
  return lighpushErrorResult(code, std::move(text));
}

}  // namespace

// Fills in what the caller left open, peer and topic, and returns each refusal as a result with
// its code: 503 when nothing is mounted to send with, 505 when no peer is found, 420 for a missing
// topic or a bad content topic, 500 when no shard can be computed.
Future<PushResult> lightpushPublish(Rc<RavoNode> node, Opt<PubsubTopic> pubsubTopic,
                                    RavoMessage message, Rc<RemotePeerInfo> peerOpt, bool mixify) {
  // One of the two is enough. lightpushPublishHandler relies on this check, because it uses the
  // service without testing it when there is no client.
  if (!node->ravoLightpushClient && !node->ravoLightPush) {
    RAVO_ERROR("failed to publish message as lightpush not available");
    co_return failed(503, "Ravo lightpush not available");
  }
  if (mixify && !node->ravoMix) {
    RAVO_ERROR("failed to publish message using mix as mix protocol is not mounted");
    co_return failed(503, "Ravo lightpush with mix not available");
  }
  Rc<RemotePeerInfo> toPeer = peerOpt;
  if (!toPeer) {
    // With no peer given, the node's own service is preferred to a remote one, and the peer
    // becomes the node itself. The handler compares peer ids to recognise this case.
    if (node->ravoLightPush) {
      toPeer = RemotePeerInfo::init(peerId(*node));
    } else {
      auto selected = node->peerManager->selectPeer(std::string(RavoLightPushCodec));
      if (!selected) {
        RAVO_ERROR("failed to publish message", (msg, "no suitable remote peers"));
        co_return failed(505, "no suitable remote peers");
      }
      toPeer = *selected;
    }
  }
  PubsubTopic topic;
  // A given topic is used as it stands, without comparing it to the shard of the content topic.
  // Only a missing one is derived, and that needs automatic sharding.
  if (pubsubTopic.isOk()) {
    topic = pubsubTopic.value();
  } else if (node->ravoAutoSharding.isErr()) {
    const std::string text = "Pubsub topic must be specified when static sharding is enabled";
    RAVO_ERROR("lightpush publish error", (error, text));
    co_return failed(420, text);
  } else {
    auto parsed = NsContentTopic::parse(message.contentTopic);
    if (parsed.isErr()) {
      const std::string text = "Invalid content-topic:" + toString(parsed.error());
      RAVO_ERROR("lightpush request handling error", (error, text));
      co_return failed(420, text);
    }
    auto shard = getShard(node->ravoAutoSharding.value(), parsed.value());
    if (shard.isErr()) {
      const std::string text = "Autosharding error: " + shard.error();
      RAVO_ERROR("lightpush publish error", (error, text));
      co_return failed(500, text);
    }
    topic = toPubsubTopic(shard.value());
  }
  auto pushed = co_await lightpushPublishHandler(node, topic, std::move(message), toPeer, mixify);
  co_return pushed;
}

// Needs a non-null peer and a mounted client or service, plus a mounted mix when mixify is set;
// lightpushPublish checks these first.
Future<PushResult> lightpushPublishHandler(Rc<RavoNode> node, PubsubTopic pubsubTopic,
                                           RavoMessage message, Rc<RemotePeerInfo> peer,
                                           bool mixify) {
  // Computed up front because the message is moved away below; the hash only goes to the logs.
  const std::string msgHash = to0xHex(computeMessageHash(pubsubTopic, message));
  // The node's own service serves a request addressed to the node itself: its
  // client would have to dial the node, which always fails.
  const bool toSelf = peer->peerId == peerId(*node);
  // With a client and a service both mounted, a remote peer goes to the client and the node's own
  // id to the service. The same own id with mixify set still goes to the client, as the service
  // has no mix path.
  if (node->ravoLightpushClient && !(toSelf && node->ravoLightPush && !mixify)) {
    RAVO_NOTICE("publishing message with lightpush", (pubsubTopic, pubsubTopic),
                (contentTopic, message.contentTopic), (target_peer_id, shortLog(peer->peerId)),
                (msg_hash, msgHash), (mixify, mixify));
    if (!mixify) {
      Opt<PubsubTopic> topic = ok(pubsubTopic);
      auto res = co_await node->ravoLightpushClient->publish(topic, std::move(message), peer);
      co_return res;
    }
    // Only the first address is used as the mix destination, so the list must not be empty when
    // front() is called.
    if (peer->addrs.empty()) {
      RAVO_ERROR("could not create mix connection", (error, "the peer has no address"));
      co_return failed(503, "Ravo lightpush with mix not available");
    }
    MixDestination destination{peer->peerId, peer->addrs.front()};
    Opt<MixParameters> params = ok(MixParameters{ok(true), ok(uint8_t{1})});
    std::string codec(RavoLightPushCodec);
    auto conn = co_await node->ravoMix->toConnection(destination, codec, params);
    if (conn.isErr()) {
      RAVO_ERROR("could not create mix connection", (error, conn.error()));
      co_return failed(503, "Ravo lightpush with mix not available");
    }
    auto res = co_await node->ravoLightpushClient->publishWithConn(pubsubTopic, std::move(message),
                                                                   conn.value(), peer->peerId);
    co_return res;
  }
  // Reached with mixify only when there is no client, since the condition above sends every mix
  // request to an existing client.
  if (mixify) {
    RAVO_ERROR("mixify is not supported with self hosted lightpush");
    co_return failed(503, "Ravo lightpush with mix not available");
  }
  RAVO_NOTICE("publishing message with self hosted lightpush", (pubsubTopic, pubsubTopic),
              (contentTopic, message.contentTopic), (target_peer_id, shortLog(peer->peerId)),
              (msg_hash, msgHash));
  // Without a client, a request for any peer ends here, and the peer is then used only in the log
  // line.
  Opt<PubsubTopic> topic = ok(pubsubTopic);
  auto res = co_await node->ravoLightPush->handleSelfLightPushRequest(topic, std::move(message));
  co_return res;
}

namespace {

// Makes the same choice as lightpushPublishHandler without mix. Whoever calls it must have checked
// that a legacy client or service exists.
Future<LegacyPushResult> internalPublish(Rc<RavoNode> node, PubsubTopic topic, RavoMessage message,
                                         Rc<RemotePeerInfo> peer) {
  const std::string msgHash = to0xHex(computeMessageHash(topic, message));
  // As in the current version: the client cannot dial the node itself.
  const bool toSelf = peer->peerId == peerId(*node);
  if (node->ravoLegacyLightpushClient && !(toSelf && node->ravoLegacyLightPush)) {
    RAVO_NOTICE("publishing message with legacy lightpush", (pubsubTopic, topic),
                (contentTopic, message.contentTopic), (target_peer_id, shortLog(peer->peerId)),
                (msg_hash, msgHash));
    auto res = co_await node->ravoLegacyLightpushClient->publish(topic, std::move(message), peer);
    co_return res;
  }
  RAVO_NOTICE("publishing message with self hosted legacy lightpush", (pubsubTopic, topic),
              (contentTopic, message.contentTopic), (target_peer_id, shortLog(peer->peerId)),
              (msg_hash, msgHash));
  auto res =
      co_await node->ravoLegacyLightPush->handleSelfLightPushRequest(topic, std::move(message));
  co_return res;
}

// Resolves the topic and publishes. It may still fail with an exception, which
// legacyLightpushPublish turns into an error text.
Future<LegacyPushResult> legacyPublishGuarded(Rc<RavoNode> node, Opt<PubsubTopic> pubsubTopic,
                                              RavoMessage message, Rc<RemotePeerInfo> peer) {
  if (pubsubTopic.isOk()) {
    auto res = co_await internalPublish(node, pubsubTopic.value(), std::move(message), peer);
    co_return res;
  }
  if (node->ravoAutoSharding.isErr())
    co_return err(std::string("Pubsub topic must be specified when static sharding is enabled"));
  auto grouped = getShardsFromContentTopics(node->ravoAutoSharding.value(), message.contentTopic);
  if (grouped.isErr()) co_return err(grouped.error());
  // A single content topic goes in, so the first group is the one that holds it, and its key gives
  // the pubsub topic.
  const std::string topic = toString(grouped.value().begin()->first);
  auto res = co_await internalPublish(node, topic, std::move(message), peer);
  co_return res;
}

}  // namespace

Future<LegacyPushResult> legacyLightpushPublish(Rc<RavoNode> node, Opt<PubsubTopic> pubsubTopic,
                                                RavoMessage message, Rc<RemotePeerInfo> peer) {
  if (!node->ravoLegacyLightpushClient && !node->ravoLegacyLightPush) {
    RAVO_ERROR("failed to publish message as legacy lightpush not available");
    co_return err(std::string("Ravo lightpush not available"));
  }
  auto guarded = legacyPublishGuarded(node, std::move(pubsubTopic), std::move(message), peer);
  // Waits for the end without raising the outcome, so that the three cases can be told apart
  // below. Cancellation is passed on as an exception, and any other failure becomes an error
  // result.
  co_await awaitFinished(guarded);
  if (guarded.cancelled()) throw CancelledError();
  if (guarded.failed()) co_return err(errorMsg(guarded.error()));
  co_return guarded.value();
}

}  // namespace ravo

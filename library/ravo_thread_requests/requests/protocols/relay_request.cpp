#include "library/ravo_thread_requests/requests/protocols/relay_request.h"

#include "foundation/quillspire/log.h"
#include "library/ravo_thread_requests/dispatch.h"
#include "ravo/factory/validator_signed.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/ravo_core/message/digest.h"
#include "ravo/ravo_core/time.h"
#include "tools/pendrasil/value_parsers.h"

namespace ravo::library {

namespace {

// Logs a failed operation under its own name; the publish logs its own.
void logFailure(RelayOp op, const std::string& error) {
  switch (op) {
    case RelayOp::SUBSCRIBE:
      RAVO_ERROR("SUBSCRIBE failed", (error, error));
      break;
    case RelayOp::UNSUBSCRIBE:
      RAVO_ERROR("UNSUBSCRIBE failed", (error, error));
      break;
    case RelayOp::NUM_CONNECTED_PEERS:
      RAVO_ERROR("NUM_CONNECTED_PEERS failed", (error, error));
      break;
    case RelayOp::LIST_CONNECTED_PEERS:
      RAVO_ERROR("LIST_CONNECTED_PEERS failed", (error, error));
      break;
    case RelayOp::NUM_MESH_PEERS:
      RAVO_ERROR("NUM_MESH_PEERS failed", (error, error));
      break;
    case RelayOp::LIST_MESH_PEERS:
      RAVO_ERROR("LIST_MESH_PEERS failed", (error, error));
      break;
    case RelayOp::PUBLISH:
    case RelayOp::ADD_PROTECTED_SHARD:
      break;
  }
}

// The value's text, or the failure's text after its log line.
template <class T, class Show>
RequestResult answered(RelayOp op, const Result<T, std::string>& got, Show&& show) {
  if (got.isErr()) {
    logFailure(op, got.error());
    return err(got.error());
  }
  if constexpr (std::is_void_v<T>)
    return ok(show());
  else
    return ok(show(got.value()));
}

std::string noText() {
  return std::string();
}

std::string count(int64_t n) {
  return std::to_string(n);
}

Future<RequestResult> publish(Rc<RavoRelay> relay, PubsubTopic topic, RavoMessage msg,
                              Duration limit) {
  // Stamped here rather than by the relay, so that the answer is the hash of
  // the message that went out.
  if (msg.timestamp == 0) msg.timestamp = getNowInNanosecondTime();
  auto publishing = relay->publish(topic, msg);
  if (limit > ZeroDuration) {
    auto within = finishedWithin(publishing, limit);
    const bool inTime = co_await within;
    if (!inTime) {
      RAVO_ERROR("PUBLISH failed", (error, std::string("publish timed out")));
      co_return err(std::string("publish timed out"));
    }
  }
  auto published = co_await publishing;
  if (published.isErr()) {
    std::string outcome = toString(published.error());
    RAVO_ERROR("PUBLISH failed", (error, outcome));
    co_return err(std::move(outcome));
  }
  co_return ok(to0xHex(computeMessageHash(topic, msg)));
}

RequestResult addProtectedShard(RavoRelay& relay, int32_t clusterId, int32_t shardId,
                                const std::string& publicKey) {
  // Out-of-range ids would otherwise wrap onto another cluster's shard.
  if (clusterId < 0 || clusterId > 65535 || shardId < 0 || shardId > 65535)
    return err(std::string("cluster id and shard id must be from 0 to 65535"));
  const RelayShard shard{static_cast<uint16_t>(clusterId), static_cast<uint16_t>(shardId)};
  try {
    ProtectedShard parsed = parseProtectedShard(toString(shard) + ":" + publicKey);
    addSignedShardsValidator(relay, {parsed}, shard.clusterId);
  } catch (const ValueError& e) {
    return err(std::string(e.what()));
  }
  return ok(std::string());
}

}  // namespace

Future<RequestResult> process(RelayRequest& req, NodeSlot& slot) {
  if (!slot.ravo) co_return err(std::string(kNodeNotInitialized));
  RavoNode& node = *slot.ravo->node;
  Rc<RavoRelay> relay = node.ravoRelay;
  if (!relay) co_return err(std::string(kRelayNotEnabled));
  const PubsubTopic& topic = req.pubsubTopic;
  const RelayOp op = req.operation;
  switch (op) {
    case RelayOp::SUBSCRIBE:
      co_return answered(
          op, subscribe(node, {SubscriptionKind::PubsubSub, topic}, req.relayHandler), noText);
    case RelayOp::UNSUBSCRIBE:
      co_return answered(op, unsubscribe(node, {SubscriptionKind::PubsubUnsub, topic}), noText);
    case RelayOp::PUBLISH: {
      auto published = publish(relay, topic, std::move(req.message), req.timeout);
      auto answer = co_await published;
      co_return answer;
    }
    case RelayOp::NUM_CONNECTED_PEERS:
      co_return answered(op, relay->getNumConnectedPeers(topic), count);
    case RelayOp::LIST_CONNECTED_PEERS:
      co_return answered(op, relay->getConnectedPeers(topic), peerIdList);
    case RelayOp::NUM_MESH_PEERS:
      co_return answered(op, relay->getNumPeersInMesh(topic), count);
    case RelayOp::LIST_MESH_PEERS:
      co_return answered(op, relay->getPeersInMesh(topic), peerIdList);
    case RelayOp::ADD_PROTECTED_SHARD:
      co_return addProtectedShard(*relay, req.clusterId, req.shardId, req.publicKey);
  }
  co_return ok(std::string());
}

}  // namespace ravo::library

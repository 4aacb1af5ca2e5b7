// The relay requests: publish, subscribe, unsubscribe, peer and mesh queries, protected shards.
// Built on the caller's thread; processed on the context's worker, where each
// runs against the node's relay and answers a text: "" for the actions, a
// decimal count, peer ids joined by ",", or a publish's "0x" message hash.
//
// A publish of a message without a time stamp is stamped before it is sent,
// so its answer is the hash of the message that went out; `timeout` (zero: no
// limit) bounds the publish: once it passes, the publish is cancelled (what it
// sent stays sent) and the answer is "publish timed out". A protected shard's
// cluster and shard ids must be from 0 to 65535, so that none wraps onto
// another shard. A subscription's handler belongs to the context, which
// outlives every request.
#pragma once

#include <cstdint>
#include <string>

#include "library/ravo_context.h"
#include "ravo/ravo_core/message/codec.h"
#include "ravo/ravo_relay/protocol.h"

namespace ravo::library {

enum class RelayOp : uint8_t {
  SUBSCRIBE = 0,
  UNSUBSCRIBE = 1,
  PUBLISH = 2,
  NUM_CONNECTED_PEERS = 3,
  LIST_CONNECTED_PEERS = 4,
  NUM_MESH_PEERS = 5,
  LIST_MESH_PEERS = 6,
  ADD_PROTECTED_SHARD = 7,
};

struct RelayRequest : RequestContent {
  RelayOp operation = RelayOp::SUBSCRIBE;
  std::string pubsubTopic;
  RavoMessage message;
  Duration timeout = ZeroDuration;
  int32_t clusterId = 0;
  int32_t shardId = 0;
  std::string publicKey;
  RavoRelayHandler relayHandler;  // the context's message callback
};

inline constexpr std::string_view kRelayNotEnabled =
    "Operation not supported without Ravo Relay enabled.";

Future<RequestResult> process(RelayRequest& req, NodeSlot& slot);

}  // namespace ravo::library

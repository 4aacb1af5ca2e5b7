// The lightpush request: a message published by a lightpush service peer on
// the node's behalf, through the current protocol when a peer serves it, else
// through the legacy one. The record is built on the caller's thread; the
// publish runs on the context's worker and answers the sent message's hash.
#pragma once

#include <cstdint>
#include <string>

#include "library/ravo_context.h"
#include "ravo/ravo_core/message/codec.h"

namespace ravo::library {

enum class LightpushOp : uint8_t { PUBLISH = 0 };

// Neither lightpush client bounds a push, so a silent service would hold the
// request for ever.
inline constexpr Duration LightpushPublishLimit = seconds(30);

struct LightpushRequest : RequestContent {
  LightpushOp operation = LightpushOp::PUBLISH;
  std::string pubsubTopic;
  RavoMessage message;
  Duration limit = LightpushPublishLimit;
};

Future<RequestResult> process(LightpushRequest& req, NodeSlot& slot);

}  // namespace ravo::library

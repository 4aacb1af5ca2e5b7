// The lightpush request: a message published through a lightpush service peer.
// Built on the caller's thread; processed on the context's worker.
#pragma once

#include <cstdint>
#include <string>

#include "library/ravo_context.h"
#include "ravo/ravo_core/message/codec.h"
#include "ravo/ravo_relay/protocol.h"

namespace ravo::library {

enum class LightpushOp : uint8_t { PUBLISH = 0 };

struct LightpushRequest : RequestContent {
  LightpushOp operation = LightpushOp::PUBLISH;
  std::string pubsubTopic;
  RavoMessage message;
};

Future<RequestResult> process(LightpushRequest& req, NodeSlot& slot);

}  // namespace ravo::library

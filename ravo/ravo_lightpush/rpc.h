// The two records of the current lightpush protocol: the request a light
// client sends (an id of its choosing, the topic to publish on when it names
// one, and the message) and the service's answer (the echoed id, a status
// code, a description of a failure, and the relay peer count of a success).
//
// Plain values; copies are independent.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/results.h"
#include "ravo/ravo_core/message/codec.h"

namespace ravo {

struct LightpushRequest {
  std::string requestId;
  // Absent: the service derives the topic from the content topic.
  Opt<PubsubTopic> pubSubTopic;
  RavoMessage message;
};

struct LightpushResponse {
  // "N/A" when the service answers without having read an id.
  std::string requestId;
  uint32_t statusCode = 0;
  Opt<std::string> statusDesc;
  Opt<uint32_t> relayPeerCount;
};

}  // namespace ravo

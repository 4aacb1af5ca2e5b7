// The legacy lightpush records: `PushRPC`, the one envelope that travels both
// ways with a request id and either a request (topic and message, client to
// service) or a response (success and its text, service to client).
//
// Plain values; copies are independent.
#pragma once

#include <string>

#include "foundation/results.h"
#include "ravo/ravo_core/message/codec.h"

namespace ravo {

struct PushRequest {
  PubsubTopic pubSubTopic;
  RavoMessage message;
};

struct PushResponse {
  bool isSuccess = false;
  // The failure's reason, or "OK" after a success.
  Opt<std::string> info;
};

struct PushRPC {
  std::string requestId;
  Opt<PushRequest> request;
  Opt<PushResponse> response;
};

}  // namespace ravo

// The lightpush decoders of both versions take whatever a peer sends: the
// current request and response and the legacy `PushRPC` with its nested
// records end with a record or an error, never a crash, and a record they
// accept encodes to bytes that decode to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ravo/ravo_lightpush/rpc_codec.h"
#include "ravo/ravo_lightpush_legacy/rpc_codec.h"

using namespace ravo;

namespace {

bool sameRequest(const LightpushRequest& a, const LightpushRequest& b) {
  return a.requestId == b.requestId && a.pubSubTopic == b.pubSubTopic && a.message == b.message;
}

bool samePushRPC(const PushRPC& a, const PushRPC& b) {
  if (a.requestId != b.requestId || a.request.isOk() != b.request.isOk() ||
      a.response.isOk() != b.response.isOk())
    return false;
  if (a.request.isOk() && (a.request.value().pubSubTopic != b.request.value().pubSubTopic ||
                           !(a.request.value().message == b.request.value().message)))
    return false;
  return a.response.isErr() || (a.response.value().isSuccess == b.response.value().isSuccess &&
                                a.response.value().info == b.response.value().info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView bytes(data, size);
  if (auto request = decodeLightpushRequest(bytes); request.isOk()) {
    auto again = decodeLightpushRequest(encode(request.value()).buffer);
    if (again.isErr() || !sameRequest(again.value(), request.value())) std::abort();
  }
  if (auto response = decodeLightpushResponse(bytes); response.isOk()) {
    auto again = decodeLightpushResponse(encode(response.value()).buffer);
    if (again.isErr() || toPushResult(again.value()) != toPushResult(response.value()) ||
        again.value().requestId != response.value().requestId)
      std::abort();
  }
  if (auto rpc = decodePushRPC(bytes); rpc.isOk()) {
    auto again = decodePushRPC(encode(rpc.value()).buffer);
    if (again.isErr() || !samePushRPC(again.value(), rpc.value())) std::abort();
  }
  return 0;
}

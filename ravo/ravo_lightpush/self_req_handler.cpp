/*
 * Lets the node push through its own lightpush service by encoding the request and passing the
 * bytes to the same handler that takes encoded requests. The outcome is then read from the
 * finished future.
 */
#include "ravo/ravo_lightpush/self_req_handler.h"

#include <exception>
#include <utility>

#include "dravent/asyncmacro.h"
#include "foundation/errors.h"
#include "ravo/common/utils/requests.h"
#include "ravo/ravo_lightpush/rpc_codec.h"

namespace ravo {

Future<PushResult> RavoLightPush::handleSelfLightPushRequest(Opt<PubsubTopic> pubsubTopic,
                                                             RavoMessage message) {
  // Holds the service until the coroutine ends, since it may be suspended while the push runs.
  Rc<RavoLightPush> self(this);
  const PeerId selfPeerId = peerManager->sw->peerInfo->peerId;
  LightpushRequest request{generateRequestId(*rng), std::move(pubsubTopic), std::move(message)};
  auto handling = handleRequest(RequestSource{selfPeerId, {}}, std::move(encode(request).buffer));
  // Waits for the end without taking the value, so that a failure or cancellation can be told
  // apart below and turned into a result. A refused push is a completed future and goes through
  // toPushResult.
  co_await awaitFinished(handling);
  if (handling.completed()) co_return toPushResult(handling.value());
  co_return lightpushResultInternalError("exception in handleSelfLightPushRequest: " +
                                         (handling.cancelled()
                                              ? std::string("Future operation cancelled!")
                                              : errorMsg(handling.error())));
}

}  // namespace ravo

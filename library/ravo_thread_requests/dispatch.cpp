/*
 * Routes a request to the `process` overload for its kind and gives the handlers a shared way to
 * put a time limit on an operation. The kind in `reqType` alone decides which type the content is
 * cast to, and the handler's own future goes back to the caller unwrapped.
 */
#include "library/ravo_thread_requests/dispatch.h"

#include "dravent/asyncfutures.h"
#include "library/ravo_thread_requests/requests/debug_node_request.h"
#include "library/ravo_thread_requests/requests/discovery_request.h"
#include "library/ravo_thread_requests/requests/node_lifecycle_request.h"
#include "library/ravo_thread_requests/requests/peer_manager_request.h"
#include "library/ravo_thread_requests/requests/ping_request.h"
#include "library/ravo_thread_requests/requests/protocols/filter_request.h"
#include "library/ravo_thread_requests/requests/protocols/lightpush_request.h"
#include "library/ravo_thread_requests/requests/protocols/relay_request.h"
#include "library/ravo_thread_requests/requests/protocols/store_request.h"

namespace ravo::library {

namespace {
template <class T>
T& contentOf(RavoThreadRequest& req) {
  // Unchecked cast: the sender must have paired `reqType` with the matching content record.
  return static_cast<T&>(*req.reqContent);
}
}  // namespace

Future<bool> finishedWithin(FutureBaseRef fut, Duration limit) {
  auto limitPassed = sleepAsync(limit);
  auto first = race(fut, limitPassed);
  // Waits without taking over the outcome, so the cleanup below also runs when the race was
  // cancelled.
  co_await awaitFinished(first);
  // The request's own cancellation (the context going) passes on as such.
  const bool stopped = first.cancelled();
  // Read before the cancellation below, which leaves `fut` finished in either case. With a limit
  // of 5 s and an operation needing 6 s, this is false at 5 s and stays the answer, however `fut`
  // then ends.
  const bool inTime = fut->finished();
  if (!fut->finished()) co_await cancelAndWait(fut);
  if (!limitPassed.finished()) co_await cancelAndWait(limitPassed);
  // Thrown only now, so that neither future is still running when the caller sees the
  // cancellation.
  if (stopped) throw CancelledError();
  co_return inTime;
}

Future<RequestResult> processRequest(RavoThreadRequest& req, NodeSlot& slot, RavoContext& ctx) {
  switch (req.reqType) {
    case RequestType::LIFECYCLE:
      return process(contentOf<NodeLifecycleRequest>(req), slot, ctx);
    case RequestType::PEER_MANAGER:
      return process(contentOf<PeerManagementRequest>(req), slot);
    case RequestType::PING:
      return process(contentOf<PingRequest>(req), slot);
    case RequestType::RELAY:
      return process(contentOf<RelayRequest>(req), slot);
    case RequestType::STORE:
      return process(contentOf<StoreRequest>(req), slot);
    case RequestType::DEBUG:
      return process(contentOf<DebugNodeRequest>(req), slot);
    case RequestType::DISCOVERY:
      return process(contentOf<DiscoveryRequest>(req), slot);
    case RequestType::LIGHTPUSH:
      return process(contentOf<LightpushRequest>(req), slot);
    case RequestType::FILTER:
      return process(contentOf<FilterRequest>(req), slot, ctx);
  }
  raiseAssert("unknown request kind");
}

}  // namespace ravo::library

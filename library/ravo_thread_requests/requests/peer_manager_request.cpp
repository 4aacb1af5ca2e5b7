#include "library/ravo_thread_requests/requests/peer_manager_request.h"

#include "library/ravo_thread_requests/dispatch.h"

namespace ravo::library {

Future<RequestResult> process(PeerManagementRequest& req, NodeSlot& slot) {
  (void)req;
  if (!slot.ravo) co_return err(std::string(kNodeNotInitialized));
  co_return err(std::string(kNotWired));
}

}  // namespace ravo::library

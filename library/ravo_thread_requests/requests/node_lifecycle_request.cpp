#include "library/ravo_thread_requests/requests/node_lifecycle_request.h"

#include "library/ravo_thread_requests/dispatch.h"
#include "library/ravo_thread_requests/requests/create_ravo.h"

namespace ravo::library {

Future<RequestResult> process(NodeLifecycleRequest& req, NodeSlot& slot, RavoContext& ctx) {
  (void)ctx;
  switch (req.operation) {
    case NodeLifecycleOp::CREATE_NODE: {
      auto options = ravoNodeConfFromJson(req.configJson);
      if (options.isErr()) co_return err(options.error());
      auto conf = libraryRavoConf(options.value());
      if (conf.isErr()) co_return err(conf.error());
      co_return err(
          std::string("Failed setting up Ravo: node creation is not available in this build"));
    }
    case NodeLifecycleOp::START_NODE:
    case NodeLifecycleOp::STOP_NODE:
      if (!slot.node) co_return err(std::string(kNodeNotInitialized));
      break;
  }
  co_return err(std::string(kNotWired));
}

}  // namespace ravo::library

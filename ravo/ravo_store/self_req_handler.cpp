/*
 * Lets the node query its own store: the request goes to the store's handler through the shared
 * `answerSelfRequest`.
 */
#include "ravo/ravo_store/self_req_handler.h"

#include "ravo/common/self_request.h"

namespace ravo {

Future<Result<StoreQueryResponse, std::string>> handleSelfStoreRequest(Rc<RavoStore> store,
                                                                       StoreQueryRequest request) {
  return answerSelfRequest(store->requestHandler, std::move(request));
}

}  // namespace ravo

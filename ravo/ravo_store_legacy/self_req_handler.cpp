/*
 * Passes the query straight to the store's query handler through answerSelfRequest, which produces
 * the result.
 */
#include "ravo/ravo_store_legacy/self_req_handler.h"

#include "ravo/common/self_request.h"

namespace ravo::legacy_store {

Future<Result<HistoryResponse, std::string>> handleSelfStoreRequest(Rc<RavoStore> store,
                                                                    HistoryQuery query) {
  return answerSelfRequest(store->queryHandler, std::move(query));
}

}  // namespace ravo::legacy_store

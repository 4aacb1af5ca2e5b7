// The node's own store queries, answered by its store service's query handler
// without the network: no rate check, no encoding, no status rewriting, no
// metrics and no log lines. The REST store endpoint serves the node itself
// through it.
//
// Runs on the node's loop; the caller keeps the service alive for the call.
#pragma once

#include <string>

#include "ravo/ravo_store/protocol.h"

namespace ravo {

// The handler's response unchanged, or "error in handleSelfStoreRequest: " and
// the error's text, or "exception in handleSelfStoreRequest: " and the text of
// a failed handler future.
Future<Result<StoreQueryResponse, std::string>> handleSelfStoreRequest(Rc<RavoStore> store,
                                                                       StoreQueryRequest request);

}  // namespace ravo

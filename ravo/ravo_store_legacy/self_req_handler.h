// The node's own legacy history queries, answered by its legacy store
// service's query handler without the network: no rate check, no encoding, no
// metrics and no log lines. The REST store v1 route serves the node itself
// through it.
//
// Runs on the node's loop; the caller keeps the service alive for the call.
#pragma once

#include <string>

#include "ravo/ravo_store_legacy/protocol.h"

namespace ravo::legacy_store {

// The handler's response unchanged, or "error in handleSelfStoreRequest: " and
// the error's text, or "exception in handleSelfStoreRequest: " and the text of
// a failed or cancelled handler future. The query goes as it is, its request
// id included.
Future<Result<HistoryResponse, std::string>> handleSelfStoreRequest(Rc<RavoStore> store,
                                                                    HistoryQuery query);

}  // namespace ravo::legacy_store

/*
 * Runs one query as a chain of requests, each carrying the cursor of the answer before it, so
 * pages arrive strictly in order.
 */
#include "ravo/node/delivery_monitor/store_check.h"

#include <unordered_set>
#include <utility>

namespace ravo {

Future<Result<void, StoreError>> queryPages(Rc<RavoStoreClientPort> client,
                                            StoreQueryRequest request, StorePaging paging,
                                            StorePageHandler onPage) {
  // A node without a store client has no store peer either.
  if (!client)
    co_return err(StoreError{ErrorCode::BAD_RESPONSE, "no service store peer connected", {}});
  request.paginationLimit = some(paging.pageLimit);
  std::unordered_set<RavoMessageHash> followed;
  for (int page = 0; page < paging.maxPages; ++page) {
    auto answer = co_await client->queryToAny(request);
    if (answer.isErr()) co_return err(answer.error());
    StoreQueryResponse& response = answer.value();
    // Taken out before the handler runs, because the handler may change the response.
    Opt<RavoMessageHash> cursor = std::move(response.paginationCursor);
    if (response.messages.size() > paging.pageLimit) response.messages.resize(paging.pageLimit);
    onPage(response);
    // `insert` reports false for a cursor seen before, which ends a run that would otherwise
    // circle through the same pages until `maxPages`.
    if (cursor.isErr() || !followed.insert(cursor.value()).second) break;
    request.paginationCursor = cursor;
  }
  co_return ok();
}

}  // namespace ravo

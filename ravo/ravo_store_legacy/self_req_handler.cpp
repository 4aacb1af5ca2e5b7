#include "ravo/ravo_store_legacy/self_req_handler.h"

namespace ravo::legacy_store {

Future<Result<HistoryResponse, std::string>> handleSelfStoreRequest(Rc<RavoStore> store,
                                                                    HistoryQuery query) {
  std::optional<HistoryResult> result;
  std::string failure;
  try {
    result = co_await store->queryHandler(std::move(query));
  } catch (const CatchableError& e) {
    failure = e.what();
  }
  if (!result) co_return err("exception in handleSelfStoreRequest: " + failure);
  if (result->isErr())
    co_return err("error in handleSelfStoreRequest: " + toString(result->error()));
  co_return ok(std::move(result->value()));
}

}  // namespace ravo::legacy_store

#include "ravo/ravo_store/self_req_handler.h"

namespace ravo {

Future<Result<StoreQueryResponse, std::string>> handleSelfStoreRequest(Rc<RavoStore> store,
                                                                       StoreQueryRequest request) {
  std::optional<StoreQueryResult> result;
  std::string failure;
  try {
    result = co_await store->requestHandler(std::move(request));
  } catch (const CatchableError& e) {
    failure = e.what();
  }
  if (!result) co_return err("exception in handleSelfStoreRequest: " + failure);
  if (result->isErr())
    co_return err("error in handleSelfStoreRequest: " + toString(result->error()));
  co_return ok(std::move(result->value()));
}

}  // namespace ravo

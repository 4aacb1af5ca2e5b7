// The node's own store queries, answered by its store service's query handler
// without the network: no rate check, no encoding, no status rewriting, no
// metrics and no log lines. The REST store endpoint serves the node itself
// through it.
//
// Runs on the node's loop; the caller keeps the service alive for the call.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "foundation/errors.h"
#include "ravo/ravo_store/protocol.h"

namespace ravo {

// The self-request of both store families: `handler`'s response unchanged, or
// "error in handleSelfStoreRequest: " and the error's `toString`, or
// "exception in handleSelfStoreRequest: " and the text of a failed handler
// future.
template <class Response, class Error, class Request>
Future<Result<Response, std::string>> answerSelfRequest(
    std::function<Future<Result<Response, Error>>(Request)> handler, Request request) {
  std::optional<Result<Response, Error>> result;
  std::string failure;
  try {
    result = co_await handler(std::move(request));
  } catch (const CatchableError& e) {
    failure = e.what();
  }
  if (!result) co_return err("exception in handleSelfStoreRequest: " + failure);
  if (result->isErr())
    co_return err("error in handleSelfStoreRequest: " + toString(result->error()));
  co_return ok(std::move(result->value()));
}

// The handler's response unchanged, or "error in handleSelfStoreRequest: " and
// the error's text, or "exception in handleSelfStoreRequest: " and the text of
// a failed handler future.
Future<Result<StoreQueryResponse, std::string>> handleSelfStoreRequest(Rc<RavoStore> store,
                                                                       StoreQueryRequest request);

}  // namespace ravo

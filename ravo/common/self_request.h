// The self-request both store families answer the node's own queries with:
// the service's query handler run on the query, without the network, its
// outcome turned into a response or an error text.
//
// A template for the two families' handler types; runs on the caller's loop,
// and the coroutine keeps its copy of the handler.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "dravent/futures.h"
#include "foundation/errors.h"
#include "foundation/results.h"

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

}  // namespace ravo

// The runtime's operational errors. Future-state errors (`CancelledError`,
// `FuturePendingError`, ...) live with the future in dravent/futures.h.
#pragma once

#include <exception>

#include "foundation/errors.h"

namespace ravo {

// Base of the runtime's operational errors.
RAVO_ERROR_CLASS(AsyncError, CatchableError);

// A time limit passed: "Timeout exceeded!".
class AsyncTimeoutError : public AsyncError {
 public:
  AsyncTimeoutError() : AsyncError("Timeout exceeded!") {}
  using AsyncError::AsyncError;
  const char* name() const noexcept override { return "AsyncTimeoutError"; }
};

// Whether `e` holds an `AsyncTimeoutError` (or one derived from it).
bool isAsyncTimeout(const std::exception_ptr& e);

// An exception of a foreign kind that escaped an asynchronous procedure in
// handle-all mode: its text is that exception's text, its parent that exception.
RAVO_ERROR_CLASS(AsyncExceptionError, AsyncError);

// The unqualified class name of a type, for defect texts.
std::string typeNameOf(const std::type_info& t);

}  // namespace ravo

/*
 * Resumes the bodies of async procedures and settles their futures when an exception escapes. A
 * body clears `internalRunning` when it suspends, and `internalContinue` sets it again before
 * resuming. `bodyEnded` then unlinks the finished body from its future.
 */
#include "dravent/futures.h"

namespace ravo::async_detail {

RAVO_ENV_CALLBACK void internalContinue(RcObject* env, void*) {
  auto* fut = static_cast<FutureBase*>(env);
  if (fut->internalRunning)
    raiseAssert("Async procedure (" + toString(fut->internalLocation[0]) +
                ") resumed while its body is still running; only a thread's top level may "
                "call waitFor");
  // The handle is empty once `bodyEnded` has run, so a continuation arriving after that does
  // nothing.
  if (!fut->internalClosure) return;
  // Must precede `resume()`: the body may suspend again inside that call and clear the flag
  // itself.
  fut->internalRunning = true;
  fut->internalClosure.resume();
}

void nilFutureDefect(const FutureBase& parent) {
  raiseAssert("Async procedure (" + toString(parent.internalLocation[0]) +
              ") yielded `nil`, are you await'ing a `nil` Future?");
}

void nonRaisingDefect(const std::exception_ptr& e) {
  raiseAssert("Error set on a non-raising future: " + errorMsg(e));
}

void undeclaredDefect(const FutureBase& fut, const std::exception_ptr& e) {
  raiseDefect("Defect", std::string("Async procedure (") + toString(fut.internalLocation[0]) +
                            ") let an undeclared error escape: " + errorName(e) + ": " +
                            errorMsg(e));
}

void bodyEnded(FutureBase& fut) {
  fut.internalRunning = false;
  // The final suspend point does not suspend, so the frame destroys itself next and a kept handle
  // would dangle.
  fut.internalClosure = {};
  fut.internalChild.reset();
}

void finishFromException(FutureBase& fut, bool handleAll) {
  std::exception_ptr e = std::current_exception();
  SrcLoc loc{"", fut.internalLocation[0].file, fut.internalLocation[0].line};
  try {
    // Rethrows the current exception so that the handlers below can sort it by type.
    throw;
  } catch (const CancelledError&) {
    cancelAndSchedule(fut, loc);
  } catch (const CatchableError&) {
    // A null `internalRaises` skips the check, so any `CatchableError` fails the future.
    if (fut.internalRaises && !fut.internalRaises->admits(e)) undeclaredDefect(fut, e);
    failImpl(fut, e, loc);
  } catch (const std::exception& x) {
    if (!handleAll) undeclaredDefect(fut, e);
    failImpl(fut, std::make_exception_ptr(AsyncExceptionError(x.what(), e)), loc);
  } catch (...) {
    if (!handleAll) undeclaredDefect(fut, e);
    failImpl(fut, std::make_exception_ptr(AsyncExceptionError("unknown exception", e)), loc);
  }
}

}  // namespace ravo::async_detail

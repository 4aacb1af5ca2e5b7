// Async procedures: C++20 coroutines that return `Future<T, E>`.
//
// The body starts eagerly: it runs inside the call up to its first suspension on
// an unfinished future (or to its end), so an error raised before the first
// `co_await` gives an already failed future, never a throw out of the call.
// Awaiting a finished future does not suspend and allocates nothing. Awaiting an
// unfinished one registers `internalContinue` on it, and the body resumes only
// from the dispatcher's callback queue, never inside the `complete()` that
// finished the child: that keeps the ordering guarantees and bounds the stack.
// (So no symmetric transfer here, on purpose.)
//
// How the body ends finishes its future: a return completes it, an escaping
// `CancelledError` cancels it (tested first), a declared recoverable error fails
// it, and anything else is a defect that stops the program.
//
// Rules for writers of bodies:
// - keep each `co_await` a statement or an initializer (g++ 12 miscompiles some
//   temporaries inside larger `co_await` expressions);
// - take parameters by value and never capture by reference in coroutine
//   lambdas: references dangle after the first suspension;
// - no `co_await` inside a `catch` handler: await with `awaitFinished(fut)`,
//   which never raises, and inspect the future afterwards.
#pragma once

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>

namespace ravo {

namespace async_detail {

// Distinct types, so that no coroutine parameter list can match the promise's
// location-taking constructor.
struct FileArg {
  explicit FileArg(const char* f) : v(f) {}
  const char* v;
};
struct LineArg {
  explicit LineArg(int l) : v(l) {}
  int v;
};
struct FuncArg {
  explicit FuncArg(const char* f) : v(f) {}
  const char* v;
};

// Resumes the body of the procedure whose future is `env`.
RAVO_ENV_CALLBACK void internalContinue(RcObject* env, void* udata);
[[noreturn]] void nilFutureDefect(const FutureBase& parent);
[[noreturn]] void nonRaisingDefect(const std::exception_ptr& e);
[[noreturn]] void undeclaredDefect(const FutureBase& fut, const std::exception_ptr& e);
// Marks the end of a body: the future is finished by now.
void bodyEnded(FutureBase& fut);
// Classifies the exception being handled and finishes the future from it.
void finishFromException(FutureBase& fut, bool handleAll);

// Awaiting a future from a body: links it as the body's child and, when it is
// not finished yet, registers the body's continuation on it.
template <class U, class E2>
struct AwaiterBase {
  Future<U, E2> child;
  FutureBase* parent;

  bool await_ready() {
    if (!child) nilFutureDefect(*parent);
    parent->internalChild = FutureBaseRef(child);
    return child.finished();
  }
  void await_suspend(std::coroutine_handle<>) {
    parent->internalRunning = false;
    // The suspended body is held by its future alone from now on.
    parent->linkPending();
    addCallback(baseOf(child), CallbackFunc(&internalContinue, Rc<RcObject>(parent)), nullptr);
  }
};

// `co_await fut`: the value, or the child's error raised (the very same object).
template <class U, class E2>
struct FutureAwaiter : AwaiterBase<U, E2> {
  U await_resume() {
    auto& child = this->child;
    if (child.error()) {
      if constexpr (isEmptyRaises<E2>) nonRaisingDefect(child.error());
      std::rethrow_exception(child.error());
    }
    if constexpr (!std::is_void_v<U>) {
      // When nobody but this wait and the parent's child link can see the value,
      // hand it over instead of copying it.
      if constexpr (std::is_copy_constructible_v<U>) {
        if (child.base()->rcCount() > 2) return U(*child.base()->internalValue);
      }
      return U(std::move(*child.base()->internalValue));
    }
  }
};

template <class U, class E2>
struct FinishedAwaiter : AwaiterBase<U, E2> {
  void await_resume() {}
};

// `co_await awaitFinished(fut)`: waits until fut has finished, in any state, and
// raises nothing; the caller inspects fut afterwards.
template <class U, class E2>
struct Finished {
  Future<U, E2> fut;
};

template <class T>
class PromiseValue {
 public:
  template <class V>
  requires std::is_constructible_v<T, V&&>
  void return_value(V&& v) {
    if (!fut_->cancelled()) {
      checkFinished(*fut_, finishLoc());
      fut_->internalValue.emplace(std::forward<V>(v));
      finish(*fut_, FutureState::Completed);
    }
  }

 protected:
  SrcLoc finishLoc() const {
    return SrcLoc{"", fut_->internalLocation[0].file, fut_->internalLocation[0].line};
  }
  Rc<FutureOf<T>> fut_;
};

template <>
class PromiseValue<void> {
 public:
  void return_void() {
    if (!fut_->cancelled()) {
      checkFinished(*fut_, finishLoc());
      finish(*fut_, FutureState::Completed);
    }
  }

 protected:
  SrcLoc finishLoc() const {
    return SrcLoc{"", fut_->internalLocation[0].file, fut_->internalLocation[0].line};
  }
  Rc<FutureOf<void>> fut_;
};

}  // namespace async_detail

template <class F>
async_detail::Finished<typename F::ValueType, typename F::ErrorsType> awaitFinished(F fut) {
  return {std::move(fut)};
}

template <class T, class E>
class AsyncPromise : public async_detail::PromiseValue<T> {
  using Base = async_detail::PromiseValue<T>;

 public:
  AsyncPromise(async_detail::FileArg file = async_detail::FileArg(__builtin_FILE()),
               async_detail::LineArg line = async_detail::LineArg(__builtin_LINE()),
               async_detail::FuncArg func = async_detail::FuncArg(__builtin_FUNCTION())) {
    this->fut_ = makeRc<FutureOf<T>>(SrcLoc{func.v, file.v, line.v}, 0, errorListOf<E>);
  }

  Future<T, E> get_return_object() {
    this->fut_->internalClosure = std::coroutine_handle<AsyncPromise>::from_promise(*this);
    this->fut_->internalRunning = true;
    return Future<T, E>(this->fut_);
  }
  std::suspend_never initial_suspend() noexcept { return {}; }
  std::suspend_never final_suspend() noexcept {
    async_detail::bodyEnded(*this->fut_);
    return {};
  }
  void unhandled_exception() {
    async_detail::finishFromException(*this->fut_, std::is_same_v<E, HandleAllErrors>);
  }

  template <class U, class E2>
  async_detail::FutureAwaiter<U, E2> await_transform(Future<U, E2> child) {
    return {{std::move(child), this->fut_.get()}};
  }
  template <class U, class E2>
  async_detail::FinishedAwaiter<U, E2> await_transform(async_detail::Finished<U, E2> w) {
    return {{std::move(w.fut), this->fut_.get()}};
  }
};

}  // namespace ravo

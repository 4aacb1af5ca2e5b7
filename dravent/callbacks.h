// The callback record that the loop queues and runs, and that futures keep in
// their callback lists: a code pointer with its environment, plus an untyped
// argument. Records are compared by identity (code, environment and argument),
// which is how combinators withdraw a registration; no `std::function` is involved.
//
// The environment is reference-counted: a queued or registered record keeps its
// environment alive until it has run or been dropped. The argument is borrowed;
// whoever registers a record keeps what it points to alive.
#pragma once

#include "foundation/rc.h"

namespace ravo {

using CallbackCode = void (*)(RcObject* env, void* udata);

// Marks a callback that casts its environment back to the type it registered,
// which it is by construction. The sanitizers check such a cast, and the
// members it reaches, by reading the object through a pipe, which a process
// out of descriptors cannot open: they would report a valid environment as
// of no type at all and end the process.
#define RAVO_ENV_CALLBACK __attribute__((no_sanitize("vptr")))

struct CallbackFunc {
  CallbackCode code = nullptr;
  Rc<RcObject> env;

  CallbackFunc() = default;
  CallbackFunc(CallbackCode c) : code(c) {}
  CallbackFunc(CallbackCode c, Rc<RcObject> e) : code(c), env(std::move(e)) {}
  explicit operator bool() const noexcept { return code != nullptr; }
  friend bool operator==(const CallbackFunc& a, const CallbackFunc& b) noexcept {
    return a.code == b.code && a.env.get() == b.env.get();
  }
};

struct InternalAsyncCallback {
  CallbackFunc function;
  void* udata = nullptr;

  void run() { function.code(function.env.get(), udata); }
  friend bool operator==(const InternalAsyncCallback& a, const InternalAsyncCallback& b) noexcept {
    return a.function == b.function && a.udata == b.udata;
  }
};

}  // namespace ravo

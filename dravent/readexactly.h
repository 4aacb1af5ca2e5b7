// Reading exactly n bytes from a source that only offers what it has: the one
// loop behind `readExactly` of the stream transport, of the asynchronous
// stream reader and of the peer streams, so that the rules of a short read are
// written once.
//
// A source is a small value that the loop keeps for its duration, with
//   Future<int64_t, E> readOnce(uint8_t* dst, int64_t n): waits for at least
//       one byte and stores 1 to n of them; 0 only at the end of the stream;
//   ended(uint8_t* dst, int64_t nbytes, int64_t got): raises the source's
//       error for a stream that ended after `got` of `nbytes` bytes, directly
//       or through the future it returns (it may read once more to learn why);
// and optionally
//   bool atEnd() const: the stream is known to have ended, so the loop stops
//       before asking for more.
// The bytes read before an end stay in the caller's memory at `dst`, which
// must hold `nbytes` bytes and stay valid until the future finishes.
// Everything runs on the loop that owns the source.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "dravent/futures.h"

namespace ravo {

template <class Source>
using ReadOnceErrors = typename decltype(std::declval<Source&>().readOnce(nullptr, 0))::ErrorsType;

// Fills `dst` with `nbytes` bytes (at least one) from successive `readOnce`
// calls, or fails as the source's `ended` says.
template <class Source>
Future<void, ReadOnceErrors<Source>> readExactlyWith(Source src, uint8_t* dst, int64_t nbytes) {
  int64_t got = 0;
  for (;;) {
    if constexpr (requires { src.atEnd(); }) {
      if (src.atEnd()) break;
    }
    int64_t n = co_await src.readOnce(dst + got, nbytes - got);
    // Only the end of the stream gives 0; never spin on a source that breaks that.
    if (n == 0) break;
    got += n;
    if (got == nbytes) co_return;
  }
  if constexpr (std::is_void_v<decltype(src.ended(dst, nbytes, got))>) {
    src.ended(dst, nbytes, got);
  } else {
    co_await src.ended(dst, nbytes, got);
  }
  raiseAssert("readExactly: the source's end of stream raised nothing");
}

}  // namespace ravo

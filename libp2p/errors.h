// `LPError`, the root of every recoverable error of the peer-to-peer stack, and
// the conversion of a failed text result into one.
//
// The multiformat types report failures as `Result<T, std::string>` whose error
// text names the module ("multiaddress: ..."); code that cannot go on without
// the value raises that text as an `LPError` through `tryValue`.
//
// Stateless; usable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "foundation/errors.h"
#include "foundation/results.h"

namespace ravo {

RAVO_ERROR_CLASS(LPError, CatchableError);

// A new `LPError` whose message is the text.
LPError toException(std::string_view text);
inline LPError toException(const char* text) {
  return toException(std::string_view(text));
}

// The value of a text result, or its error text raised as an `LPError`.
template <class T>
const typename Result<T, std::string>::V& tryValue(const Result<T, std::string>& r) {
  if (r.isErr()) throw toException(r.error());
  return r.value();
}
template <class T>
typename Result<T, std::string>::V tryValue(Result<T, std::string>&& r) {
  if (r.isErr()) throw toException(r.error());
  return std::move(r).value();
}

}  // namespace ravo

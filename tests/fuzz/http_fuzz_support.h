// What the HTTP fuzz targets check with: a failed check aborts, so libFuzzer
// reports it as a crash; and the bounds of the pieces of a parsed head.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "httputils/httputils.h"

namespace ravo::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// A piece of a parsed head lies inside the head, or is absent.
inline void checkPart(HttpHeaderPart p, int64_t length) {
  if (p.absent()) return;
  check(p.s >= 0 && p.e >= p.s - 1 && p.e < length);
}

}  // namespace ravo::fuzz

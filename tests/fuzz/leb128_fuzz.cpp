// LEB128 decoding of arbitrary bytes must never crash and must round-trip what
// it accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "foundation/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = ravo::leb128::fromBytes({data, size});
  if (d.len > 0) {
    // The canonical form is never longer than what was read, and reads back.
    auto e = ravo::leb128::toBytes(d.value);
    if (e.len > d.len || ravo::leb128::fromBytes(e.view()).value != d.value) std::abort();
  }
  return 0;
}

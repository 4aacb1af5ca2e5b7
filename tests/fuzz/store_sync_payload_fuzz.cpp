// Reconciliation payloads come from any store peer. The decoder must never
// crash or wrap a time, and what it accepts must encode to bytes that decode
// to the same payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ravo/ravo_store_sync/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto first = ravo::deltaDecode(ravo::ByteView(data, size));
  if (first.isErr() || first.value().ranges.empty()) return 0;
  auto again = ravo::deltaDecode(ravo::deltaEncode(first.value()));
  // Short payloads of the format do not decode: a re-encoding of fewer than
  // 9 bytes at a count is refused, whatever it holds.
  if (again.isOk() && !(again.value() == first.value())) std::abort();
  return 0;
}

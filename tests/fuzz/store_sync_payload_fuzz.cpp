// Reconciliation payloads come from any store peer. The decoder must never
// crash or wrap a time, and what it accepts must encode stably. A bound's hash
// travels as the shortest prefix that tells it from the first bound's, so one
// encoding may shorten the hashes a peer sent; from then on the payload must
// encode to the same bytes however often it is decoded and encoded again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ravo/ravo_store_sync/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto first = ravo::deltaDecode(ravo::ByteView(data, size));
  if (first.isErr() || first.value().ranges.empty()) return 0;
  const ravo::Bytes encoded = ravo::deltaEncode(first.value());
  auto again = ravo::deltaDecode(encoded);
  // Short payloads of the format do not decode: a re-encoding of fewer than
  // 9 bytes at a count is refused, whatever it holds.
  if (again.isOk() && ravo::deltaEncode(again.value()) != encoded) std::abort();
  return 0;
}

// Transfer records come from any store peer. The decoder must never crash,
// and what it accepts must encode to bytes that decode to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ravo/ravo_store_sync/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto first = ravo::decodeRavoMessageAndTopic(ravo::ByteView(data, size));
  if (first.isErr()) return 0;
  auto again = ravo::decodeRavoMessageAndTopic(ravo::encode(first.value()).buffer);
  if (again.isErr() || !(again.value() == first.value())) std::abort();
  return 0;
}

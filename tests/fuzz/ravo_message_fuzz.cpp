// Messages arrive from every peer of every node protocol. The decoder must never
// crash, and what it accepts must encode to bytes that decode to the same
// record, with the same hash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ravo/ravo_core/message/codec.h"
#include "ravo/ravo_core/message/digest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = ravo::RavoMessage::decode(ravo::ByteView(data, size));
  if (msg.isErr()) {
    (void)ravo::toString(msg.error());
    return 0;
  }
  auto again = ravo::RavoMessage::decode(ravo::encode(msg.value()).buffer);
  if (again.isErr() || !(again.value() == msg.value())) std::abort();
  if (!(ravo::computeMessageHash("t", again.value()) == ravo::computeMessageHash("t", msg.value())))
    std::abort();
  (void)ravo::toString(msg.value());
  return 0;
}

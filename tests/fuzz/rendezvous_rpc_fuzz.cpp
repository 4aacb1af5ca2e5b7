// Rendezvous messages and cookies come from any peer: whatever the bytes, the
// decoders end with a record or nothing, never a crash, and a decoded record
// encodes to bytes that decode to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libp2p/protocols/rendezvous/protobuf.h"

using namespace ravo;
using namespace ravo::rendezvous;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView bytes(data, size);
  auto message = decodeMessage(bytes);
  if (message.isOk()) {
    auto again = decodeMessage(encodeMessage(message.value()));
    if (again.isErr() || !(again.value() == message.value())) std::abort();
  }
  auto cookie = decodeCookie(bytes);
  if (cookie.isOk()) {
    auto again = decodeCookie(encode(cookie.value()).buffer);
    if (again.isErr() || !(again.value() == cookie.value())) std::abort();
  }
  return 0;
}

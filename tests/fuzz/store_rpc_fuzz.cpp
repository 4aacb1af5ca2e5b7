// Store requests come from any peer and responses from any store. The three
// decoders must never crash, and what they accept must encode to bytes that
// decode to the same record; the JSON form of an accepted response is written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ravo/ravo_store/rpc_codec.h"

namespace {

template <class Decode>
void roundTrip(ravo::ByteView bytes, Decode decode) {
  auto first = decode(bytes);
  if (first.isErr()) {
    (void)ravo::genericText(first.error());
    return;
  }
  ravo::Bytes encoded = ravo::encode(first.value()).buffer;
  auto again = decode(ravo::ByteView(encoded));
  if (again.isErr() || ravo::encode(again.value()).buffer != encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ravo::ByteView bytes(data, size);
  roundTrip(bytes, ravo::decodeStoreQueryRequest);
  roundTrip(bytes, ravo::decodeRavoMessageKeyValue);
  roundTrip(bytes, ravo::decodeStoreQueryResponse);
  auto resp = ravo::decodeStoreQueryResponse(bytes);
  if (resp.isOk()) (void)ravo::toJson(ravo::toHex(resp.value()));
  return 0;
}

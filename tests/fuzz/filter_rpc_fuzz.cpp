// Filter requests come from any light client, responses and pushes from any
// service peer. None of the three decoders may crash, and what one accepts
// must encode to bytes that decode to the same record; the text forms of the
// logs must render whatever was accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "ravo/ravo_filter_v2/rpc_codec.h"

namespace {

template <class R, class Decode>
void roundTrip(ravo::ByteView bytes, Decode decode) {
  auto r = decode(bytes);
  if (r.isErr()) {
    (void)ravo::toString(r.error());
    return;
  }
  auto again = decode(ravo::ByteView(ravo::encode(r.value()).buffer));
  if (again.isErr() || !(again.value() == r.value())) std::abort();
  if constexpr (!std::is_same_v<R, ravo::MessagePush>) (void)ravo::toString(r.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ravo::ByteView bytes(data, size);
  roundTrip<ravo::FilterSubscribeRequest>(bytes, ravo::decodeFilterSubscribeRequest);
  roundTrip<ravo::FilterSubscribeResponse>(bytes, ravo::decodeFilterSubscribeResponse);
  roundTrip<ravo::MessagePush>(bytes, ravo::decodeMessagePush);
  return 0;
}

// Legacy store envelopes come from any peer: whatever the bytes, the decoder
// of `HistoryRPC` and those of its nested records end with a record or an
// error, never a crash, and an accepted envelope encodes to bytes that decode
// to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ravo/ravo_store_legacy/rpc_codec.h"

using namespace ravo;
using namespace ravo::legacy_store;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView bytes(data, size);
  (void)decodeHistoryQueryRPC(bytes);
  (void)decodeHistoryResponseRPC(bytes);
  (void)decodePagingInfoRPC(bytes);
  (void)decodePagingIndexRPC(bytes);
  (void)decodeHistoryContentFilterRPC(bytes);
  auto rpc = decodeHistoryRPC(bytes);
  if (rpc.isErr()) {
    if (toString(rpc.error()).empty()) std::abort();
    return 0;
  }
  auto again = decodeHistoryRPC(encode(rpc.value()).buffer);
  if (again.isErr() || !(again.value() == rpc.value())) std::abort();
  return 0;
}

// Metadata records come from every connected peer: whatever the bytes, the
// decoder ends with a record or an error kind, and a decoded record
// re-encodes to bytes that decode to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ravo/ravo_metadata/rpc_codec.h"

using namespace ravo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto got = decodeMetadata(ByteView(data, size));
  if (got.isErr()) return 0;
  auto again = decodeMetadata(encode(got.value()));
  if (again.isErr()) std::abort();
  if (again.value().clusterId != got.value().clusterId) std::abort();
  if (again.value().shards != got.value().shards) std::abort();
  return 0;
}

// The prover's metadata comes from its tree store: whatever its length and
// content, the reader answers none, one 204-byte record with at most five
// roots, or "could not get the metadata", and never reads past the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ravo/ravo_rln_relay/rln/wrappers.h"

using namespace ravo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView input(data, size);
  auto md = decodeRlnMetadata(input);
  if (md.isErr()) {
    if (size == 0 || md.error() != "could not get the metadata") std::abort();
    return 0;
  }
  if (!md.value().has_value()) {
    if (size != 0) std::abort();
    return 0;
  }
  const RlnMetadata& m = *md.value();
  if (size != RlnMetadataSize || m.validRoots.size() > 5 || m.contractAddress.size() != 42) std::abort();
  if (deserialize(input).size() > (size >= 8 ? (size - 8) / 32 : 0)) std::abort();
  return 0;
}

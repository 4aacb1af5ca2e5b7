// Public key encodings come from every peer (Noise, identify, pub/sub, signed
// envelopes). Decoding arbitrary bytes must never crash, and a key it accepts
// must encode again and decode to an equal key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libp2p/crypto/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ravo::PublicKey key;
  if (!ravo::init(key, {data, size})) return 0;
  auto bytes = ravo::getBytes(key);
  if (bytes.isErr()) std::abort();
  ravo::PublicKey again;
  if (!ravo::init(again, bytes.value()) || !(again == key)) std::abort();
  // Verification of any signature against a decoded key must not crash either.
  ravo::Signature sig{ravo::Bytes(data, data + size)};
  (void)ravo::verify(sig, {data, size / 2}, key);
  (void)ravo::toString(key);
  return 0;
}

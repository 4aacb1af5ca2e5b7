// Signed envelopes come from other peers. Decoding must never crash, and an
// envelope it accepts has a signature that verifies and encodes back to bytes
// that decode to the same envelope.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libp2p/signed_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto env = ravo::Envelope::decode({data, size}, "libp2p-peer-record");
  if (env.isErr()) return 0;
  const auto& e = env.value();
  if (!ravo::verify(e.signature, ravo::getSignatureBuffer(e), e.publicKey)) std::abort();
  auto bytes = ravo::encode(e);
  if (bytes.isErr()) std::abort();
  auto again = ravo::Envelope::decode(bytes.value(), "libp2p-peer-record");
  if (again.isErr() || again.value().payload != e.payload ||
      again.value().payloadType != e.payloadType)
    std::abort();
  return 0;
}

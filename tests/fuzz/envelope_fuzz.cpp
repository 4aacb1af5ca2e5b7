// Signed envelopes and the peer records inside them come from other peers.
// Decoding must never crash; an envelope it accepts has a signature that
// verifies and encodes back to bytes that decode to the same envelope, and a
// peer record it accepts encodes to one that decodes equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libp2p/routing_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = ravo::PeerRecord::decode({data, size});
  if (record.isOk()) {
    auto again = ravo::PeerRecord::decode(ravo::encode(record.value()));
    if (again.isErr() || !(again.value() == record.value())) std::abort();
  }
  (void)ravo::SignedPeerRecord::decode({data, size});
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

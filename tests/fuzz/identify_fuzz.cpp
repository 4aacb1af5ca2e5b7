// Identify answers come from any peer that completes a handshake. Decoding one
// must never crash, and what it accepts must hold together: addresses that are
// valid, and a signed peer record only when it verifies and is signed by the
// message's own key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libp2p/protocols/identify.h"
#include "libp2p/routing_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = ravo::decodeMsg({data, size});
  if (decoded.isErr()) return 0;
  const ravo::IdentifyInfo& info = decoded.value();
  for (const auto& a : info.addrs)
    if (!a.validate()) std::abort();
  if (info.observedAddr.isOk() && !info.observedAddr.value().validate()) std::abort();
  if (info.signedPeerRecord.isOk()) {
    if (info.pubkey.isErr() || !(info.signedPeerRecord.value().publicKey == info.pubkey.value()))
      std::abort();
    auto bytes = ravo::encode(info.signedPeerRecord.value());
    if (bytes.isErr() || ravo::SignedPeerRecord::decode(bytes.value()).isErr()) std::abort();
  }
  return 0;
}

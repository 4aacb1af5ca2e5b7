// The DER reader meets the RSA and ECDSA keys of other peers. Walking arbitrary
// bytes must never crash or read outside the input, and the key decoders must
// only accept keys that encode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libp2p/crypto/ecnist.h"
#include "libp2p/crypto/minasn1.h"
#include "libp2p/crypto/rsa.h"

namespace {

// Reads every value, entering SEQUENCEs and BIT STRINGs, to a bounded depth.
void walk(ravo::Asn1Buffer b, int depth) {
  for (int i = 0; i < 64; ++i) {
    auto f = b.read();
    if (f.isErr()) return;
    const auto& v = f.value();
    auto c = v.content();
    if (c.size() != static_cast<size_t>(v.length)) std::abort();
    if (depth < 8 && (v.kind == ravo::Asn1Tag::Sequence || v.kind == ravo::Asn1Tag::BitString))
      walk(v.getBuffer(), depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  walk(ravo::Asn1Buffer::init({data, size}), 0);
  ravo::RsaPublicKey rsa;
  if (ravo::init(rsa, {data, size}).isOk() && ravo::getBytes(rsa).isErr()) std::abort();
  ravo::EcPublicKey ec;
  if (ravo::init(ec, {data, size}).isOk()) {
    auto der = ravo::getBytes(ec);
    ravo::EcPublicKey again;
    if (der.isErr() || ravo::init(again, der.value()).isErr() || !(again == ec)) std::abort();
  }
  return 0;
}

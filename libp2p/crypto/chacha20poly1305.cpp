#include "libp2p/crypto/chacha20poly1305.h"

#include <bearssl.h>

#include <cstring>

#include "foundation/errors.h"

namespace ravo {

namespace {
void run(const ChaChaPolyKey& key, const ChaChaPolyNonce& nonce, ChaChaPolyTag& tag,
         std::span<uint8_t> data, ByteView aad, int encrypt) {
  br_poly1305_ctmul_run(key.data(), nonce.data(), data.empty() ? nullptr : data.data(), data.size(),
                        aad.empty() ? nullptr : aad.data(), aad.size(), tag.data(),
                        br_chacha20_ct_run, encrypt);
}
}  // namespace

ChaChaPolyKey intoChaChaPolyKey(ByteView s) {
  RAVO_ASSERT(s.size() == ChaChaPolyKeySize, "s.len == ChaChaPolyKeySize");
  ChaChaPolyKey k;
  std::memcpy(k.data(), s.data(), k.size());
  return k;
}

ChaChaPolyTag intoChaChaPolyTag(ByteView s) {
  RAVO_ASSERT(s.size() == ChaChaPolyTagSize, "s.len == ChaChaPolyTagSize");
  ChaChaPolyTag t;
  std::memcpy(t.data(), s.data(), t.size());
  return t;
}

void encrypt(const ChaChaPolyKey& key, const ChaChaPolyNonce& nonce, ChaChaPolyTag& tag,
             std::span<uint8_t> data, ByteView aad) {
  run(key, nonce, tag, data, aad, 1);
}

void decrypt(const ChaChaPolyKey& key, const ChaChaPolyNonce& nonce, ChaChaPolyTag& tag,
             std::span<uint8_t> data, ByteView aad) {
  run(key, nonce, tag, data, aad, 0);
}

}  // namespace ravo

#include "libp2p/crypto/chacha20poly1305.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "foundation/errors.h"
#include "libp2p/crypto/util.h"

namespace ravo {

namespace {

// The AEAD of RFC 8439 assembled from OpenSSL's ChaCha20 and Poly1305: about
// seven times BearSSL's speed here, and the Noise transport encrypts and
// decrypts every byte a node sends and receives. The keystream's first block
// keys Poly1305; the data starts at block counter 1. The computed tag is handed
// back on both sides, so callers compare it with the received one themselves.
struct Engines {
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  EVP_MAC_CTX* macCtx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  Engines() {
    if (!cipher || !macCtx ||
        EVP_EncryptInit_ex(cipher, EVP_chacha20(), nullptr, nullptr, nullptr) != 1)
      raiseDefect("CryptoDefect", "OpenSSL ChaCha20/Poly1305 unavailable");
  }
  ~Engines() {
    EVP_MAC_CTX_free(macCtx);
    EVP_MAC_free(mac);
    EVP_CIPHER_CTX_free(cipher);
  }
};
thread_local Engines gEngines;

void check(int ok) {
  if (ok != 1) raiseDefect("CryptoDefect", "OpenSSL ChaCha20-Poly1305 call failed");
}

void cipherUpdate(EVP_CIPHER_CTX* c, uint8_t* out, const uint8_t* in, size_t n) {
  // OpenSSL counts in int; split long inputs.
  while (n > 0) {
    int chunk = static_cast<int>(std::min<size_t>(n, 1 << 30)), len = 0;
    check(EVP_EncryptUpdate(c, out, &len, in, chunk));
    out += chunk;
    in += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

void macPadded(EVP_MAC_CTX* m, ByteView bytes) {
  static constexpr uint8_t kZeros[16] = {};
  if (!bytes.empty()) check(EVP_MAC_update(m, bytes.data(), bytes.size()));
  if (size_t rest = bytes.size() % 16) check(EVP_MAC_update(m, kZeros, 16 - rest));
}

// Keys the cipher for `nonce` (counter 0) and Poly1305 with the first keystream
// block, and authenticates `aad`; the cipher is left at counter 1.
void begin(Engines& e, const ChaChaPolyKey& key, const ChaChaPolyNonce& nonce, ByteView aad) {
  uint8_t iv[16] = {};  // block counter 0 (little endian), then the nonce
  std::memcpy(iv + 4, nonce.data(), nonce.size());
  check(EVP_EncryptInit_ex(e.cipher, nullptr, nullptr, key.data(), iv));
  uint8_t block0[64] = {};
  cipherUpdate(e.cipher, block0, block0, sizeof block0);
  check(EVP_MAC_init(e.macCtx, block0, 32, nullptr));
  burnMem(block0, sizeof block0);
  macPadded(e.macCtx, aad);
}

// The padding of `dataLen` ciphertext bytes and the two lengths, in one update.
void end(Engines& e, ChaChaPolyTag& tag, size_t aadLen, size_t dataLen) {
  uint8_t last[32] = {};
  size_t pad = (16 - dataLen % 16) % 16;
  for (int i = 0; i < 8; ++i) {
    last[pad + i] = static_cast<uint8_t>(static_cast<uint64_t>(aadLen) >> (8 * i));
    last[pad + 8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(dataLen) >> (8 * i));
  }
  check(EVP_MAC_update(e.macCtx, last, pad + 16));
  size_t outLen = 0;
  check(EVP_MAC_final(e.macCtx, tag.data(), &outLen, tag.size()));
}

}  // namespace

void encrypt(const ChaChaPolyKey& key, const ChaChaPolyNonce& nonce, ChaChaPolyTag& tag,
             std::span<uint8_t> out, std::span<const ByteView> parts, ByteView aad) {
  Engines& e = gEngines;
  begin(e, key, nonce, aad);
  size_t at = 0;
  for (ByteView p : parts) {
    RAVO_ASSERT(p.size() <= out.size() - at, "the output holds the parts");
    if (p.empty()) continue;
    cipherUpdate(e.cipher, out.data() + at, p.data(), p.size());
    check(EVP_MAC_update(e.macCtx, out.data() + at, p.size()));
    at += p.size();
  }
  RAVO_ASSERT(at == out.size(), "the output is as long as the parts");
  end(e, tag, aad.size(), at);
}

void encrypt(const ChaChaPolyKey& key, const ChaChaPolyNonce& nonce, ChaChaPolyTag& tag,
             std::span<uint8_t> data, ByteView aad) {
  ByteView whole(data);
  encrypt(key, nonce, tag, data, std::span<const ByteView>(&whole, 1), aad);
}

void decrypt(const ChaChaPolyKey& key, const ChaChaPolyNonce& nonce, ChaChaPolyTag& tag,
             std::span<uint8_t> out, ByteView in, ByteView aad) {
  RAVO_ASSERT(out.size() == in.size(), "the output is as long as the ciphertext");
  Engines& e = gEngines;
  begin(e, key, nonce, aad);
  if (!in.empty()) {
    check(EVP_MAC_update(e.macCtx, in.data(), in.size()));
    cipherUpdate(e.cipher, out.data(), in.data(), in.size());
  }
  end(e, tag, aad.size(), in.size());
}

void decrypt(const ChaChaPolyKey& key, const ChaChaPolyNonce& nonce, ChaChaPolyTag& tag,
             std::span<uint8_t> data, ByteView aad) {
  decrypt(key, nonce, tag, data, ByteView(data), aad);
}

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

}  // namespace ravo

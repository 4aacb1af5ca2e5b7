/*
 * Encrypts and authenticates messages by driving an OpenSSL cipher context and a MAC context in
 * step. A message runs through begin, then its parts in order, then finish; begin resets both
 * contexts and the two length counters that finish puts into the tag. The free functions run that
 * whole sequence on one context per thread, and the in-place forms forward to the forms with
 * separate output.
 */
#include "libp2p/crypto/chacha20poly1305.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "foundation/errors.h"
#include "libp2p/crypto/util.h"

namespace ravo {

namespace {

void check(int ok) {
  if (ok != 1) raiseDefect("CryptoDefect", "OpenSSL ChaCha20-Poly1305 call failed");
}

void cipherUpdate(EVP_CIPHER_CTX* c, uint8_t* out, const uint8_t* in, size_t n) {
  // OpenSSL counts in int; split long inputs.
  while (n > 0) {
    // 1 << 30 fits an int and is a multiple of the 64-byte ChaCha20 block, so 2.5 GiB goes as two
    // full chunks and a half one. As a stream cipher it writes as many bytes as it reads, so len
    // is not needed to advance.
    int chunk = static_cast<int>(std::min<size_t>(n, 1 << 30)), len = 0;
    check(EVP_EncryptUpdate(c, out, &len, in, chunk));
    out += chunk;
    in += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

// The context of the one-shot functions, one per thread.
ChaChaPolyContext& threadContext() {
  thread_local ChaChaPolyContext context;
  return context;
}

}  // namespace

// The AEAD of RFC 8439 assembled from OpenSSL's ChaCha20 and Poly1305: about
// seven times BearSSL's speed here, and the Noise transport encrypts and
// decrypts every byte a node sends and receives. The keystream's first block
// keys Poly1305; the data starts at block counter 1.
ChaChaPolyContext::ChaChaPolyContext()
    : cipher_(EVP_CIPHER_CTX_new()), mac_(EVP_MAC_fetch(nullptr, "POLY1305", nullptr)) {
  macCtx_ = mac_ ? EVP_MAC_CTX_new(mac_) : nullptr;
  // Selects the cipher without a key; begin later supplies only key and iv.
  if (!cipher_ || !macCtx_ ||
      EVP_EncryptInit_ex(cipher_, EVP_chacha20(), nullptr, nullptr, nullptr) != 1)
    raiseDefect("CryptoDefect", "OpenSSL ChaCha20/Poly1305 unavailable");
}

ChaChaPolyContext::~ChaChaPolyContext() {
  EVP_MAC_CTX_free(macCtx_);
  EVP_MAC_free(mac_);
  EVP_CIPHER_CTX_free(cipher_);
}

void ChaChaPolyContext::begin(const ChaChaPolyKey& key, const ChaChaPolyNonce& nonce,
                              ByteView aad) {
  uint8_t iv[16] = {};  // block counter 0 (little endian), then the nonce
  std::memcpy(iv + 4, nonce.data(), nonce.size());
  // The null cipher type keeps the ChaCha20 chosen in the constructor.
  check(EVP_EncryptInit_ex(cipher_, nullptr, nullptr, key.data(), iv));
  uint8_t block0[64] = {};
  // Encrypting zeros yields the bare keystream. A full 64 bytes are taken although the MAC key
  // needs 32, so that the data starts on the next block.
  cipherUpdate(cipher_, block0, block0, sizeof block0);  // leaves the counter at 1
  check(EVP_MAC_init(macCtx_, block0, 32, nullptr));
  burnMem(block0, sizeof block0);
  static constexpr uint8_t kZeros[16] = {};
  if (!aad.empty()) check(EVP_MAC_update(macCtx_, aad.data(), aad.size()));
  // Zeros fill up the last 16-byte block: 20 bytes of aad leave rest 4 and add 12, while 32 or
  // none add nothing.
  if (size_t rest = aad.size() % 16) check(EVP_MAC_update(macCtx_, kZeros, 16 - rest));
  aadLen_ = aad.size();
  dataLen_ = 0;
}

void ChaChaPolyContext::encryptPart(uint8_t* out, ByteView in) {
  if (in.empty()) return;
  cipherUpdate(cipher_, out, in.data(), in.size());
  // The tag covers ciphertext, so the MAC reads out after encryption.
  check(EVP_MAC_update(macCtx_, out, in.size()));
  dataLen_ += in.size();
}

void ChaChaPolyContext::decryptPart(uint8_t* out, ByteView in) {
  if (in.empty()) return;
  // The MAC must read the ciphertext first, since decrypting in place overwrites it.
  check(EVP_MAC_update(macCtx_, in.data(), in.size()));
  cipherUpdate(cipher_, out, in.data(), in.size());
  dataLen_ += in.size();
}

ChaChaPolyTag ChaChaPolyContext::finish() {
  // The padding of the data and the two lengths, in one update.
  uint8_t last[32] = {};
  // With dataLen_ 20 the pad is 12, the lengths fill bytes 12 to 27, and 28 bytes are hashed. The
  // outer % 16 turns a pad of 16 into 0, so at most 31 bytes of last are used.
  size_t pad = (16 - dataLen_ % 16) % 16;
  for (int i = 0; i < 8; ++i) {
    last[pad + i] = static_cast<uint8_t>(aadLen_ >> (8 * i));
    last[pad + 8 + i] = static_cast<uint8_t>(dataLen_ >> (8 * i));
  }
  check(EVP_MAC_update(macCtx_, last, pad + 16));
  ChaChaPolyTag tag;
  size_t outLen = 0;
  check(EVP_MAC_final(macCtx_, tag.data(), &outLen, tag.size()));
  return tag;
}

void encrypt(const ChaChaPolyKey& key, const ChaChaPolyNonce& nonce, ChaChaPolyTag& tag,
             std::span<uint8_t> out, std::span<const ByteView> parts, ByteView aad) {
  ChaChaPolyContext& c = threadContext();
  c.begin(key, nonce, aad);
  size_t at = 0;
  for (ByteView p : parts) {
    // Comparing with the room left avoids a sum that could overflow.
    RAVO_ASSERT(p.size() <= out.size() - at, "the output holds the parts");
    c.encryptPart(out.data() + at, p);
    at += p.size();
  }
  RAVO_ASSERT(at == out.size(), "the output is as long as the parts");
  tag = c.finish();
}

void encrypt(const ChaChaPolyKey& key, const ChaChaPolyNonce& nonce, ChaChaPolyTag& tag,
             std::span<uint8_t> data, ByteView aad) {
  ByteView whole(data);
  encrypt(key, nonce, tag, data, std::span<const ByteView>(&whole, 1), aad);
}

void decrypt(const ChaChaPolyKey& key, const ChaChaPolyNonce& nonce, ChaChaPolyTag& tag,
             std::span<uint8_t> out, ByteView in, ByteView aad) {
  RAVO_ASSERT(out.size() == in.size(), "the output is as long as the ciphertext");
  ChaChaPolyContext& c = threadContext();
  c.begin(key, nonce, aad);
  c.decryptPart(out.data(), in);
  tag = c.finish();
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

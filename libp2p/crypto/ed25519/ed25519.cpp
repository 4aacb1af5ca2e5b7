/*
 * Turns curve and scalar arithmetic into key generation, signing and verification. Generation and
 * signing both hash the 32-byte seed, so the clamped lower half of that hash gives them the same
 * secret scalar. Signing and verification build one challenge k from R, the public key and the
 * message; hashing those parts in another order on either side would make valid signatures fail.
 */
#include "libp2p/crypto/ed25519/ed25519.h"

#include <bearssl.h>

#include <algorithm>
#include <cstring>

#include "libp2p/crypto/ed25519/ref10.h"
#include "libp2p/crypto/util.h"

namespace ravo {

using namespace ed25519;

namespace {

// Clearing the low three bits makes the scalar a multiple of 8; the last byte ends in 64..127,
// within the range geScalarMultBase accepts.
void clamp(uint8_t h[32]) {
  h[0] &= 0xF8;
  h[31] = static_cast<uint8_t>((h[31] & 0x3F) | 0x40);
}

// SHA-512 of the concatenation of the parts.
void sha512(uint8_t out[64], std::initializer_list<ByteView> parts) {
  br_sha512_context ctx;
  br_sha512_init(&ctx);
  for (auto p : parts) br_sha512_update(&ctx, p.data(), p.size());
  br_sha512_out(&ctx, out);
  burnMem(&ctx, sizeof ctx);
}

}  // namespace

EdPrivateKey EdPrivateKey::random(HmacDrbgContext& rng) {
  EdPrivateKey key;
  rng.generate(std::span(key.data).first<32>());
  uint8_t h[64];
  sha512(h, {ByteView(key.data).first(32)});
  clamp(h);
  GeP3 A;
  geScalarMultBase(A, h);
  geP3ToBytes(key.data.data() + 32, A);
  burnMem(h, sizeof h);
  burnMem(&A, sizeof A);
  return key;
}

bool init(EdPublicKey& key, ByteView data) {
  if (data.size() < key.data.size()) return false;
  std::copy_n(data.begin(), key.data.size(), key.data.begin());
  return true;
}

bool init(EdSignature& sig, ByteView data) {
  if (data.size() < sig.data.size()) return false;
  std::copy_n(data.begin(), sig.data.size(), sig.data.begin());
  return true;
}

Bytes getBytes(const EdPrivateKey& key) {
  return Bytes(key.data.begin(), key.data.end());
}
Bytes getBytes(const EdPublicKey& key) {
  return Bytes(key.data.begin(), key.data.end());
}
Bytes getBytes(const EdSignature& sig) {
  return Bytes(sig.data.begin(), sig.data.end());
}

EdPublicKey getPublicKey(const EdPrivateKey& key) {
  EdPublicKey pub;
  std::copy_n(key.data.begin() + 32, 32, pub.data.begin());
  return pub;
}

EdSignature sign(const EdPrivateKey& key, ByteView message) {
  ByteView seed = ByteView(key.data).first(32);
  ByteView pub = ByteView(key.data).last(32);
  uint8_t h[64], r[64], k[64];
  sha512(h, {seed});
  clamp(h);
  sha512(r, {ByteView(h + 32, 32), message});
  // The 64-byte hash must be reduced below L before use, as geScalarMultBase needs a top byte of
  // at most 127.
  scReduce(r);

  EdSignature sig;
  GeP3 R;
  geScalarMultBase(R, r);
  geP3ToBytes(sig.data.data(), R);

  // R has to be encoded in the first half by now, since k hashes it.
  sha512(k, {ByteView(sig.data).first(32), pub, message});
  scReduce(k);
  scMulAdd(sig.data.data() + 32, k, h, r);
  burnMem(h, sizeof h);
  burnMem(r, sizeof r);
  burnMem(&R, sizeof R);
  return sig;
}

bool verify(const EdSignature& sig, ByteView message, const EdPublicKey& key) {
  const uint8_t* S = sig.data.data() + 32;
  // The three top bits of S set means S >= 2^253 > L; refused before any work.
  if (S[31] & 0xE0) return false;
  if (checkScalar(S) != 1) return false;
  GeP3 minusA;
  if (geFromBytesNegateVartime(minusA, key.data.data()) != 0) return false;
  uint8_t k[64];
  sha512(k, {ByteView(sig.data).first(32), key.data, message});
  scReduce(k);
  GeP2 R;
  // Since minusA is -A, this gives [S]B - [k]A, which is R when the signature fits.
  geDoubleScalarMultVartime(R, k, minusA, S);
  uint8_t check[32];
  geToBytes(check, R);
  // R is not decoded: the signature's own bytes must equal the canonical encoding.
  return verify32(check, sig.data.data()) == 0;
}

bool operator==(const EdPublicKey& a, const EdPublicKey& b) {
  return verify32(a.data.data(), b.data.data()) == 0;
}

std::string toString(const EdPublicKey& key) {
  return toUpperHex(key.data);
}

}  // namespace ravo

/*
 * Wraps libsecp256k1 calls in value types that convert to and from raw bytes. Input is checked in
 * the fromRaw and fromHex functions, which return error texts; later steps such as serialising,
 * signing and ECDH assert success instead, relying on keys that were parsed or generated properly.
 * Signing and verifying work on a 32-byte digest, and the message overloads hash with Keccak-256
 * first.
 */
#include "discovery/eth/common/keys.h"

#include <secp256k1_ecdh.h>

#include <cstring>

#include "foundation/errors.h"
#include "libp2p/crypto/util.h"

namespace ravo {

Result<EthPublicKey, std::string> EthPublicKey::fromRaw(ByteView data) {
  Result<SkPublicKey, std::string> parsed;
  // The compressed size has to be tested first, because 33 would also satisfy the "less than 64"
  // error case below.
  if (data.size() == 33) {
    parsed = SkPublicKey::fromRaw(data);
  } else if (data.size() < 64) {
    return err(std::string("keys: raw eth public key should be 64 bytes"));
  } else {
    std::array<uint8_t, 65> full;
    // 0x04 is the standard marker of an uncompressed point. The raw form omits it, so it is put
    // back to make the 65 bytes the parser takes; toRaw strips it again.
    full[0] = 0x04;
    std::memcpy(full.data() + 1, data.data(), 64);
    parsed = SkPublicKey::fromRaw(full);
  }
  if (parsed.isErr()) return err(std::move(parsed.error()));
  return ok(EthPublicKey{parsed.value()});
}

namespace {
// N must match the flags, 65 for uncompressed and 33 for compressed. `len` goes in as the buffer
// size and comes back as the bytes written, so the assertion also catches a mismatch.
template <size_t N>
std::array<uint8_t, N> serialized(const SkPublicKey& key, unsigned flags) {
  std::array<uint8_t, N> out;
  size_t len = out.size();
  int ok =
      secp256k1_ec_pubkey_serialize(secp256k1_context_static, out.data(), &len, &key.data, flags);
  RAVO_ASSERT(ok == 1 && len == out.size(), "secp256k1 public key serialisation failed");
  return out;
}
}  // namespace

std::array<uint8_t, 64> EthPublicKey::toRaw() const {
  auto full = serialized<65>(key, SECP256K1_EC_UNCOMPRESSED);
  std::array<uint8_t, 64> out;
  std::memcpy(out.data(), full.data() + 1, 64);
  return out;
}

std::array<uint8_t, 33> EthPublicKey::toRawCompressed() const {
  return serialized<33>(key, SECP256K1_EC_COMPRESSED);
}

Result<EthPrivateKey, std::string> EthPrivateKey::fromRaw(ByteView data) {
  auto parsed = SkSecretKey::fromRaw(data);
  if (parsed.isErr()) return err(std::move(parsed.error()));
  return ok(EthPrivateKey{parsed.value()});
}

Result<EthPrivateKey, std::string> EthPrivateKey::fromHex(std::string_view text) {
  std::array<uint8_t, SkRawSecretKeySize> raw{};
  // Starts out as the failure and is replaced only on success, so a bad digit, a wrong length and
  // an invalid secret all give the same text.
  Result<EthPrivateKey, std::string> key = err(std::string("secp: invalid private key hex"));
  try {
    hexToByteArrayStrict(text, raw);
    if (auto parsed = fromRaw(raw); parsed.isOk()) key = std::move(parsed);
  } catch (const ValueError&) {
    // The decoder's text names the offending character: it stays here.
  }
  // Reached on success and after a caught ValueError alike. An early return inside the try block
  // would skip the wipe and leave key bytes on the stack.
  burnMem(raw.data(), raw.size());
  return key;
}

EthKeyPair EthKeyPair::random(HmacDrbgContext& rng) {
  return random([&rng](std::span<uint8_t> buf) { rng.generate(buf); });
}

EthKeyPair EthKeyPair::random(const SkRngFill& fill) {
  EthPrivateKey seckey{SkSecretKey::random(fill)};
  return {seckey, seckey.toPublicKey()};
}

std::string toString(const EthPublicKey& key) {
  return toHex(ByteView(key.toRaw()));
}

EthPublicKey EthPrivateKey::toPublicKey() const {
  return EthPublicKey{getPublicKey(key)};
}

Result<EthSignatureNR, std::string> EthSignatureNR::fromRaw(ByteView data) {
  if (data.size() < 64) return err(std::string("secp: signature must be 64 bytes"));
  EthSignatureNR sig;
  // The static context is enough for parsing and serialising, but it cannot sign, so sign and
  // signNR use secp::threadContext().
  if (secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, &sig.data, data.data()) !=
      1)
    return err(std::string("secp: cannot parse signaure"));
  return ok(sig);
}

std::array<uint8_t, 64> EthSignatureNR::toRaw() const {
  std::array<uint8_t, 64> out;
  int ok = secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, out.data(), &data);
  RAVO_ASSERT(ok == 1, "secp256k1 signature serialisation failed");
  return out;
}

std::array<uint8_t, 65> EthSignature::toRaw() const {
  std::array<uint8_t, 65> out;
  int recid = 0;
  int ok = secp256k1_ecdsa_recoverable_signature_serialize_compact(secp256k1_context_static,
                                                                   out.data(), &recid, &data);
  RAVO_ASSERT(ok == 1, "secp256k1 recoverable signature serialisation failed");
  // The library returns the recovery id apart from r and s, which fill bytes 0 to 63. It is stored
  // as it is, with no offset such as 27 added.
  out[64] = static_cast<uint8_t>(recid);
  return out;
}

EthSignature sign(const EthPrivateKey& key, const Hash32& digest) {
  EthSignature sig;
  // The two null arguments choose the library's default nonce function and give it no extra data,
  // so the same key and digest produce the same signature.
  int ok = secp256k1_ecdsa_sign_recoverable(secp::threadContext(), &sig.data, digest.data.data(),
                                            key.key.data.data(), nullptr, nullptr);
  RAVO_ASSERT(ok == 1, "secp256k1 signing failed");
  return sig;
}

EthSignatureNR signNR(const EthPrivateKey& key, const Hash32& digest) {
  EthSignatureNR sig;
  int ok = secp256k1_ecdsa_sign(secp::threadContext(), &sig.data, digest.data.data(),
                                key.key.data.data(), nullptr, nullptr);
  RAVO_ASSERT(ok == 1, "secp256k1 signing failed");
  return sig;
}

// A digest must be passed as a Hash32 to reach the other overload; its bytes given as a view would
// be hashed a second time.
EthSignatureNR signNR(const EthPrivateKey& key, ByteView message) {
  return signNR(key, keccak256(message));
}

bool verify(const EthSignatureNR& sig, const Hash32& digest, const EthPublicKey& key) {
  return secp256k1_ecdsa_verify(secp::threadContext(), &sig.data, digest.data.data(),
                                &key.key.data) == 1;
}

bool verify(const EthSignatureNR& sig, ByteView message, const EthPublicKey& key) {
  return verify(sig, keccak256(message), key);
}

namespace {
// The library hands over the shared point's affine coordinates; the discovery
// handshake wants the point itself, compressed, not a hash of it.
int ecdhSharedSecretFullHash(unsigned char* output, const unsigned char* x32,
                             const unsigned char* y32, void*) {
  // y32 is big-endian, so its last byte holds the parity: a y ending in 0x07 gives the prefix
  // 0x03, one ending in 0x08 gives 0x02. Prefix and x together fill the 33 bytes of
  // SharedSecretFull.
  output[0] = static_cast<unsigned char>(0x02 | (y32[31] & 1));
  std::memcpy(output + 1, x32, 32);
  // secp256k1_ecdh passes this on as its own success; returning 0 would trip the assertion in the
  // caller.
  return 1;
}
}  // namespace

SharedSecretFull ecdhSharedSecretFull(const EthPrivateKey& key, const EthPublicKey& peer) {
  SharedSecretFull secret;
  // The callback has to be named, since with a null one the library writes a 32-byte SHA-256 hash
  // instead of the point.
  int ok = secp256k1_ecdh(secp::threadContext(), secret.data.data(), &peer.key.data,
                          key.key.data.data(), ecdhSharedSecretFullHash, nullptr);
  RAVO_ASSERT(ok == 1, "cannot compute ECDH secret, keys invalid?");
  return secret;
}

}  // namespace ravo

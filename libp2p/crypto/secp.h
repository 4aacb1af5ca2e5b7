// secp256k1 ECDSA keys over SHA-256, the `Secp256k1` scheme of the key model and
// the scheme of a node's own identity when none is configured. Node records,
// discovery, the option parser and the RLN group manager use these operations
// directly.
//
// libsecp256k1 does all curve arithmetic; this module fixes the byte forms, what
// is hashed, the checks and the error texts. Parsing, serialising and secret-key
// checks use the library's static context; derivation, signing and verification
// use a context of the calling thread, made on its first use. So keys and
// signatures, which are plain values, may be used from any thread without locks.
#pragma once

#include <secp256k1.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/results.h"
#include "libp2p/crypto/rng.h"

namespace ravo {

inline constexpr size_t SkRawSecretKeySize = 32;
inline constexpr size_t SkRawCompressedPublicKeySize = 33;
inline constexpr size_t SkRawPublicKeySize = 65;
inline constexpr size_t SkDerSignatureMaxSize = 72;

// Writes random bytes into the whole buffer.
using SkRngFill = std::function<void(std::span<uint8_t>)>;

// The private scalar, big-endian; every value has passed the library's check
// (non-zero, below the group order). It has no text form, so it cannot reach a log.
struct SkSecretKey {
  std::array<uint8_t, SkRawSecretKeySize> data{};

  // The first 32 bytes (more are ignored).
  static Result<SkSecretKey, std::string> fromRaw(ByteView data);
  static Result<SkSecretKey, std::string> fromHex(std::string_view text);
  static SkSecretKey random(HmacDrbgContext& rng);
  // Draws candidates until one is a valid key; a source that gives none in
  // 1,000,001 draws is a defect.
  static SkSecretKey random(const SkRngFill& fill);
};

// The library's parsed public key; it leaves the program only serialised.
struct SkPublicKey {
  secp256k1_pubkey data{};

  // Compressed (0x02/0x03, the first 33 bytes), uncompressed (0x04) or hybrid
  // (0x06/0x07) forms (up to the first 65 bytes).
  static Result<SkPublicKey, std::string> fromRaw(ByteView data);
  static Result<SkPublicKey, std::string> fromHex(std::string_view text);
};

// The library's parsed ECDSA signature (never a recoverable one).
struct SkSignature {
  secp256k1_ecdsa_signature data{};
};

namespace secp {
// The calling thread's context for derivation, signing and verification (the
// node-record keys sign and verify 32-byte digests through it).
const secp256k1_context* threadContext();
// Hexadecimal text (an optional 0x prefix) to bytes, with the module's error text.
Result<Bytes, std::string> fromHex(std::string_view text);
}  // namespace secp

Result<void, std::string> init(SkPublicKey& key, ByteView data);
// A DER signature.
Result<void, std::string> init(SkSignature& sig, ByteView data);

Bytes getBytes(const SkSecretKey& key);
// The 33-byte compressed form.
Bytes getBytes(const SkPublicKey& key);
// The DER form, at most 72 bytes.
Bytes getBytes(const SkSignature& sig);
// The DER length; the bytes are copied into `dst` only when it is long enough.
size_t toBytes(const SkSignature& sig, std::span<uint8_t> dst);

SkPublicKey getPublicKey(const SkSecretKey& key);
// Whether the library takes the secret (non-zero, below the group order):
// exactly when `getPublicKey` succeeds, at a small part of its cost.
bool isValid(const SkSecretKey& key);

// Over SHA-256 of the message, with the library's deterministic nonce.
SkSignature sign(const SkSecretKey& key, ByteView message);
// Signatures whose S is in the upper half of the group order are refused.
bool verify(const SkSignature& sig, ByteView message, const SkPublicKey& key);

// Equal when the uncompressed forms are.
bool operator==(const SkPublicKey& a, const SkPublicKey& b);
// The uncompressed form in lower-case hexadecimal (130 characters).
std::string toString(const SkPublicKey& key);

}  // namespace ravo

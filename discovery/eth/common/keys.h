// secp256k1 keys and signatures in their Ethereum byte forms, for node records,
// discovery, DNS node lists and the Ethereum client: 32-byte secrets, public
// keys as 64 raw bytes (x then y) or 33 compressed bytes, 64-byte compact
// signatures and 65-byte recoverable ones over Keccak-256 digests, and the
// ECDH shared point of the discovery handshake. They are distinct from the
// libp2p key types, which sign over SHA-256 in DER; both run on libsecp256k1
// through the per-thread contexts of libp2p/crypto/secp, so any thread may use
// them without locks.
//
// Signing is deterministic (RFC 6979, no extra entropy) and gives a low S.
// Parse failures are error texts, never raised. A private key has no text
// form, so it cannot reach a log record or an error text.
#pragma once

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "discovery/eth/common/hashes.h"
#include "foundation/bytes.h"
#include "foundation/results.h"
#include "libp2p/crypto/secp.h"

namespace ravo {

struct EthPublicKey {
  SkPublicKey key;

  // 33 bytes: compressed. 64 or more: the first 64 as x and y. Otherwise
  // "keys: raw eth public key should be 64 bytes"; then the library's texts.
  static Result<EthPublicKey, std::string> fromRaw(ByteView data);
  std::array<uint8_t, 64> toRaw() const;
  std::array<uint8_t, 33> toRawCompressed() const;

  friend bool operator==(const EthPublicKey& a, const EthPublicKey& b) { return a.key == b.key; }
};

// The 128 lower-case hexadecimal digits of the raw form, without "0x".
std::string toString(const EthPublicKey& key);

struct EthPrivateKey {
  SkSecretKey key;

  // "secp: raw private key should be 32 bytes", "secp: invalid private key";
  // bytes past the 32nd are ignored.
  static Result<EthPrivateKey, std::string> fromRaw(ByteView data);
  // An optional "0x"/"0X", then exactly 64 hexadecimal digits of either case.
  // Every failure, a bad digit included, is "secp: invalid private key hex":
  // callers show the text, and it must not carry a character of the key. The
  // decoded bytes are wiped.
  static Result<EthPrivateKey, std::string> fromHex(std::string_view text);
  EthPublicKey toPublicKey() const;
};

struct EthKeyPair {
  EthPrivateKey seckey;
  EthPublicKey pubkey;

  // Draws 32 bytes until they form a valid secret (a source that gives none in
  // 1,000,001 draws is a defect).
  static EthKeyPair random(HmacDrbgContext& rng);
  static EthKeyPair random(const SkRngFill& fill);
};

struct EthSignatureNR {
  secp256k1_ecdsa_signature data{};

  // r then s: "secp: signature must be 64 bytes" for fewer, "secp: cannot parse
  // signaure" when either is not below the group order; bytes past the 64th are
  // ignored.
  static Result<EthSignatureNR, std::string> fromRaw(ByteView data);
  std::array<uint8_t, 64> toRaw() const;
};

// A recoverable signature, for the Ethereum client's transactions and the
// roots of DNS node lists.
struct EthSignature {
  secp256k1_ecdsa_recoverable_signature data{};

  // r, s (32 bytes each, big-endian), then the recovery id (0 to 3).
  std::array<uint8_t, 65> toRaw() const;
};

// The ECDH shared point in compressed form: 0x02 or 0x03 by the parity of y,
// then x. Nothing is hashed.
struct SharedSecretFull {
  std::array<uint8_t, 33> data{};
  friend bool operator==(const SharedSecretFull&, const SharedSecretFull&) = default;
};

EthSignature sign(const EthPrivateKey& key, const Hash32& digest);

EthSignatureNR signNR(const EthPrivateKey& key, const Hash32& digest);
// Over keccak256(message).
EthSignatureNR signNR(const EthPrivateKey& key, ByteView message);

// A signature with a high S does not verify (it is not normalised first).
bool verify(const EthSignatureNR& sig, const Hash32& digest, const EthPublicKey& key);
bool verify(const EthSignatureNR& sig, ByteView message, const EthPublicKey& key);

// Both keys are valid by construction, so this cannot fail.
SharedSecretFull ecdhSharedSecretFull(const EthPrivateKey& key, const EthPublicKey& peer);

}  // namespace ravo

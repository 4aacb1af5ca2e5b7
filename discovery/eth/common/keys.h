// secp256k1 keys and signatures in their Ethereum byte forms, for node records
// (and later discovery and DNS node lists): 32-byte secrets, public keys as 64
// raw bytes (x then y) or 33 compressed bytes, and 64-byte compact signatures
// over Keccak-256 digests. They are distinct from the libp2p key types, which
// sign over SHA-256 in DER; both run on libsecp256k1 through the per-thread
// contexts of libp2p/crypto/secp, so any thread may use them without locks.
//
// Signing is deterministic (RFC 6979, no extra entropy) and gives a low S.
// Parse failures are error texts, never raised.
#pragma once

#include <secp256k1.h>

#include <array>
#include <cstdint>
#include <string>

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

struct EthPrivateKey {
  SkSecretKey key;

  // "secp: raw private key should be 32 bytes", "secp: invalid private key";
  // bytes past the 32nd are ignored.
  static Result<EthPrivateKey, std::string> fromRaw(ByteView data);
  EthPublicKey toPublicKey() const;
};

struct EthSignatureNR {
  secp256k1_ecdsa_signature data{};

  // r then s: "secp: signature must be 64 bytes" for fewer, "secp: cannot parse
  // signaure" when either is not below the group order; bytes past the 64th are
  // ignored.
  static Result<EthSignatureNR, std::string> fromRaw(ByteView data);
  std::array<uint8_t, 64> toRaw() const;
};

EthSignatureNR signNR(const EthPrivateKey& key, const Hash32& digest);
// Over keccak256(message).
EthSignatureNR signNR(const EthPrivateKey& key, ByteView message);

// A signature with a high S does not verify (it is not normalised first).
bool verify(const EthSignatureNR& sig, const Hash32& digest, const EthPublicKey& key);
bool verify(const EthSignatureNR& sig, ByteView message, const EthPublicKey& key);

}  // namespace ravo

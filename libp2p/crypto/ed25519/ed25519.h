// Ed25519 keys and signatures (the pure variant: SHA-512, no context, no
// prehash), the `Ed25519` scheme of the key model.
//
// Key generation and signing are exactly the standard's and run in constant time
// over the secret. Verification is the cofactorless check [S]B = R + [k]A made
// by comparing encodings, with two choices of its own: S = 0 is refused, and a
// public key is only required to decode (a non-canonical y or a "negative zero"
// x is accepted, as are small-order points).
//
// Plain fixed-size values; any thread may call these functions. `random` draws
// from the generator the caller owns.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "foundation/bytes.h"
#include "libp2p/crypto/rng.h"

namespace ravo {

// The 32-byte seed followed by the encoded public key of that seed. The public
// half is trusted as stored. It has no text form, so it cannot reach a log.
struct EdPrivateKey {
  std::array<uint8_t, 64> data{};
  static EdPrivateKey random(HmacDrbgContext& rng);
};

// The encoded point: y little-endian, the sign of x in bit 255.
struct EdPublicKey {
  std::array<uint8_t, 32> data{};
};

// R (32 bytes) then S (32 bytes, little-endian).
struct EdSignature {
  std::array<uint8_t, 64> data{};
};

// Copy the first 32 (64) bytes; false, leaving the target alone, when there are
// fewer. The bytes are not checked to be a point.
bool init(EdPublicKey& key, ByteView data);
bool init(EdSignature& sig, ByteView data);

Bytes getBytes(const EdPrivateKey& key);
Bytes getBytes(const EdPublicKey& key);
Bytes getBytes(const EdSignature& sig);

EdPublicKey getPublicKey(const EdPrivateKey& key);

// Deterministic: the same key and message always give the same signature.
EdSignature sign(const EdPrivateKey& key, ByteView message);
bool verify(const EdSignature& sig, ByteView message, const EdPublicKey& key);

// Compares every byte, whatever the keys hold.
bool operator==(const EdPublicKey& a, const EdPublicKey& b);

// 64 upper-case hexadecimal digits.
std::string toString(const EdPublicKey& key);

}  // namespace ravo

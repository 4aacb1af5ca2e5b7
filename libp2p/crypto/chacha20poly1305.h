// The ChaCha20-Poly1305 authenticated cipher of RFC 8439 (12-byte nonce, 16-byte
// tag), on OpenSSL's constant-time ChaCha20 and Poly1305.
//
// Noise's cipher states run on it. Plain fixed-size values on the caller's side;
// any thread may call these functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "foundation/bytes.h"

namespace ravo {

inline constexpr size_t ChaChaPolyKeySize = 32;
inline constexpr size_t ChaChaPolyTagSize = 16;
inline constexpr size_t ChaChaPolyNonceSize = 12;

using ChaChaPolyKey = std::array<uint8_t, ChaChaPolyKeySize>;
using ChaChaPolyTag = std::array<uint8_t, ChaChaPolyTagSize>;
using ChaChaPolyNonce = std::array<uint8_t, ChaChaPolyNonceSize>;

// Copy exactly 32 (16) bytes; any other length is a defect.
ChaChaPolyKey intoChaChaPolyKey(ByteView s);
ChaChaPolyTag intoChaChaPolyTag(ByteView s);

// Encrypts `data` in place and writes the tag over `aad` and the ciphertext.
void encrypt(const ChaChaPolyKey& key, const ChaChaPolyNonce& nonce, ChaChaPolyTag& tag,
             std::span<uint8_t> data, ByteView aad);
// Encrypts the concatenation of `parts` into `out` (exactly as long), so that
// a message gathered from several buffers is sealed without copying it first.
void encrypt(const ChaChaPolyKey& key, const ChaChaPolyNonce& nonce, ChaChaPolyTag& tag,
             std::span<uint8_t> out, std::span<const ByteView> parts, ByteView aad);
// Decrypts `data` in place and writes the tag computed over the ciphertext. It
// does not compare tags: the caller compares with the received one and discards
// the output on a mismatch.
void decrypt(const ChaChaPolyKey& key, const ChaChaPolyNonce& nonce, ChaChaPolyTag& tag,
             std::span<uint8_t> data, ByteView aad);
// The same from `in` into `out` (exactly as long).
void decrypt(const ChaChaPolyKey& key, const ChaChaPolyNonce& nonce, ChaChaPolyTag& tag,
             std::span<uint8_t> out, ByteView in, ByteView aad);

}  // namespace ravo

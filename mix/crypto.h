// The mixnet's hash, key derivation, truncated MAC and counter-mode cipher: every
// secret a Sphinx hop uses comes out of `kdf`, every header MAC out of `hmac`, and
// every layer of beta and of the payload is an `aes_ctr` keystream.
//
// Stateless functions; any thread may call them. Cipher and MAC contexts live for
// one call and are wiped and freed before it returns. Nothing raises on bad
// input: the length checks come back as `Result` texts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "foundation/bytes.h"
#include "foundation/results.h"
#include "libp2p/crypto/sha256.h"

namespace ravo::mix {

// The AES key, IV, MAC, reply-block key and identifier length.
inline constexpr size_t securityParameter = 16;

using Key16 = std::array<uint8_t, securityParameter>;

Sha256::Digest sha256_hash(ByteView data);
// The first 16 bytes of SHA-256: the key derivation of every per-hop key.
Key16 kdf(ByteView data);
// The first 16 bytes of HMAC-SHA-256(key, data).
Key16 hmac(ByteView key, ByteView data);

// Data XOR the AES-128-CTR keystream whose first counter block is `iv`; the
// counter carries through all 128 bits. Encrypts and decrypts alike.
Result<Bytes, std::string> aes_ctr(ByteView key, ByteView iv, ByteView data);
// Adds `blocks` to the low 64 bits of the counter (big-endian), leaving the high
// half alone: the arithmetic the filler strings are defined with.
void advance_ctr(std::span<uint8_t, securityParameter> counter, uint64_t blocks);
// `aes_ctr` with the keystream taken from byte `startIndex` on (a multiple of 16).
Result<Bytes, std::string> aes_ctr_start_index(ByteView key, ByteView iv, ByteView data,
                                            size_t startIndex);

// Fills `out` from the operating system's random source; false when it fails.
[[nodiscard]] bool systemRandom(std::span<uint8_t> out) noexcept;

// A source of random bytes in `systemRandom`'s form, so that tests can fix the
// draws of paths and delays.
using RandomSource = std::function<bool(std::span<uint8_t>)>;

// An index below `max` (a count, never negative): eight little-endian random
// bytes modulo `max`, the slight bias of the plain modulo accepted. Fails with
// "Max cannot be zero." for 0 and "Failed to read system randomness" when the
// source fails.
Result<int64_t, std::string> cryptoRandomInt(int64_t max, const RandomSource& source = systemRandom);

}  // namespace ravo::mix

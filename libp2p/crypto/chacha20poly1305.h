// The ChaCha20-Poly1305 authenticated cipher of RFC 8439 (12-byte nonce, 16-byte
// tag), on OpenSSL's constant-time ChaCha20 and Poly1305.
//
// Noise's cipher states run on it. Plain fixed-size values on the caller's side;
// any thread may call these functions (each thread has its context for them).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "foundation/bytes.h"

struct evp_cipher_ctx_st;
struct evp_mac_st;
struct evp_mac_ctx_st;

namespace ravo {

inline constexpr size_t ChaChaPolyKeySize = 32;
inline constexpr size_t ChaChaPolyTagSize = 16;
inline constexpr size_t ChaChaPolyNonceSize = 12;

using ChaChaPolyKey = std::array<uint8_t, ChaChaPolyKeySize>;
using ChaChaPolyTag = std::array<uint8_t, ChaChaPolyTagSize>;
using ChaChaPolyNonce = std::array<uint8_t, ChaChaPolyNonceSize>;

// One message at a time, fed in pieces: for a reader that decrypts a message
// as its bytes arrive, across waits. `begin` keys it for a message (the cipher
// at the nonce, Poly1305 with the message's own key from the first keystream
// block) on OpenSSL contexts made once and reused; the parts follow in order,
// and `finish` gives the tag computed over what went through. Belongs to one
// thread; its key material is wiped when it is freed.
class ChaChaPolyContext {
 public:
  ChaChaPolyContext();
  ~ChaChaPolyContext();
  ChaChaPolyContext(const ChaChaPolyContext&) = delete;
  ChaChaPolyContext& operator=(const ChaChaPolyContext&) = delete;

  void begin(const ChaChaPolyKey& key, const ChaChaPolyNonce& nonce, ByteView aad);
  // Encrypts `in` into `out` (as long; may be `in` itself).
  void encryptPart(uint8_t* out, ByteView in);
  // Decrypts `in` into `out` (as long; may be `in` itself).
  void decryptPart(uint8_t* out, ByteView in);
  // The tag over the additional data and the ciphertext of the parts.
  ChaChaPolyTag finish();

 private:
  evp_cipher_ctx_st* cipher_;
  evp_mac_st* mac_;
  evp_mac_ctx_st* macCtx_ = nullptr;
  uint64_t aadLen_ = 0;
  uint64_t dataLen_ = 0;
};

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

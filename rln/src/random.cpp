#include "rln/src/random.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "foundation/errors.h"

namespace ravo::rln {

uint64_t OsRng::nextU64() {
  uint8_t b[8];
  if (RAND_bytes(b, sizeof b) != 1) raiseDefect("RandomError", "the operating system's generator failed");
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

bn254::RandomSource& threadRng() {
  thread_local OsRng rng;
  return rng;
}

ChaCha20Rng::ChaCha20Rng(const std::array<uint8_t, 32>& key) {
  auto* ctx = EVP_CIPHER_CTX_new();
  // OpenSSL's IV is the 32-bit block counter then a 96-bit nonce; all zero, its
  // keystream equals that of a 64-bit counter and a 64-bit zero nonce for the
  // first 2^32 blocks, far beyond what a key generation draws.
  const uint8_t iv[16] = {};
  if (!ctx || EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv) != 1)
    raiseDefect("CipherError", "ChaCha20 could not be set up");
  ctx_ = ctx;
}

ChaCha20Rng::~ChaCha20Rng() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
}

void ChaCha20Rng::refill() {
  const uint8_t zeros[64] = {};
  int n = 0;
  if (EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), block_.data(), &n, zeros, 64) != 1 || n != 64)
    raiseDefect("CipherError", "ChaCha20 failed");
  used_ = 0;
}

uint64_t ChaCha20Rng::nextU64() {
  if (used_ == 64) refill();
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | block_[used_ + i];
  used_ += 8;
  return v;
}

}  // namespace ravo::rln

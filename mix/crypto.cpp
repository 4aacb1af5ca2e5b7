/*
 * Wraps libcrypto and the kernel's random call in plain functions. Key derivation and MAC both
 * compute 32 bytes, hand out the first 16 and wipe the working copy. Seeking into a keystream
 * means moving the counter block and then running the ordinary cipher. Wrong lengths come back as
 * errors, while a libcrypto failure raises a defect.
 */
#include "mix/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "foundation/errors.h"
#include "libp2p/crypto/util.h"

namespace ravo::mix {

Sha256::Digest sha256_hash(ByteView data) {
  return Sha256::digest(data);
}

Key16 kdf(ByteView data) {
  auto d = Sha256::digest(data);
  Key16 out;
  std::memcpy(out.data(), d.data(), out.size());
  // The discarded digest begins with the key itself, so it is wiped too.
  burnMem(d.data(), d.size());
  return out;
}

Key16 hmac(ByteView key, ByteView data) {
  // Fetched once: looking the algorithm up costs more than a short MAC.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  static constexpr uint8_t kEmpty = 0;
  char digest[] = "SHA256";
  // A length of 0 lets libcrypto measure the string itself. The parameter only points at `digest`,
  // so that buffer has to live until the init call has read it.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  uint8_t full[32];
  size_t len = 0;
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  // libcrypto refuses a null key pointer even for an empty key.
  bool good = ctx != nullptr && EVP_MAC_init(ctx, key.empty() ? &kEmpty : key.data(), key.size(), params) == 1 &&
              EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
              EVP_MAC_final(ctx, full, &len, sizeof full) == 1 && len == sizeof full;
  // Freeing the context clears the keyed state.
  EVP_MAC_CTX_free(ctx);
  if (!good) raiseDefect("CryptoDefect", "HMAC-SHA-256 failed in libcrypto");
  Key16 out;
  std::memcpy(out.data(), full, out.size());
  burnMem(full, sizeof full);
  return out;
}

Result<Bytes, std::string> aes_ctr(ByteView key, ByteView iv, ByteView data) {
  if (key.size() != 16) return err(std::string("Key must be 16 bytes for AES-128"));
  if (iv.size() != 16) return err(std::string("IV must be 16 bytes for AES-128"));
  Bytes out(data.size());
  // Empty data needs no keystream, and returning here keeps a possibly null data pointer away from
  // libcrypto.
  if (data.empty()) return ok(std::move(out));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, tail = 0;
  bool good = ctx != nullptr &&
              EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), iv.data()) == 1 &&
              EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, out.data() + n, &tail) == 1;
  // Freeing the context clears its expanded key and counter.
  EVP_CIPHER_CTX_free(ctx);
  if (!good || static_cast<size_t>(n + tail) != data.size()) raiseDefect("CryptoDefect", "AES-128-CTR failed in libcrypto");
  return ok(std::move(out));
}

// Loads bytes 8 to 15 as one number, adds, and writes them back from the last byte up. The sum
// wraps modulo 2^64: a low half of all ff bytes plus 1 becomes zero, with no carry into byte 7.
void advance_ctr(std::span<uint8_t, securityParameter> counter, uint64_t blocks) {
  uint64_t low = 0;
  for (size_t i = 8; i < 16; ++i) low = (low << 8) | counter[i];
  low += blocks;
  for (size_t i = 16; i-- > 8;) {
    counter[i] = static_cast<uint8_t>(low);
    low >>= 8;
  }
}

Result<Bytes, std::string> aes_ctr_start_index(ByteView key, ByteView iv, ByteView data,
                                            size_t startIndex) {
  if (key.size() != 16) return err(std::string("Key must be 16 bytes for AES-128"));
  if (iv.size() != 16) return err(std::string("IV must be 16 bytes for AES-128"));
  if (startIndex % 16 != 0) return err(std::string("Start index must be a multiple of 16"));
  Key16 counter;
  std::memcpy(counter.data(), iv.data(), counter.size());
  // A start index of 48 moves the counter on by 3 blocks, so the first output byte uses keystream
  // byte 48.
  advance_ctr(counter, startIndex / 16);
  auto out = aes_ctr(key, counter, data);
  burnMem(counter.data(), counter.size());
  return out;
}

bool systemRandom(std::span<uint8_t> out) noexcept {
  size_t done = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from `done`; an empty span succeeds without a call.
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

Result<int64_t, std::string> cryptoRandomInt(int64_t max, const RandomSource& source) {
  if (max < 0) raiseAssert("cryptoRandomInt: negative max");
  if (max == 0) return err(std::string("Max cannot be zero."));
  std::array<uint8_t, 8> buf{};
  if (!source(buf)) return err(std::string("Failed to read system randomness"));
  uint64_t v = 0;
  // Bytes 05 01 followed by six zeros give 261; with `max` 10 the result is 1. The unsigned modulo
  // keeps it within 0 to max - 1, which fits the signed type.
  for (size_t i = 0; i < buf.size(); ++i) v |= uint64_t(buf[i]) << (8 * i);
  return ok(static_cast<int64_t>(v % static_cast<uint64_t>(max)));
}

}  // namespace ravo::mix

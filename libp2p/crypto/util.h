// Small helpers of the key layer: wiping secrets, the SHA-256 that every scheme
// but Ed25519 signs, the "copy only when it fits" convention of its encoders, and
// the upper-case hexadecimal of key and signature texts.
#pragma once

#include <bearssl.h>
#include <string.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>

#include "foundation/bytes.h"
#include "foundation/results.h"

namespace ravo {

// Overwrites memory that held a secret (keys, hash states, handshake material)
// with writes the compiler may not drop as dead stores.
inline void burnMem(void* p, size_t n) noexcept {
  explicit_bzero(p, n);
}

// SHA-256 of the message; the hashing state is wiped afterwards.
inline std::array<uint8_t, 32> sha256(ByteView message) {
  br_sha256_context ctx;
  br_sha256_init(&ctx);
  br_sha256_update(&ctx, message.data(), message.size());
  std::array<uint8_t, 32> digest;
  br_sha256_out(&ctx, digest.data());
  burnMem(&ctx, sizeof ctx);
  return digest;
}

// Copies `src` to the start of `dst` when it fits and returns its length either
// way, so that a caller can ask for the size with an empty destination first.
inline size_t copyIfFits(ByteView src, std::span<uint8_t> dst) {
  if (dst.size() >= src.size() && !src.empty()) std::memcpy(dst.data(), src.data(), src.size());
  return src.size();
}

// The whole encoding of a value whose `toBytes(value, dst)` follows that
// convention and returns a `Result<size_t, E>`.
template <class T>
auto wholeEncoding(const T& value)
    -> Result<Bytes, typename decltype(toBytes(value, {}))::ErrorType> {
  auto n = toBytes(value, {});
  if (n.isErr()) return err(n.error());
  Bytes out(n.value());
  (void)toBytes(value, out);
  return ok(std::move(out));
}

// Two upper-case digits per byte, no separators.
inline std::string toUpperHex(ByteView data) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(data.size() * 2);
  for (uint8_t b : data) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

}  // namespace ravo

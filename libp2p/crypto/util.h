// Small helpers of the key layer: wiping secrets, and the upper-case hexadecimal
// text that key and signature forms use.
#pragma once

#include <string.h>

#include <cstddef>
#include <span>
#include <string>

#include "foundation/bytes.h"

namespace ravo {

// Overwrites memory that held a secret (keys, hash states, handshake material)
// with writes the compiler may not drop as dead stores.
inline void burnMem(void* p, size_t n) noexcept {
  explicit_bzero(p, n);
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

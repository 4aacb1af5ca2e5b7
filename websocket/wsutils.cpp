/*
 * Parses decimal text into a range-checked integer and, separately, hashes text with BearSSL's
 * SHA-1.
 */
#include "websocket/wsutils.h"

#include <bearssl.h>

namespace ravo {

Result<uint64_t, std::string> decode(std::string_view text) {
  if (text.empty()) return err(std::string("Missing decimal value"));
  constexpr uint64_t limit = UINT64_MAX / 10;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return err(std::string("Non-decimal character encountered"));
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently:
    // 18446744073709551615 reaches limit with last digit 5 and passes, a final 6 fails.
    if (value > limit || (value == limit && digit > UINT64_MAX % 10))
      return err(std::string("Integer overflow"));
    value = value * 10 + digit;
  }
  return ok(value);
}

std::array<uint8_t, 20> digest(std::string_view text) {
  br_sha1_context ctx;
  br_sha1_init(&ctx);
  br_sha1_update(&ctx, text.data(), text.size());
  // Left uninitialised because br_sha1_out fills all 20 bytes.
  std::array<uint8_t, 20> out;
  br_sha1_out(&ctx, out.data());
  return out;
}

}  // namespace ravo

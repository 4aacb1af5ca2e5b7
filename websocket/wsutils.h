// Two small helpers of the upgrade handshake: the strict decimal reader of
// the version header and SHA-1, from which the accept value is made.
// Stateless; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/results.h"

namespace ravo {

// An unsigned 64-bit decimal: digits only, leading zeros allowed. Errors:
// "Missing decimal value", "Non-decimal character encountered", "Integer
// overflow".
Result<uint64_t, std::string> decode(std::string_view text);

std::array<uint8_t, 20> digest(std::string_view text);

}  // namespace ravo

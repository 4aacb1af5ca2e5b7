// The UTF-8 check of text messages and close reasons: exactly the well-formed
// UTF-8 of RFC 3629 (no overlong forms, no surrogates, nothing above
// U+10FFFF, no sequence cut off at the end). Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ravo {

// True when the bytes are well-formed UTF-8; empty input is.
bool validateUTF8(const uint8_t* data, size_t n);

}  // namespace ravo

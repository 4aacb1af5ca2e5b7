// The store's paging direction and its conversions from the REST parameters
// ("true" is forward, any other text backward) and the protobuf flag.
//
// Pure functions; usable from any thread.
#pragma once

#include <string_view>

#include "foundation/enums.h"

namespace ravo {

enum class PagingDirection : uint8_t { BACKWARD, FORWARD };
RAVO_ENUM_NAMES(PagingDirection, BACKWARD, FORWARD)

// True for FORWARD.
bool into(PagingDirection d);
// True is FORWARD.
PagingDirection into(bool forward);
// Exactly "true" is FORWARD; "True", "1" and "" are BACKWARD.
PagingDirection into(std::string_view text);
inline PagingDirection into(const char* text) {
  return into(std::string_view(text));
}

}  // namespace ravo

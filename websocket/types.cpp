/*
 * Renders a close status code as unpadded decimal text; a default-constructed one gives "0".
 */
#include "websocket/types.h"

namespace ravo {

std::string toString(StatusCode code) {
  return std::to_string(code.value);
}

}  // namespace ravo

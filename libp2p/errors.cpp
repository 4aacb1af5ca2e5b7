#include "libp2p/errors.h"

namespace ravo {

LPError toException(std::string_view text) {
  return LPError(std::string(text));
}

}  // namespace ravo

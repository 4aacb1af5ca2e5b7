/*
 * Converts paging directions both ways; the text form goes through the boolean one, so they agree.
 */
#include "ravo/common/paging.h"

namespace ravo {

bool into(PagingDirection d) {
  return d == PagingDirection::FORWARD;
}

PagingDirection into(bool forward) {
  return forward ? PagingDirection::FORWARD : PagingDirection::BACKWARD;
}

PagingDirection into(std::string_view text) {
  return into(text == "true");
}

}  // namespace ravo

/*
 * Routes wrong-side reads of a `Result` to `raiseDefect` as `ResultDefect`.
 */
#include "foundation/results.h"

namespace ravo {

void raiseResultDefect(std::string_view msg) noexcept {
  raiseDefect("ResultDefect", msg);
}

}  // namespace ravo

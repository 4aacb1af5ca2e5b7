/*
 * Moves the read cursor forward after asserting that it stays within the data.
 */
#include "libp2p/utils/bytesview.h"

#include "foundation/errors.h"

namespace ravo {

void BytesView::consume(int64_t n) {
  RAVO_ASSERT(n >= 0 && n <= len(), "BytesView consume past the end");
  rpos += n;
}

}  // namespace ravo

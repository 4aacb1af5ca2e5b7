// `BoundedStreamReader`: at most a given number of bytes of a lower reader,
// then the end of the stream, so that one message body can be read out of a
// connection without reading into the next message. With `Equal` the lower
// reader must deliver the whole bound; with `LessOrEqual` it may end earlier,
// but may not hold more than the bound: a body that goes on past it is an
// error, never a silent cut.
//
// Belongs to the loop of the thread that made it, like every stream. Closing it
// does not close the lower reader; bytes past the bound stay there.
#pragma once

#include <cstdint>
#include <optional>

#include "dravent/streams/asyncstream.h"

namespace ravo {

RAVO_ERROR_CLASS(BoundedStreamError, AsyncStreamError);
// "Stream boundary is not reached yet": the lower reader ended before the bound.
RAVO_ERROR_CLASS(BoundedStreamIncompleteError, BoundedStreamError);
// "Stream boundary exceeded": more bytes than a `LessOrEqual` bound allows.
RAVO_ERROR_CLASS(BoundedStreamOverflowError, BoundedStreamError);

enum class BoundCmp : uint8_t { Equal, LessOrEqual };
RAVO_ENUM_NAMES(BoundCmp, Equal, LessOrEqual)

class BoundedStreamReader : public AsyncStreamReader {
 public:
  std::optional<uint64_t> boundSize;
  uint64_t offset = 0;  // bytes delivered into the buffer so far
  BoundCmp cmpop = BoundCmp::Equal;
};

Rc<BoundedStreamReader> newBoundedStreamReader(Rc<AsyncStreamReader> rsource, uint64_t bound,
                                               BoundCmp comparison = BoundCmp::Equal,
                                               int64_t bufferSize = AsyncStreamDefaultBufferSize);
void init(const Rc<BoundedStreamReader>& child, Rc<AsyncStreamReader> rsource, uint64_t bound,
          BoundCmp comparison, int64_t bufferSize);

// What `rstream` has ready now, at most `nbytes` bytes; 0 at its end.
Future<int64_t, StreamErrors> readUntilBoundary(Rc<AsyncStreamReader> rstream, void* pbytes,
                                                int64_t nbytes);

}  // namespace ravo

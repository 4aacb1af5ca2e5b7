// `ZeroQueue`: received bytes held in the chunks in which they arrived, first in
// first out. A producer appends a whole message without concatenating it to
// earlier ones; a consumer takes any number of bytes, and a chunk is split only
// where a request ends. Secured connections, buffer streams and multiplexer
// channels keep their unread bytes in one.
//
// Belongs to whoever holds it (one stream, on that stream's loop).
#pragma once

#include <cstdint>

#include "dravent/deques.h"
#include "foundation/bytes.h"
#include "foundation/rc.h"

namespace ravo {

class ZeroQueue {
 public:
  // Appends a copy of the bytes as one chunk; empty input is ignored.
  void push(ByteView data);
  // Appends the vector itself as one chunk, without copying its bytes.
  void push(Bytes&& data);
  // Moves up to `nbytes` bytes, in order, into `dest` (room for `nbytes`) and
  // returns how many it moved.
  int64_t consumeTo(uint8_t* dest, int64_t nbytes);
  // Bytes queued.
  int64_t len() const;
  bool isEmpty() const { return chunks_.empty(); }
  void clear() { chunks_.clear(); }

 private:
  struct Chunk : RcObject {
    Bytes data;
    int64_t size = 0;   // end (exclusive) of the bytes that belong to the chunk
    int64_t start = 0;  // first byte not yet consumed; always below `size`
  };
  RingDeque<Rc<Chunk>> chunks_;
};

}  // namespace ravo

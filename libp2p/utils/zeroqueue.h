// `ZeroQueue`: received bytes waiting for a reader, first in first out. A
// producer appends a whole message without concatenating it to earlier ones,
// and a consumer takes any number of bytes, copying them out or handing the
// buffers themselves over to another queue. Secured connections, buffer
// streams and multiplexer channels keep their unread bytes in one.
//
// What a queue holds stays within a small constant factor of the bytes it
// queues, whatever the sizes of the pieces: a piece under `SmallPiece` bytes
// is copied onto the end of the last buffer, which is made with room for a
// few more (so a peer sending one byte at a time costs about a byte each, not
// a buffer each), and a buffer handed over is kept as it is only when its
// bytes fill at least half of it. Once emptied, a queue keeps no room for
// the burst it held. The queued length is a running count.
//
// Belongs to whoever holds it (one stream, on that stream's loop).
#pragma once

#include <cstddef>
#include <cstdint>

#include "dravent/deques.h"
#include "foundation/bytes.h"

namespace ravo {

class ZeroQueue {
 public:
  // Pieces shorter than this are copied into the last buffer rather than kept
  // in a buffer of their own.
  static constexpr size_t SmallPiece = 1024;

  // Appends a copy of the bytes; empty input is ignored.
  void push(ByteView data);
  // Appends the bytes of `data` from `start` on, keeping the vector itself when
  // that is cheaper in memory than a copy.
  void push(Bytes&& data, size_t start = 0);
  // Moves up to `nbytes` bytes, in order, into `dest` (room for `nbytes`) and
  // returns how many it moved.
  int64_t consumeTo(uint8_t* dest, int64_t nbytes);
  // Moves up to `nbytes` bytes, in order, to the end of `dest`, handing whole
  // buffers over where it can; returns how many it moved.
  int64_t moveTo(ZeroQueue& dest, int64_t nbytes);
  // Drops up to `nbytes` bytes from the front; returns how many it dropped.
  int64_t skip(int64_t nbytes);
  // Bytes queued.
  int64_t len() const { return len_; }
  bool isEmpty() const { return len_ == 0; }
  void clear();

 private:
  struct Chunk {
    Bytes data;        // the bytes queued are those from `start` to the end
    size_t start = 0;  // always below data.size()
  };
  void pushCopy(const uint8_t* p, size_t n);
  // An emptied queue whose ring a burst grew gives it back; a small one is
  // kept for the next buffers.
  void emptied();
  static constexpr size_t kKeptRing = 4;

  RingDeque<Chunk> chunks_;
  int64_t len_ = 0;
};

}  // namespace ravo

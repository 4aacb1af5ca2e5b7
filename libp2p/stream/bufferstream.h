// `BufferStream`: a connection whose incoming bytes are handed to it by its
// owner rather than read from a socket. The owner calls `pushData` with each
// chunk it receives and `pushEof` when the input has ended; the reader takes
// the bytes out with `readOnce` like from any stream. A hand-off queue of one
// chunk sits between the two, so a producer faster than the reader waits for
// it: at most one chunk queued plus what the reader has not consumed yet.
//
// It has no write side of its own: subclasses (the mplex channel, the bridged
// pair) supply `write`. One pusher and one reader at a time; a second
// concurrent push or read is a defect. Closing ends the input: it wakes a
// blocked reader and a blocked pusher, refuses later pushes, and every chunk
// handed over until then (the blocked pusher's included) stays readable before
// the end, so a push that completed was never in vain.
//
// Belongs to the loop of the thread that made it; nothing here locks.
#pragma once

#include <cstdint>

#include "dravent/asyncsync.h"
#include "libp2p/stream/connection.h"
#include "libp2p/utils/zeroqueue.h"

namespace ravo {

class BufferStream : public Connection {
 public:
  // Chunks pushed and not yet taken by the reader; an empty one marks the end.
  Rc<AsyncQueue<Bytes>> readQueue;
  // Bytes taken from `readQueue` and not yet returned to a reader.
  ZeroQueue readBuf;
  bool pushing = false;
  bool reading = false;
  // The end of input was pushed (by `pushEof` or by closing); pushes now fail.
  bool pushedEof = false;
  // A `readOnce` has returned 0; every later one fails.
  bool returnedEof = false;

  // Sets the name "BufferStream" unless the subclass set one, then the
  // `Connection` initialisation and the hand-off queue.
  void initStream() override;
  // The input has ended and everything handed over has been read.
  bool atEof() const override { return isEof && len() == 0; }
  // Waits for the next chunk when fewer than `nbytes` bytes are buffered, then
  // returns up to `nbytes`: the remaining bytes, then one 0 at the end of input,
  // then `LPStreamEOFError`. What was handed over stays readable after close.
  Future<int64_t, LPStreamErrors> readOnce(uint8_t* pbytes, int64_t nbytes) override;
  Future<void, Raises<>> closeImpl() override;

  // Hands one chunk to the reader side, waiting while another is queued; an
  // empty chunk is ignored. `LPStreamClosedError` after the end or close.
  virtual Future<void, LPStreamErrors> pushData(Bytes data);
  // Marks the end of the input; a second call does nothing.
  virtual Future<void, CancelOnly> pushEof();

  // Bytes held and not yet read, the queued chunk included.
  int64_t len() const;
};

// "BufferStream(nil)" for no stream, otherwise the peer's short form, ":" and
// the `oid` text.
std::string shortLog(const BufferStream* s);

}  // namespace ravo

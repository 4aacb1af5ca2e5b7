// `BridgeStream`: a buffer stream whose `write` is a pluggable callback, and
// `bridgedConnections`, two of them wired crosswise into an in-process
// connection pair (what one end writes is the other end's input), as the
// in-memory transport uses them. Each write waits for the other end's hand-off
// queue, so the pair has the one-chunk back-pressure of any buffer stream,
// unless it is made with a `buffered` allowance: a write then completes at once
// while the other end's unread bytes, its own included, stay within it, as a
// socket's write does while its buffers have room. A multiplexer awaits writes in its read
// loop, so two multiplexers over a pair without an allowance stall each other
// as soon as both read loops write at the same time.
// Writes from several tasks at once (a multiplexer's read loop and its stream
// send loops) are taken one at a time, in arrival order.
//
// The two ends do not own each other: each holds a shared link that points at
// both, and an end that is freed unlinks itself, so a pair never keeps itself
// alive; a write towards a freed end fails like one towards a closed end.
//
// Belongs to the loop of the thread that made it; nothing here locks.
#pragma once

#include <functional>
#include <utility>

#include "dravent/asyncsync.h"
#include "libp2p/stream/bufferstream.h"

namespace ravo {

class BridgeStream : public BufferStream {
 public:
  // What `write` does.
  std::function<Future<void, LPStreamErrors>(Bytes)> writeHandler;
  // Started (not awaited) when this end closes; may be empty.
  std::function<Future<void, Raises<>>()> closeHandler;

  ~BridgeStream() override;

  // The write handler's future, unchanged; this end's own state is not looked at.
  Future<void, LPStreamErrors> write(Bytes msg) override;
  Future<void, Raises<>> closeImpl() override;
  // Nothing lies under a bridged stream.
  Rc<Connection> getWrapped() override { return nullptr; }

 private:
  friend std::pair<Rc<BridgeStream>, Rc<BridgeStream>> bridgedConnections(bool, Direction,
                                                                          Direction, int64_t);
  struct Link : RcObject {
    BridgeStream* ends[2] = {nullptr, nullptr};
    // Writes towards each end; a buffer stream takes one push at a time.
    Rc<AsyncLock> towards[2] = {newAsyncLock(), newAsyncLock()};
    int64_t buffered = 0;
  };
  friend Future<void, LPStreamErrors> pushTowards(Rc<Link> link, int other, Bytes msg);
  // Makes room for `incoming` more bytes without the reader: the queued chunk
  // joins the bytes already taken when all of them stay within `limit`. Not
  // while a read waits, which the queued chunk has already woken.
  void takeQueuedWithin(int64_t incoming, int64_t limit);
  Rc<Link> link_;
};

// Two initialised ends wired to each other, with no addresses and no idle
// timeout. With `closeBoth`, closing either end closes the other. With
// `buffered` positive, a write waits for the other end's reader only once that
// end holds `buffered` unread bytes (a larger write alone still goes through).
std::pair<Rc<BridgeStream>, Rc<BridgeStream>> bridgedConnections(
    bool closeBoth = true, Direction directionA = Direction::In,
    Direction directionB = Direction::In, int64_t buffered = 0);

}  // namespace ravo

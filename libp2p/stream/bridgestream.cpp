/*
 * Passes bytes between two in-process ends. A write on one end goes through its handler to
 * `pushTowards`, which takes the lock for the far end and pushes the chunk into that end's queue,
 * where the inherited `readOnce` finds it. Both ends and their handlers share one link, whose end
 * pointers are raw and cleared by the destructor.
 */
#include "libp2p/stream/bridgestream.h"

namespace ravo {

BridgeStream::~BridgeStream() {
  if (!link_) return;
  for (auto& end : link_->ends)
    if (end == this) end = nullptr;
}

// One write towards end `other`, after the writes that came before it.
Future<void, LPStreamErrors> pushTowards(Rc<BridgeStream::Link> link, int other, Bytes msg) {
  co_await link->towards[other]->acquire();
  // Looked up only once the lock is held, since the end may have been freed while this write
  // waited its turn.
  BridgeStream* peer = link->ends[other];
  if (peer == nullptr) {
    link->towards[other]->release();
    throw LPStreamClosedError();
  }
  peer->takeQueuedWithin(static_cast<int64_t>(msg.size()), link->buffered);
  auto push = peer->pushData(std::move(msg));
  // The push's error is kept until the lock is released; thrown here, it would leave later writes
  // towards this end waiting forever.
  co_await awaitFinished(push);
  link->towards[other]->release();
  if (push.error()) std::rethrow_exception(push.error());
}

void BridgeStream::takeQueuedWithin(int64_t incoming, int64_t limit) {
  if (reading || readQueue->empty() || pushedEof) return;
  // With a limit of 100, 30 bytes buffered and 20 queued, an incoming 40 makes 90, so the queued
  // chunk moves over and the push finds room. An incoming 60 makes 110, and the push waits for the
  // reader.
  if (len() + incoming > limit) return;
  readBuf.push(readQueue->popFirstNoWait());
}

Future<void, LPStreamErrors> BridgeStream::write(Bytes msg) {
  RAVO_ASSERT(writeHandler, "BridgeStream.write without a write handler");
  return writeHandler(std::move(msg));
}

Future<void, Raises<>> BridgeStream::closeImpl() {
  // With `closeBoth` each end's handler closes the other, so the pair relies on a repeated `close`
  // not running this again.
  if (closeHandler) (void)closeHandler();
  return BufferStream::closeImpl();
}

std::pair<Rc<BridgeStream>, Rc<BridgeStream>> bridgedConnections(bool closeBoth,
                                                                 Direction directionA,
                                                                 Direction directionB,
                                                                 int64_t buffered) {
  auto connA = makeRc<BridgeStream>();
  auto connB = makeRc<BridgeStream>();
  connA->dir = directionA;
  connB->dir = directionB;
  connA->initStream();
  connB->initStream();
  auto link = makeRc<BridgeStream::Link>();
  link->ends[0] = connA.get();
  link->ends[1] = connB.get();
  link->buffered = buffered;
  connA->link_ = link;
  connB->link_ = link;
  for (int side = 0; side < 2; ++side) {
    BridgeStream* self = link->ends[side];
    int other = 1 - side;
    self->writeHandler = [link, other](Bytes msg) {
      return pushTowards(link, other, std::move(msg));
    };
    if (closeBoth) {
      self->closeHandler = [link, other]() -> Future<void, Raises<>> {
        BridgeStream* peer = link->ends[other];
        if (peer == nullptr) return Future<void, Raises<>>::completedVoid();
        return peer->close();
      };
    }
  }
  return {connA, connB};
}

}  // namespace ravo

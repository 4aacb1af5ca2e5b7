/*
 * Turns pushed chunks into a readable byte stream. `pushData` and `pushEof` put chunks into a
 * one-place queue, and `readOnce` moves them into `readBuf` and copies out what was asked for. An
 * empty chunk in the queue is the end marker; taking it sets `isEof`, after which reads no longer
 * wait. `closeImpl` sets the same flags directly and then frees whichever side is blocked.
 * `initStream` must run first, since it makes the queue.
 */
#include "libp2p/stream/bufferstream.h"

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p bufferstream");

std::string shortLog(const BufferStream* s) {
  if (s == nullptr) return "BufferStream(nil)";
  return shortLog(s->peerId) + ":" + toString(s->oid);
}

void BufferStream::initStream() {
  if (objName.empty()) objName = "BufferStream";
  Connection::initStream();
  readQueue = newAsyncQueue<Bytes>(1);
  RAVO_TRACE("BufferStream created", (s, shortLog(this)));
}

int64_t BufferStream::len() const {
  // The queue has one place, so its first entry is all of it. A chunk whose pusher is still
  // waiting for room is not counted.
  int64_t queued = readQueue->empty() ? 0 : static_cast<int64_t>((*readQueue)[0].size());
  return readBuf.len() + queued;
}

Future<void, LPStreamErrors> BufferStream::pushData(Bytes data) {
  if (pushing) raiseAssert("Only one concurrent push allowed for stream " + shortLog(this));
  Rc<BufferStream> self(this);
  if (isClosed || pushedEof) throw LPStreamClosedError();
  // Queued, an empty chunk would be taken for the end marker.
  if (data.empty()) co_return;
  pushing = true;
  RAVO_TRACE("Pushing data", (s, shortLog(this)), (data, data.size()));
  auto put = readQueue->addLast(std::move(data));
  co_await awaitFinished(put);
  pushing = false;
  if (put.cancelled()) throw CancelledError();
}

Future<void, CancelOnly> BufferStream::pushEof() {
  Rc<BufferStream> self(this);
  if (pushedEof) co_return;
  if (pushing) raiseAssert("Only one concurrent push allowed for stream " + shortLog(this));
  // Set before the wait, so that pushes are refused even while the marker is still waiting for
  // room in the queue.
  pushedEof = true;
  pushing = true;
  RAVO_TRACE("Pushing EOF", (s, shortLog(this)));
  auto put = readQueue->addLast(Bytes{});
  co_await awaitFinished(put);
  pushing = false;
  if (put.cancelled()) throw CancelledError();
}

Future<int64_t, LPStreamErrors> BufferStream::readOnce(uint8_t* pbytes, int64_t nbytes) {
  RAVO_ASSERT(nbytes > 0, "nbytes must be positive integer");
  if (reading) raiseAssert("Only one concurrent read allowed for stream " + shortLog(this));
  Rc<BufferStream> self(this);
  if (returnedEof) throw LPStreamEOFError();
  if (isEof) {
    // Chunks handed over before or while the stream closed are still input.
    while (readBuf.len() < nbytes && !readQueue->empty()) readBuf.push(readQueue->popFirstNoWait());
  } else if (readBuf.len() < nbytes) {
    reading = true;
    // Takes one chunk at most, even if that leaves fewer than `nbytes`. With 3 bytes buffered and
    // 10 asked for, a chunk of 4 gives a read of 7; a chunk of 20 gives 10 and leaves 13 buffered.
    auto get = readQueue->popFirst();
    co_await awaitFinished(get);
    reading = false;
    if (get.cancelled()) throw CancelledError();
    Bytes chunk = std::move(get.value());
    if (chunk.empty()) {
      RAVO_TRACE("EOF", (s, shortLog(this)));
      isEof = true;
    } else {
      readBuf.push(std::move(chunk));
    }
  }
  int64_t n = readBuf.consumeTo(pbytes, nbytes);
  // Zero bytes can only mean the end here, because `nbytes` is positive and a chunk that is not
  // the marker holds at least one byte.
  returnedEof = n == 0;
  activity = true;
  co_return n;
}

Future<void, Raises<>> BufferStream::closeImpl() {
  RAVO_TRACE("Closing BufferStream", (s, shortLog(this)), (len, len()));
  isEof = true;
  pushedEof = true;
  // A reader with a push under way or a chunk queued is woken by that chunk and needs no marker.
  if (reading && !pushing && readQueue->empty()) {
    // The waiting reader wakes, sees the end and returns what is buffered.
    try {
      readQueue->addLastNoWait(Bytes{});
    } catch (const AsyncQueueFullError& e) {
      raiseAssert("closeImpl failed queue full: " + e.msg());
    }
  } else if (!reading && !readQueue->empty()) {
    // Takes the handed-over chunk into the buffer, which releases a blocked
    // pusher; its chunk then waits in the queue for the reader too.
    try {
      readBuf.push(readQueue->popFirstNoWait());
    } catch (const AsyncQueueEmptyError& e) {
      raiseAssert("closeImpl failed queue empty: " + e.msg());
    }
  }
  RAVO_TRACE("Closed BufferStream", (s, shortLog(this)));
  return Connection::closeImpl();
}

}  // namespace ravo

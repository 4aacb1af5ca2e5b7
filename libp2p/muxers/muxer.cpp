/*
 * Holds the helpers that end a stream or wait for its last frame, and the defaults of the `Muxer`
 * base. The helpers wait for a future to finish and then look at its outcome, falling back to a
 * reset or to closing the connection.
 */
#include "libp2p/muxers/muxer.h"

#include "libp2p/muxers/mplex/lpchannel.h"
#include "libp2p/muxers/yamux/yamux.h"

namespace ravo {

Future<void, Raises<>> resetStream(Rc<Connection> stream) {
  if (auto* yamux = dynamic_cast<YamuxChannel*>(stream.get())) return yamux->reset(true);
  if (auto* mplex = dynamic_cast<LPChannel*>(stream.get())) return mplex->reset();
  return stream->close();
}

Future<void, Raises<>> closeOrReset(Rc<Connection> stream) {
  auto closing = stream->close();
  co_await awaitFinished(closing);
  // Covers a cancelled close as well as a failed one.
  if (!closing.completed()) co_await resetStream(stream);
}

Future<bool, Raises<CancelledError>> halfCloseWithin(Rc<Connection> stream, Duration limit) {
  auto closing = wait(stream->close(), limit);
  co_await awaitFinished(closing);
  if (closing.completed()) co_return true;
  co_await resetStream(stream);
  // The reset comes first, so a cancelled caller still leaves no half-closed stream behind.
  if (closing.cancelled()) throw CancelledError();
  co_return false;
}

Future<bool, Raises<>> closingWrite(Rc<Connection> conn, Future<void, LPStreamErrors> write,
                                    Duration limit) {
  // A write that has already finished needs no timer, and its outcome is returned at once.
  if (!write.finished()) {
    auto timer = sleepAsync(limit);
    auto first = race(write, timer);
    co_await awaitFinished(first);
    // The write won or the wait was cancelled, so the timer is no longer needed.
    if (!timer.finished()) cancelSoon(baseOf(timer));
    // A cancelled wait is no sign of a peer that stopped reading.
    if (!write.finished() && !first.cancelled()) co_await conn->close();
  }
  // False also when the wait was cancelled with the write still pending; that write then goes on.
  co_return write.completed();
}

Future<Rc<Connection>, NewStreamErrors> Muxer::newStream(std::string, bool) {
  raiseAssert("[Muxer.newStream] abstract method not implemented!");
}

Future<void, Raises<>> Muxer::close() {
  // Without a connection there is nothing to close, and the result is already finished.
  if (!connection) return Future<void, Raises<>>::completedVoid();
  return connection->close();
}

Future<void, Raises<>> Muxer::handle() {
  return Future<void, Raises<>>::completedVoid();
}

std::vector<Rc<Connection>> Muxer::getStreams() {
  raiseAssert("[Muxer.getStreams] abstract method not implemented!");
}

std::string shortLog(const Muxer* m) {
  if (m == nullptr) return "nil";
  return shortLog(m->connection.get());
}

}  // namespace ravo

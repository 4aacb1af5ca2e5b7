// The stream multiplexer interface: `Muxer`, the base of yamux and mplex, which
// carries many logical streams, each itself a `Connection`, over one secured
// connection; the provider record under which a multiplexer is offered during
// the connection upgrade; and the errors shared by every multiplexer.
//
// Calling order: the upgrade builds the muxer with its provider's `newMuxer`,
// sets `streamHandler`, starts `handle` (the read loop) and keeps its future
// in `handler`; users then open streams with `newStream` while the peer's
// streams reach `streamHandler`; `close` ends everything.
//
// A muxer belongs to the loop of the thread that made it; it is shared by
// reference count, and every task it runs holds a reference to it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dravent/asyncfutures.h"
#include "dravent/futures.h"
#include "dravent/taskset.h"
#include "foundation/rc.h"
#include "libp2p/errors.h"
#include "libp2p/stream/connection.h"

namespace ravo {

// Base of every multiplexer error.
RAVO_ERROR_CLASS(MuxerError, LPError);

// The stream limit of a muxer is reached.
class TooManyChannels : public MuxerError {
 public:
  TooManyChannels() : MuxerError("max allowed channel count exceeded") {}
  using MuxerError::MuxerError;
  const char* name() const noexcept override { return "TooManyChannels"; }
};

// What opening a stream may fail with.
using NewStreamErrors = Raises<CancelledError, LPStreamError, MuxerError>;

// How long a muxer waits for its connection to take a frame that ends a stream
// or the session (end of stream, reset, close, go-away), or a window update
// that a reader waits for. A frame is taken once the frames queued before it
// have gone, so one still waiting after this long means that the peer has
// stopped reading: the muxer then closes the connection, rather than let a
// close or a read wait on the peer for as long as it likes.
inline constexpr Duration MuxerCloseWriteTimeout = seconds(10);

// Waits for `write`, a frame on `conn` that ends a stream or the session, for
// at most `limit`; when it has not finished by then, closes `conn`, which
// fails it and every other write on the connection. Whether the write
// completed. The write itself is never cancelled.
Future<bool, Raises<>> closingWrite(Rc<Connection> conn, Future<void, LPStreamErrors> write,
                                    Duration limit);

// Ends a stream in both directions at once and tells the peer: a yamux or
// mplex stream is reset, any other connection closed. For a stream whose
// exchange cannot go on (a torn write, a request past its deadline): a
// half-close would leave it to the peer to end it, and the muxer would keep it
// until then.
Future<void, Raises<>> resetStream(Rc<Connection> stream);

// Half-closes a stream whose exchange is over. A close cut short (its caller
// cancelled by a stop) resets the stream instead, which the muxer would
// otherwise keep until the peer ends it.
Future<void, Raises<>> closeOrReset(Rc<Connection> stream);

// Half-closes a stream within `limit`, or resets it: a peer that grants no
// window keeps the Fin queued behind what it has not taken. True when the
// close ended in time; cancelled, the stream is reset and the cancellation
// goes on.
Future<bool, Raises<CancelledError>> halfCloseWithin(Rc<Connection> stream, Duration limit);

// Called once for every stream the peer opens; its future must not fail.
using StreamHandler = std::function<Future<void, Raises<>>(Rc<Connection>)>;

class Muxer;
// Builds a muxer over a secured connection, not yet running.
using MuxerConstructor = std::function<Rc<Muxer>(Rc<Connection>)>;

// A multiplexer as offered during the upgrade: negotiated under `codec`
// ("/yamux/1.0.0", "/mplex/6.7.0").
struct MuxerProvider {
  MuxerConstructor newMuxer;
  std::string codec;
};

class Muxer : public RcObject {
 public:
  // Set by the creator before `handle` starts; may stay unset.
  StreamHandler streamHandler;
  // The running read loop, as stored by the creator.
  Future<void, Raises<>> handler;
  // The secured connection the muxer runs on.
  Rc<Connection> connection;

  // A new outbound stream. `name` is not used; `lazy` asks not to announce the
  // stream to the peer at once. Abstract.
  virtual Future<Rc<Connection>, NewStreamErrors> newStream(std::string name = "",
                                                            bool lazy = false);
  // Closes every stream and the connection; never fails.
  virtual Future<void, Raises<>> close();
  // The read loop; runs until the connection ends, then closes the muxer.
  virtual Future<void, Raises<>> handle();
  // The streams held now (opened and not yet fully closed). Abstract.
  virtual std::vector<Rc<Connection>> getStreams();
};

// "nil" for no muxer, otherwise the short form of its connection.
std::string shortLog(const Muxer* m);
inline std::string shortLog(const Rc<Muxer>& m) {
  return shortLog(m.get());
}

}  // namespace ravo

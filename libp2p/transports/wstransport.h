// `WsStream`: one WebSocket session seen as a libp2p `Connection`, so that
// the switch secures, multiplexes and serves it as it does a TCP socket.
// Every write leaves as one binary message; reads hand out the received
// payload bytes without message boundaries, and an empty message from the
// peer is no end of the stream. Every failure of the session reaches the
// layers above as a stream error: a peer that closes the WebSocket and one
// that breaks the protocol both end the stream.
//
// The stream owns its session and closes it (status 1000) when it is closed.
// Belongs to the loop of the thread that made it; one read at a time, writes
// may overlap it (the session queues them).
#pragma once

#include "libp2p/stream/connection.h"
#include "websocket/session.h"

namespace ravo {

inline constexpr Duration DefaultWsConnectionsTimeout = minutes(10);

class WsStream : public Connection {
 public:
  Rc<WSSession> session;

  // A new, initialised stream; with a positive `timeout` the idle monitor
  // closes it after a silent period.
  static Rc<WsStream> init(Rc<WSSession> session, Direction dir,
                           Duration timeout = DefaultWsConnectionsTimeout,
                           Opt<MultiAddress> observedAddr = {}, Opt<MultiAddress> localAddr = {});

  void initStream() override;
  Future<int64_t, LPStreamErrors> readOnce(uint8_t* pbytes, int64_t nbytes) override;
  // An empty message succeeds at once and sends nothing.
  Future<void, LPStreamErrors> write(Bytes msg) override;
  Future<void, Raises<>> closeImpl() override;
  Rc<Connection> getWrapped() override { return nullptr; }
};

}  // namespace ravo

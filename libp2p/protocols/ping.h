// Ping ("/ipfs/ping/1.0.0"): the round trip to a connected peer. The client
// writes 32 random bytes on a stream, the server writes the same 32 back, and
// the client measures the time from its write to the end of its read.
//
// `Ping` is the protocol handler that serves incoming ping streams (one echo
// per stream), and `ping` is the client side on a stream the caller has opened
// and negotiated; the caller closes that stream and bounds the wait, since a
// peer that never answers leaves `ping` waiting.
//
// Belongs to the node's event loop. Many pings may run at once, each on its own
// stream; the random generator is shared with its owner on that loop.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "dravent/asyncfutures.h"
#include "dravent/futures.h"
#include "dravent/timer.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/errors.h"
#include "libp2p/peerid.h"
#include "libp2p/protocols/protocol.h"
#include "libp2p/stream/connection.h"

namespace ravo {

inline constexpr std::string_view PingCodec = "/ipfs/ping/1.0.0";
// The bytes of a ping, and of its answer.
inline constexpr size_t PingSize = 32;

RAVO_ERROR_CLASS(PingError, LPError);
// The answer differs from what was sent.
class WrongPingAckError : public PingError {
 public:
  WrongPingAckError() : PingError("Incorrect ping data from peer!") {}
  const char* name() const noexcept override { return "WrongPingAckError"; }
};

// Told the remote peer of each answered ping. A failure is logged by the server
// and goes no further.
using PingHandler = std::function<Future<void>(PeerId peer)>;

using PingErrors = Raises<CancelledError, LPStreamError, WrongPingAckError>;

class Ping : public LPProtocol {
 public:
  // Called after each answered ping; may be unset.
  PingHandler pingHandler;
  // Draws the client's bytes; required.
  Rc<HmacDrbgContext> rng;

  // `init` has run; no limit of its own on incoming streams.
  static Rc<Ping> create(PingHandler handler, Rc<HmacDrbgContext> rng);

  // Installs `handle` under "/ipfs/ping/1.0.0".
  void init() override;

  // Echoes the first 32 bytes of a negotiated stream, then tells the ping
  // handler. Failures end here (traced); only a cancellation is passed on. The
  // stream is left to its owner.
  Future<void, CancelOnly> handle(Rc<Connection> conn, std::string proto);

  // The round trip of one ping on `conn`, where "/ipfs/ping/1.0.0" is agreed.
  // Stream errors reach the caller; a wrong answer is `WrongPingAckError`.
  Future<Duration, PingErrors> ping(Rc<Connection> conn);
};

}  // namespace ravo

// Multistream-select 1.0.0: how the two ends of a fresh connection or stream
// agree on the protocol it will carry. Both send the header
// "/multistream/1.0.0"; the dialing end then proposes ids one at a time and the
// listening end echoes the one it accepts or answers "na". Every message is one
// length-prefixed message whose payload ends with a line feed, at most 1024
// bytes in all.
//
// `select` is the dialer; the static `handle` is the listener against lists of
// ids and matchers; the `MultistreamSelect` object holds the mounted protocols
// in registration order, dispatches each accepted stream to the first one that
// takes its id (at most `maxIncomingStreams` at once per remote peer and
// registration) and starts and stops them together. Negotiation reads exactly
// one message at a time, never past it: bytes a peer sends right after its
// proposal stay on the stream for the protocol's handler. Neither side has a
// time limit of its own; the connection's idle timeout or the caller bounds it.
//
// Belongs to the loop of the thread that made it; nothing here locks.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libp2p/errors.h"
#include "libp2p/peerid.h"
#include "libp2p/protocols/protocol.h"
#include "libp2p/stream/connection.h"

namespace ravo {

inline constexpr std::string_view MSCodec = "/multistream/1.0.0";
// The largest negotiation message, line feed included.
inline constexpr int64_t MsMaxMessageSize = 1024;

// The peer broke the exchange.
RAVO_ERROR_CLASS(MultiStreamError, LPError);

using MultistreamErrors = Raises<CancelledError, LPStreamError, MultiStreamError>;

// Accepts ids that a registration does not list; must answer the same for the
// same id every time (it is asked while negotiating and again to dispatch).
using Matcher = std::function<bool(std::string_view proto)>;

// One registered protocol.
struct HandlerHolder : RcObject {
  std::vector<std::string> protos;
  Rc<LPProtocol> protocol;
  Matcher match;
  // Streams being served per remote peer; a peer is present only while above 0.
  std::unordered_map<PeerId, int64_t> openedStreams;
};

class MultistreamSelect : public RcObject {
 public:
  // The registrations in registration order, which is the dispatch priority.
  std::vector<Rc<HandlerHolder>> handlers;
  std::string codec{MSCodec};

  // Registers `protocol` under `codecs` (and `matcher`). Every call makes a
  // registration of its own, with its own stream counts.
  void addHandler(std::vector<std::string> codecs, Rc<LPProtocol> protocol, Matcher matcher = {});

  // Dialer: proposes `protos` in order of preference and returns the first one
  // accepted, "" when none was, or the header id for an empty list (the header
  // exchange alone). The header and the first proposal go out before anything
  // is read. The agreed id is stored in `conn->protocol`.
  static Future<std::string, MultistreamErrors> select(Rc<Connection> conn,
                                                       std::vector<std::string> protos);
  // True when `proto` was accepted; with an empty `proto`, when the header
  // exchange succeeded.
  static Future<bool, MultistreamErrors> select(Rc<Connection> conn, std::string proto = "");

  // Listener: answers proposals until one is in `protos` or taken by a matcher
  // and returns it (stored in `conn->protocol`), or "" when the stream ended
  // first. With `active` the header is taken as already received.
  static Future<std::string, MultistreamErrors> handle(Rc<Connection> conn,
                                                       std::vector<std::string> protos,
                                                       std::vector<Matcher> matchers = {},
                                                       bool active = false);
  // Negotiates against every registration, runs the chosen protocol's handler
  // within its per-peer limit, and closes `conn` in every case. Errors end here
  // (traced); only a cancellation reaches the caller, after the close.
  Future<void, CancelOnly> handle(Rc<Connection> conn, bool active = false);

  // Starts every registered protocol concurrently. When cancelled, or when a
  // protocol start ends cancelled, the starts still running are cancelled and
  // the ones that completed are stopped before the cancellation is passed on.
  Future<void, CancelOnly> start();
  // Stops every registered protocol concurrently; cannot be interrupted.
  Future<void, Raises<>> stop();
};

}  // namespace ravo

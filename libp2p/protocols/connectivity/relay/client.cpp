/*
 * Speaks the client's half of circuit relaying: it asks relays for reservations, asks them for
 * circuits to other peers, and answers the circuits they open towards this node. Incoming streams
 * enter at `serve`, which picks a handler by protocol id; both stop paths then take a place,
 * answer, and pass the stream to `onNewConnection`, waiting there until the circuit has ended. The
 * place must be taken before the answer is written, because the bounds are tested without a wait
 * in between. Outgoing requests write one frame, read one frame, and turn what went wrong into the
 * error class of that operation. Throughout, `awaitFinished` waits for a step without rethrowing,
 * so that cancellation, failure and success can be told apart afterwards.
 */
#include "libp2p/protocols/connectivity/relay/client.h"

#include <limits>
#include <string>
#include <utility>

#include "dravent/errors.h"
#include "foundation/quillspire/log.h"
#include "libp2p/muxers/muxer.h"
#include "libp2p/protocols/connectivity/relay/utils.h"
#include "libp2p/source_address.h"
#include "libp2p/switch.h"

namespace ravo::relay {

RAVO_LOG_TOPICS("libp2p relay relay-client");

// The connection manager's share for the relayed connections of one relay
// address is what this client takes from it: any smaller, and it would pick
// which circuits come in where the relay's own fairness to its sources should.
static_assert(MaxIncomingPerRelayAddress == MaxCircuitsPerRelayAddress);

Counter& refusedCircuits() {
  // The function-local static keeps one counter for all calls and owns it, so the returned
  // reference stays valid after the call. The two accessors below work the same way.
  static std::shared_ptr<Counter> counter =
      newCounter("libp2p_relay_client_refused_circuits",
                 "stop requests refused while the relayed circuits waiting for the switch were at "
                 "their bound");
  return *counter;
}

Counter& addressRefusedCircuits() {
  static std::shared_ptr<Counter> counter =
      newCounter("libp2p_relay_client_address_refused_circuits",
                 "stop requests refused because the relays of their address held their share of "
                 "the relayed connections");
  return *counter;
}

Counter& clientRequestTimeouts() {
  static std::shared_ptr<Counter> counter =
      newCounter("libp2p_relay_client_request_timeouts",
                 "streams a relay opened towards the client whose request did not arrive within "
                 "the set-up time");
  return *counter;
}

// The codec list decides what peers can ask of this object. Without `canHop` it holds the older
// protocol and stop; with it, the hop codec comes between them. `configure` gets the same flag, so
// the checks on the parameters and the codecs offered agree.
Rc<RelayClient> RelayClient::make(const CircuitRelayParams& params, LoopClock clock,
                                  WallClock wallClock) {
  auto c = makeRc<RelayClient>();
  c->configure(params, params.canHop, std::move(clock), std::move(wallClock));
  c->canHop = params.canHop;
  c->codecs = {std::string(RelayV1Codec)};
  if (params.canHop) c->codecs.push_back(std::string(RelayV2HopCodec));
  c->codecs.push_back(std::string(RelayV2StopCodec));
  return c;
}

Future<void, Raises<>> RelayClient::serve(Rc<Connection> conn, std::string proto) {
  // Holds a reference in the coroutine frame, so the object outlives every suspension even if its
  // other owners let go meanwhile. The other member coroutines here do the same.
  Rc<RelayClient> self(this);
  // Stays empty when no branch matches, for example for the hop codec while `canHop` is false; the
  // stream then gets no handler and only the closing trace is written.
  Future<void, Raises<CancelledError, LPError>> handled;
  if (proto == RelayV2StopCodec)
    handled = handleStopStreamV2(conn);
  else if (proto == RelayV2HopCodec && canHop)
    handled = handleHopStreamV2(conn);
  else if (proto == RelayV1Codec)
    handled = handleStreamV1(conn);
  if (handled) {
    // `serve` may raise nothing, so both a handler's error and its cancellation end here as trace
    // lines. Handlers can therefore rethrow stream errors freely.
    co_await awaitFinished(handled);
    if (handled.cancelled())
      RAVO_TRACE("cancelled client handler");
    else if (handled.failed())
      RAVO_TRACE("exception in client handler", (description, errorMsg(handled.error())),
                 (conn, shortLog(conn.get())));
  }
  RAVO_TRACE("exiting client handler", (conn, shortLog(conn.get())));
}

Rc<Relay> newCircuitRelay(bool isClient, CircuitRelayParams params) {
  if (!isClient) return Relay::make(params);
  // `params` is a by-value copy, so clearing the flag does not touch the caller's parameters. It
  // has to happen before `make`, which derives the codecs from it.
  params.canHop = false;
  return RelayClient::make(params);
}

// ---- reservations ----

Future<Rsvp, Raises<CancelledError, DialFailedError, ReservationError>> RelayClient::reserve(
    PeerId relayId, std::vector<MultiAddress> addrs) {
  Rc<RelayClient> self(this);
  Rc<Connection> stream =
      co_await sw->dial(relayId, std::move(addrs), std::string(RelayV2HopCodec));
  auto asked = askReservation(stream, relayId);
  // Waits without rethrowing so that the hop stream is closed after a failed exchange as well as a
  // good one. The second await of `asked` then yields the reservation or raises the stored error.
  co_await awaitFinished(asked);
  co_await stream->close();
  co_return co_await asked;
}

namespace {

// "Trying to access value with err": the answer is not a message of its kind.
const char* const kUndecodable = "Trying to access value with err";

// One hop request and the frame that answers it.
Future<Bytes, LPStreamErrors> exchangeHop(Rc<Connection> s, HopMessage m) {
  // Write and read share one future, so callers handle a failure of either in a single place. The
  // answer may be at most `ClientMsgSize` bytes.
  co_await s->writeLp(std::move(encode(m).buffer));
  co_return co_await s->readLp(ClientMsgSize);
}

}  // namespace

Future<Rsvp, Raises<CancelledError, ReservationError>> RelayClient::askReservation(
    Rc<Connection> stream, PeerId relayId) {
  Rc<RelayClient> self(this);
  // A default-constructed `HopMessage` serves as the reservation request; nothing in it needs
  // filling in.
  auto got = exchangeHop(stream, HopMessage{});
  co_await awaitFinished(got);
  if (got.cancelled()) throw CancelledError();
  Opt<HopMessage> answer = none();
  std::string failure;
  if (got.failed()) {
    failure = errorMsg(got.error());
  } else {
    answer = decodeHopMessage(got.value());
    // An answer that arrived but does not decode is put on the same path as a stream error, so
    // both end as a `ReservationError` with a text.
    if (answer.isErr()) failure = kUndecodable;
  }
  if (!failure.empty()) {
    RAVO_TRACE("error writing or reading reservation message", (description, failure));
    throw ReservationError(failure);
  }
  const HopMessage& msg = answer.value();
  if (msg.msgType != HopMessageType::Status)
    throw ReservationError("Unexpected relay response type");
  // Compares optionals, so a missing status fails here just like one other than `Ok`.
  if (msg.status != some(StatusV2::Ok)) throw ReservationError("Reservation failed");
  if (msg.reservation.isErr()) throw ReservationError("Missing reservation information");
  const Reservation& r = msg.reservation.value();
  // Earlier than now, read to the nanosecond: expire * 1e9 < now.
  const int64_t nowNs = wallClock();
  // Rounds the clock up to whole seconds instead of multiplying `expire`, which could overflow. At
  // 1,700,000,000.5 s the result is 1,700,000,001: an expiry of 1,700,000,000 is refused and
  // 1,700,000,001 accepted. On an exact second nothing is added, so an expiry equal to now still
  // passes.
  const uint64_t nowCeil = static_cast<uint64_t>(nowNs / 1'000'000'000) +
                           (nowNs % 1'000'000'000 > 0 ? 1 : 0);
  // The upper bound rejects values that would not fit a signed 64-bit number of seconds. The test
  // for a positive clock matters because a negative quotient cast to unsigned would become huge
  // and make every expiry look past.
  if (r.expire > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      (nowNs > 0 && r.expire < nowCeil))
    throw ReservationError("Bad expiration date");
  Rsvp rsvp{r.expire, r.addrs, none(), msg.limit.duration, msg.limit.data};
  // A voucher is optional: without one the reservation stands and `rsvp.voucher` stays none. One
  // that is present must decode and name the relay that was asked, or the whole reservation is
  // refused.
  if (r.svoucher.isOk()) {
    auto sv = SignedVoucher::decode(r.svoucher.value());
    if (sv.isErr()) throw ReservationError("Invalid voucher");
    if (sv.value().data.relayPeerId != relayId) throw ReservationError("Invalid voucher PeerId");
    rsvp.voucher = some(sv.value().data);
  }
  co_return rsvp;
}

// ---- dialling through a relay ----

Future<Rc<Connection>, Raises<CancelledError, RelayV2DialError>> dialPeerV2(
    Rc<RelayConnection> conn, PeerId dst, std::vector<MultiAddress> dstAddrs) {
  HopMessage request{HopMessageType::Connect, some(Peer{std::move(dst), std::move(dstAddrs)}),
                     none(), {}, none()};
  RAVO_TRACE("Dial peer", (p, shortLog(request.peer.value().peerId)));
  // `conn` is kept and only the request is moved, since the same connection carries the circuit
  // once the relay agrees.
  auto got = exchangeHop(conn, std::move(request));
  co_await awaitFinished(got);
  if (got.cancelled()) throw CancelledError();
  Opt<HopMessage> answer = none();
  if (got.completed()) answer = decodeHopMessage(got.value());
  // `answer` is none in two cases, a failed exchange and a frame that does not decode. The cause
  // is the stream's own error in the first and a new `LPError` in the second, and it travels
  // inside the `RelayV2DialError`.
  if (answer.isErr()) {
    std::exception_ptr cause =
        got.failed() ? got.error() : std::make_exception_ptr(LPError(kUndecodable));
    const std::string text = errorMsg(cause);
    RAVO_TRACE("error reading stop response", (description, text));
    throw RelayV2DialError("Exception decoding HopMessage: " + text, cause);
  }
  const HopMessage& msg = answer.value();
  if (msg.msgType != HopMessageType::Status) throw RelayV2DialError("Unexpected stop response");
  if (msg.status != some(StatusV2::Ok)) {
    RAVO_TRACE("Relay stop failed",
               (description, msg.status.isOk() ? "ok(" + toString(msg.status.value()) + ")"
                                               : std::string("none()")));
    throw RelayV2DialError("Relay stop failure");
  }
  // Stored only after `Ok`, so a refused dial leaves the limits of `conn` as they were.
  conn->limitDuration = msg.limit.duration;
  conn->limitData = msg.limit.data;
  co_return Rc<Connection>(conn);
}

// ---- accepting circuits ----

Future<void, CancelOnly> sendStopError(Rc<Connection> conn, StatusV2 status) {
  RAVO_TRACE("send stop status", (status, toString(status) + " (" +
                                              std::to_string(static_cast<int>(status)) + ")"));
  StopMessage msg{StopMessageType::Status, none(), {}, some(status)};
  // A failed write is not raised, because the request is being turned down anyway and the caller
  // has nothing left to do for it. Cancellation still gets through.
  auto sent = conn->writeLp(std::move(encode(msg).buffer));
  co_await awaitFinished(sent);
  if (sent.cancelled()) throw CancelledError();
  if (sent.failed()) RAVO_TRACE("failed to send stop status", (description, errorMsg(sent.error())));
}

Future<void, Raises<CancelledError, LPError>> RelayClient::handleStopStreamV2(Rc<Connection> conn) {
  Rc<RelayClient> self(this);
  DeadlineGuard guard{clock.sleep(CircuitSetupTimeout)};
  // The deadline covers the reading of the request only. The circuit that may follow is awaited
  // without it and can last far longer than `CircuitSetupTimeout`.
  auto read = beforeDeadline(guard.deadline, conn->readLp(ClientMsgSize));
  co_await awaitFinished(read);
  if (read.cancelled()) throw CancelledError();
  if (read.failed()) {
    // Only the timeout leads to `endUnasked`. Other read errors, such as a stream the relay closed
    // early, go up to `serve`, which traces them, and are not counted as late requests.
    if (!isAsyncTimeout(read.error())) std::rethrow_exception(read.error());
    co_await endUnasked(conn);
    co_return;
  }
  auto msg = decodeStopMessage(read.value());
  if (msg.isErr()) {
    co_await sendStopError(conn, StatusV2::MalformedMessage);
    co_return;
  }
  RAVO_TRACE("client circuit relay v2 handle stream", (msg, toString(msg.value().msgType)));
  if (msg.value().msgType != StopMessageType::Connect) {
    RAVO_TRACE("Unexpected client / relayv2 handshake", (msgType, toString(msg.value().msgType)));
    co_await sendStopError(conn, StatusV2::MalformedMessage);
    co_return;
  }
  co_await handleRelayedConnect(conn, std::move(msg.value()));
}

Future<void, Raises<CancelledError, LPError>> RelayClient::handleRelayedConnect(Rc<Connection> conn,
                                                                                StopMessage msg) {
  Rc<RelayClient> self(this);
  // The source peer is required but serves only the trace here; `onNewConnection` is given the
  // stream and the limits, not this id.
  if (msg.peer.isErr()) {
    co_await sendStopError(conn, StatusV2::MalformedMessage);
    co_return;
  }
  RAVO_TRACE("incoming relay connection", (src, shortLog(msg.peer.value().peerId)));
  // Held until the relayed connection has ended.
  CircuitPlace place = takeCircuitPlace(*conn);
  if (place.refused != CircuitPlace::Refusal::None) {
    co_await refuseCircuit(conn, false, place.refused);
    co_return;
  }
  // From here the two halves of the place part. `slot` moves into the hand-off, while `share`
  // stays in this frame and is given back only when `onNewConnection` completes, so a live
  // connection keeps counting against its relay's address. The `Ok` is written directly and not
  // through `sendStopError`, so a failed write throws, nothing is handed over, and both halves are
  // released.
  StopMessage ok{StopMessageType::Status, none(), {}, some(StatusV2::Ok)};
  co_await conn->writeLp(std::move(encode(ok).buffer));
  // Read again: the transport may have stopped while the answer was written.
  if (onNewConnection)
    co_await onNewConnection(conn, msg.limit.duration, msg.limit.data, std::move(place.slot));
  else
    co_await conn->close();
}

Future<void, Raises<>> RelayClient::endUnasked(Rc<Connection> conn) {
  Rc<RelayClient> self(this);
  incCounter(clientRequestTimeouts());
  // The counter above rises for every late request; `first` lets the log line through once per
  // relay id.
  if (unaskedLogged_.first(toString(conn->peerId)))
    RAVO_INFO("Relay request not received in time; ending the stream",
              (relay, shortLog(conn->peerId)), (limit, toString(CircuitSetupTimeout)));
  co_await resetStream(conn);
}

// Taken before any wait: stop requests that arrive together each get their
// own place or are refused, and none is answered `Ok` only to find the
// hand-off full afterwards.
RelayClient::CircuitPlace RelayClient::takeCircuitPlace(const Connection& conn) {
  using Refusal = CircuitPlace::Refusal;
  CircuitPlace place;
  if (!onNewConnection) {
    place.refused = Refusal::NoTransport;
    return place;
  }
  // An unset `takeSlot` means unlimited room, yet the slot must still test true. A callback that
  // does nothing achieves that, whereas a default-constructed `CircuitSlot` would read as a full
  // hand-off.
  place.slot = takeSlot ? takeSlot() : CircuitSlot([] {});
  if (!place.slot) {
    place.refused = Refusal::HandOffFull;
    return place;
  }
  // The limits per peer id and in total are set to the largest `size_t`, so a missing slot here
  // means the address has reached its share.
  auto share = perAddress_->acquire(conn.peerId, sourceAddressOf(conn));
  if (!share.slot) {
    // Returns the hand-off place at once. `place` lives on in the caller while the refusal is
    // written and the stream closed, and would otherwise keep a place from another relay's circuit
    // for that long.
    place.slot.reset();
    place.refused = Refusal::AddressShare;
    return place;
  }
  place.share.emplace(std::move(*share.slot));
  return place;
}

Future<void, CancelOnly> RelayClient::refuseCircuit(Rc<Connection> conn, bool v1,
                                                    CircuitPlace::Refusal refused) {
  Rc<RelayClient> self(this);
  using Refusal = CircuitPlace::Refusal;
  // A refusal for want of a transport matches neither branch, so it is neither counted nor logged.
  if (refused == Refusal::HandOffFull) {
    incCounter(refusedCircuits());
    if (refusalsLogged_.first(toString(conn->peerId)))
      RAVO_INFO("Refusing the circuits of a relay while the hand-off is full",
                (relay, shortLog(conn->peerId)));
  } else if (refused == Refusal::AddressShare) {
    incCounter(addressRefusedCircuits());
    // This log is keyed by address, not by relay id, so many ids behind one address produce a
    // single line.
    const std::string source = sourceAddressOf(*conn);
    if (addressRefusalsLogged_.first(source))
      RAVO_INFO("Relays of one address hold their share of relayed connections; refusing more",
                (address, source), (relay, shortLog(conn->peerId)),
                (share, MaxCircuitsPerRelayAddress));
  }
  // The older protocol gets one status for all three reasons. The newer one tells them apart:
  // `ConnectionFailed` without a transport, `ResourceLimitExceeded` at either bound.
  if (v1)
    co_await sendStatus(conn, StatusV1::StopRelayRefused);
  else
    co_await sendStopError(conn, refused == Refusal::NoTransport ? StatusV2::ConnectionFailed
                                                                 : StatusV2::ResourceLimitExceeded);
  co_await conn->close();
}

// ---- the older protocol ----

Future<void, Raises<CancelledError, LPError>> RelayClient::handleStreamV1(Rc<Connection> conn) {
  Rc<RelayClient> self(this);
  DeadlineGuard guard{clock.sleep(CircuitSetupTimeout)};
  auto reading = beforeDeadline(guard.deadline, readV1Request(conn, ClientMsgSize));
  co_await awaitFinished(reading);
  if (reading.cancelled()) throw CancelledError();
  if (reading.failed()) {
    if (!isAsyncTimeout(reading.error())) std::rethrow_exception(reading.error());
    co_await endUnasked(conn);
    co_return;
  }
  Opt<RelayMessage> msg = std::move(reading.value());
  if (msg.isErr()) co_return;
  RAVO_TRACE("client circuit relay v1 handle stream", (msg, toString(msg.value().msgType)));
  // `msgType` is read without a check, so this relies on `readV1Request` returning only messages
  // that carry a type.
  switch (msg.value().msgType.value()) {
    case RelayType::Hop:
      if (canHop)
        co_await handleHop(conn, std::move(msg.value()));
      else
        co_await sendStatus(conn, StatusV1::HopCantSpeakRelay);
      break;
    case RelayType::Stop:
      co_await handleStop(conn, std::move(msg.value()));
      break;
    case RelayType::CanHop:
      // A probe only: it reports whether this node relays for others and opens no circuit.
      co_await sendStatus(conn, canHop ? StatusV1::Success : StatusV1::HopCantSpeakRelay);
      break;
    case RelayType::Status:
      RAVO_TRACE("Unexpected relay handshake", (msgType, toString(msg.value().msgType)));
      co_await sendStatus(conn, StatusV1::MalformedMessage);
      break;
  }
}

Future<void, CancelOnly> RelayClient::handleStop(Rc<Connection> conn, RelayMessage msg) {
  Rc<RelayClient> self(this);
  if (msg.srcPeer.isErr()) {
    co_await sendStatus(conn, StatusV1::StopSrcMultiaddrInvalid);
    co_return;
  }
  // The older request names its destination as well, which must be this node. A missing
  // destination is refused with the same status as a foreign one.
  if (msg.dstPeer.isErr() || msg.dstPeer.value().peerId != sw->peerInfo->peerId) {
    co_await sendStatus(conn, StatusV1::StopDstMultiaddrInvalid);
    co_return;
  }
  RAVO_TRACE("get a relay connection", (src, shortLog(msg.srcPeer.value().peerId)),
             (conn, shortLog(conn.get())));
  // Held until the relayed connection has ended.
  CircuitPlace place = takeCircuitPlace(*conn);
  if (place.refused != CircuitPlace::Refusal::None) {
    co_await refuseCircuit(conn, true, place.refused);
    co_return;
  }
  co_await sendStatus(conn, StatusV1::Success);
  // No limits are read from the older request, so zeros, meaning none, are passed on. As in the
  // newer protocol, `place.share` stays here until the hand-off completes.
  if (onNewConnection)
    co_await onNewConnection(conn, 0, 0, std::move(place.slot));
  else
    co_await conn->close();
}

Future<Rc<Connection>, Raises<CancelledError, RelayV1DialError>> RelayClient::dialPeerV1(
    Rc<Connection> conn, PeerId dst, std::vector<MultiAddress> dstAddrs) {
  Rc<RelayClient> self(this);
  // Our own id, never empty: a peer reads an empty one as absent.
  RelayMessage hop{some(RelayType::Hop), some(RelayPeer{sw->peerInfo->peerId, sw->peerInfo->addrs}),
                   some(RelayPeer{std::move(dst), std::move(dstAddrs)}), none()};
  RAVO_TRACE("Dial peer", (msgSend, shortLog(hop.dstPeer.value().peerId)));
  auto sent = conn->writeLp(std::move(encode(hop).buffer));
  co_await awaitFinished(sent);
  if (sent.cancelled()) throw CancelledError();
  // After a failed write no status is sent, since the request itself did not get through. After a
  // failed read, below, the relay is still told before the error is raised.
  if (sent.failed()) {
    RAVO_TRACE("error writing hop request", (description, errorMsg(sent.error())));
    throw RelayV1DialError("error writing hop request: " + errorMsg(sent.error()), sent.error());
  }
  auto read = conn->readLp(ClientMsgSize);
  co_await awaitFinished(read);
  if (read.cancelled()) throw CancelledError();
  if (read.failed()) {
    RAVO_TRACE("error reading stop response", (description, errorMsg(read.error())));
    co_await sendStatus(conn, StatusV1::HopCantOpenDstStream);
    throw RelayV1DialError("error reading stop response: " + errorMsg(read.error()),
                           read.error());
  }
  auto answer = decodeRelayMessage(read.value());
  std::string prefix = "Hop can't open destination stream after sendStatus: ";
  // An empty `inner` means the relay agreed. The order of the tests matters, as each one reads a
  // field that the tests before it have shown to be present. Missing fields also replace `prefix`,
  // while an answer that does not decode at all keeps the first one.
  std::string inner;
  if (answer.isErr()) {
    inner = "Hop can't open destination stream";
  } else if (answer.value().msgType.isErr()) {
    prefix = "Exception reading msg in dialPeerV1: ";
    inner = kUndecodable;
  } else if (answer.value().msgType.value() != RelayType::Status) {
    inner = "Hop can't open destination stream: wrong message type";
  } else if (answer.value().status.isErr()) {
    prefix = "Exception reading msg in dialPeerV1: ";
    inner = kUndecodable;
  } else if (answer.value().status.value() != StatusV1::Success) {
    inner = "Hop can't open destination stream: status failed";
  }
  if (!inner.empty()) {
    co_await sendStatus(conn, StatusV1::HopCantOpenDstStream);
    // The outer error carries the full text and the nested one `inner` alone. For a refusing relay
    // the outer text is "Hop can't open destination stream after sendStatus: Hop can't open
    // destination stream: status failed".
    throw RelayV1DialError(prefix + inner, std::make_exception_ptr(RelayV1DialError(inner)));
  }
  co_return conn;
}

// Calls each accessor once so that the counters exist before the first refusal or timeout. A new
// counter accessor in this namespace belongs in this list too.
const DeclareAtLoad declared{[] {
  refusedCircuits();
  addressRefusedCircuits();
  clientRequestTimeouts();
}};

}  // namespace ravo::relay

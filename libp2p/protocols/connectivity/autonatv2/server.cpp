/*
 * Carries a dial request from the first read to the final answer. `handleStream` passes the stream
 * to `serve`, which takes a place among the requests in progress, reads one message in limited
 * time and gives a `DialRequest` to `handleDialRequest`. That picks a candidate, collects filler
 * where it is due, dials, delivers the nonce and answers. Steps whose failure needs cleanup are
 * awaited with `awaitFinished` and looked at afterwards, so that streams and connections are
 * closed before an error or cancellation travels on. The coroutine members hold a reference to the
 * server while suspended.
 */
#include "libp2p/protocols/connectivity/autonatv2/server.h"

#include <utility>

#include "dravent/transports/ipnet.h"
#include "foundation/quillspire/log.h"
#include "libp2p/peerinfo.h"
#include "libp2p/source_address.h"
#include "libp2p/switch.h"
#include "libp2p/transports/transport.h"
#include "libp2p/utils/future.h"
#include "libp2p/utils/ipaddr.h"
#include "libp2p/wire.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p autonat v2 server");

using namespace autonatv2;

namespace {

// Made by the first call and reused by later ones. The metric has one label, so an increment must
// bring exactly one value, as `refused` does.
Counter& refusedCounter() {
  static auto c = newCounter("libp2p_autonat_v2_requests_refused",
                             "AutoNAT v2 dial requests rejected unread: the peer or its source "
                             "address has its share of the requests in progress, or the server "
                             "has all it serves at once",
                             {"reason"});
  return *c;
}

// Declared when the library is loaded, on the thread that made the registry.
const DeclareAtLoad declared{[] { refusedCounter(); }};

// Not a coroutine: the message is encoded before the function returns, and a write error reaches
// the caller through the returned future.
Future<void, LPStreamErrors> writeMsg(const Rc<Connection>& conn, AutonatV2Msg msg) {
  return conn->writeLp(encode(msg).buffer);
}

// The socket form of a one-component IP address, for the range tests.
Opt<TransportAddress> ipOf(const MultiAddress& first) {
  auto withPort = MultiAddress::init("/tcp/0");
  if (withPort.isErr()) return none();
  auto joined = concat(first, withPort.value());
  if (joined.isErr()) return none();
  auto t = initTAddress(joined.value());
  if (t.isErr()) return none();
  return some(t.value());
}

// An address nobody can be reached at: unspecified, this network (0/8),
// multicast, broadcast.
bool neverDialable(const TransportAddress& ip) {
  if (isAnyLocal(ip) || isMulticast(ip) || isBroadcast(ip)) return true;
  return ip.family == AddressFamily::IPv4 && (ip.address_v4()[0] == 0);
}

// IPv6 addresses that name no host on the internet; the text test of IPv4
// knows none of them.
bool privateV6(const TransportAddress& ip) {
  // False for every IPv4 address, so `canDial` needs its own test for those. Examples that match
  // are ::1, fe80::1 and fd00::1.
  return ip.family == AddressFamily::IPv6 &&
         (isLoopback(ip) || isUnicastLinkLocal(ip) || isUniqueLocal(ip));
}

}  // namespace

namespace autonatv2 {

bool amplificationGuardNeeded(const MultiAddress& observedIp,
                              const std::vector<MultiAddress>& addrs) {
  return !ipAddrMatches(observedIp, addrs, true);
}

// A close by the remote, whether during the write or the read, becomes a status that can be
// reported to the requester. Other stream errors and cancellation leave through the future, and
// `handleDialRequest` sorts them out.
Future<DialStatus, Raises<CancelledError, DialFailedError, LPStreamError>> dialBack(
    Rc<Connection> stream, Nonce nonce) {
  try {
    Bytes proof = encode(DialBack{nonce}).buffer;
    co_await stream->writeLp(std::move(proof));
    auto answer = co_await stream->readLp(AutonatV2MsgLpSize);
    if (decodeDialBackResponse(answer).isErr()) {
      RAVO_TRACE("DialBack failed, could not decode DialBackResponse");
      co_return DialStatus::EDialBackError;
    }
  } catch (const LPStreamRemoteClosedError& e) {
    RAVO_DEBUG("DialBack failed, remote closed the connection", (description, std::string(e.what())));
    co_return DialStatus::EDialBackError;
  }
  RAVO_TRACE("DialBack successful");
  co_return DialStatus::Ok;
}

Future<void, Raises<CancelledError, AutonatV2Error, LPStreamError>> handleDialDataResponses(
    Rc<Connection> conn, uint64_t dialDataSize) {
  // Counted and dropped as they come: one frame is held at a time.
  uint64_t received = 0;
  // The last frame may overshoot. With 30000 bytes due and 4096 in each frame, seven frames give
  // 28672 and the eighth ends the loop at 32768. A size of zero returns without reading. The time
  // limit is the caller's.
  while (received < dialDataSize) {
    auto frame = co_await conn->readLp(DialDataLpSize);
    auto length = dialDataLength(frame);
    if (length.isErr()) {
      // Decoded in full only to say what came instead.
      auto msg = decodeAutonatV2Msg(frame);
      // This and the wrong message type below raise the same error type, which
      // `amplificationAttackPrevention` turns into a refusal. A stream error from the read is left
      // as it is.
      if (msg.isErr()) throw AutonatV2Error("Received malformed message");
      RAVO_DEBUG("Received message", (msgType, toString(msg.value().msgType())));
      throw AutonatV2Error("Expecting DialDataResponse, got " + toString(msg.value().msgType()));
    }
    RAVO_DEBUG("Received message", (msgType, toString(MsgType::DialDataResponse)));
    const uint64_t n = length.value();
    received += n;
    RAVO_DEBUG("received data", (dataReceived, n), (totalDataReceived, received));
  }
}

}  // namespace autonatv2

// In this file the two optional fields go with `Ok` only; refusals and internal errors are sent
// without them.
Future<void, LPStreamErrors> sendDialResponse(Rc<Connection> conn, ResponseStatus status,
                                              Opt<AddrIdx> addrIdx, Opt<DialStatus> dialStatus) {
  return writeMsg(conn, AutonatV2Msg{DialResponse{status, addrIdx, dialStatus}});
}

// The switch's dialer is copied once, here, so the switch must have it before this call. `init`
// comes last and registers the handler and codec on the filled object.
Rc<AutonatV2> AutonatV2::create(const Rc<Switch>& sw, AutonatV2Config config, LoopClock clock) {
  auto s = makeRc<AutonatV2>();
  s->sw = sw.get();
  s->dialer = sw->dialer.get();
  s->config = config;
  s->clock = std::move(clock);
  s->init();
  return s;
}

void AutonatV2::init() {
  // Unowned: the handler runs only while multistream holds the protocol, and
  // `handleStream` takes its own reference before it first suspends.
  setHandler([this](Rc<Connection> conn, std::string proto) -> Future<void> {
    return handleStream(std::move(conn), std::move(proto));
  });
  setCodec(std::string(AutonatV2DialRequestCodec));
}

Future<void, Raises<>> AutonatV2::stop() {
  Rc<AutonatV2> self(this);
  // Requests are cancelled and waited for before the base class stops, so none is still using the
  // switch or the dialer when this future finishes.
  co_await requests_.cancelAndWaitAll();
  co_await LPProtocol::stop();
}

Future<void, CancelOnly> AutonatV2::handleStream(Rc<Connection> conn, std::string) {
  Rc<AutonatV2> self(this);
  // The request belongs to the server, so that `stop` reaches it; the stream
  // handler only follows it.
  co_await followIn(requests_, serve(conn));
}

void AutonatV2::refused(const char* reason, const std::string& source) {
  incCounter(refusedCounter(), {reason});
  // The count rises with every refusal, but the log key is reason plus source. One address refused
  // for two different reasons is therefore logged twice, and a repeat of either is not logged.
  if (!refusalsLogged_.first(std::string(reason) + " " + source)) return;
  RAVO_INFO("Rejecting dial requests", (reason, std::string(reason)), (address, source),
            (perAddress, RequestsPerAddress), (inProgress, MaxRequestsInProgress));
}

Future<void, Raises<>> AutonatV2::serve(Rc<Connection> conn) {
  Rc<AutonatV2> self(this);
  const std::string source = sourceAddressOf(*conn);
  // Taken before the first read, so a requester that stays silent already counts against its
  // share. An empty `slot` means a bound was reached, and `refused` says which.
  auto place = inProgress_->acquire(conn->peerId, source);
  if (!place.slot) {
    // Answered unread: a busy server, or one the requester's peer or address
    // keeps busy already, holds nothing for a request it will not serve.
    refused(place.refused, source);
    auto rejected = sendDialResponse(conn, ResponseStatus::ERequestRejected);
    // Waiting without rethrowing lets the stream be closed even when the rejection could not be
    // written.
    co_await awaitFinished(rejected);
    if (rejected.failed()) RAVO_DEBUG("Stream Error", (description, errorMsg(rejected.error())));
    co_await closeOrReset(conn);
    co_return;
  }
  FutureBaseRef failedStep;
  auto reading = conn->readLp(AutonatV2MsgLpSize);
  // Two futures with separate ends: `readInTime` is cancelled when this request is stopped, while
  // `reading` ends cancelled when the time runs out. That is why both are tested below.
  auto readInTime = finishedWithin(clock, reading, RequestReadTimeout);
  co_await awaitFinished(readInTime);
  if (readInTime.cancelled() || reading.cancelled()) {
    // Stopped, or the requester said nothing in time: no answer either way.
  } else if (reading.failed()) {
    RAVO_DEBUG("Could not receive AutonatV2Msg", (description, errorMsg(reading.error())));
  } else {
    auto msg = decodeAutonatV2Msg(reading.value());
    const std::string type = msg.isOk() ? toString(msg.value().msgType()) : "";
    if (msg.isOk()) RAVO_DEBUG("Received message", (msgType, type));
    if (msg.isErr()) {
      RAVO_TRACE("Unable to decode AutonatV2Msg");
    } else if (msg.value().msgType() != MsgType::DialRequest) {
      RAVO_DEBUG("Expecting DialRequest", (receivedMsgType, type));
    } else {
      auto handled =
          handleDialRequest(conn, std::get<DialRequest>(std::move(msg.value().payload)));
      co_await awaitFinished(handled);
      if (handled.failed()) {
        // `serve` may raise nothing, so the stored error is rethrown here only to be sorted by
        // type. The closed-by-peer case must stand before the general handler, since the first
        // matching one is taken.
        try {
          std::rethrow_exception(handled.error());
        } catch (const LPStreamRemoteClosedError& e) {
          RAVO_DEBUG("Connection closed by peer", (description, std::string(e.what())),
                     (peer, shortLog(conn->peerId)));
        } catch (const CatchableError& e) {
          RAVO_DEBUG("Stream Error", (description, std::string(e.what())));
        }
      }
    }
  }
  // The handled, unreadable and timed-out paths all meet here. The place is given back before the
  // close, so a slow close does not keep another requester out.
  place.slot.reset();
  co_await closeOrReset(conn);
}

// Each exit that answers does so once and returns. `Ok` says that the request was carried out, not
// that the address is reachable: a failed dial is answered `Ok` with `EDialError`.
Future<void, Raises<CancelledError, LPStreamError>> AutonatV2::handleDialRequest(
    Rc<Connection> conn, DialRequest req) {
  Rc<AutonatV2> self(this);
  // The observed IP: only a direct connection tells where the request came from.
  if (conn->observedAddr.isErr()) {
    RAVO_TRACE("Could not find observed IP address");
    co_await sendDialResponse(conn, ResponseStatus::EInternalError);
    co_return;
  }
  const MultiAddress& observed = conn->observedAddr.value();
  // A relayed address shows the relay's IP, which says nothing about where the requester is, so it
  // cannot be compared with the candidates. A failed lookup is refused in the same way.
  auto relayed = observed.contains(ravo::codec("p2p-circuit"));
  if (relayed.isErr() || relayed.value()) {
    if (relayed.isErr())
      RAVO_ERROR("Invalid observed address");
    else
      RAVO_ERROR("Invalid observed address: relayed address");
    RAVO_TRACE("Could not find observed IP address");
    co_await sendDialResponse(conn, ResponseStatus::EDialRefused);
    co_return;
  }
  auto observedIp = observed[0];
  if (observedIp.isErr()) {
    RAVO_ERROR("Invalid observed address");
    RAVO_TRACE("Could not find observed IP address");
    co_await sendDialResponse(conn, ResponseStatus::EInternalError);
    co_return;
  }

  // Only the first dialable candidate is ever tried.
  Opt<AddrIdx> chosen;
  // The index counts positions in the requester's full list, skipped candidates included. If the
  // first is refused and the second passes, the answer names 1, which the requester can look up in
  // its own list. The optional keeps index 0 apart from "none found".
  for (size_t i = 0; i < req.addrs.size(); ++i)
    if (canDial(req.addrs[i])) {
      chosen = some(static_cast<AddrIdx>(i));
      break;
    }
  if (chosen.isErr()) {
    RAVO_TRACE("No dialable addresses found");
    co_await sendDialResponse(conn, ResponseStatus::EDialRefused);
    co_return;
  }
  const AddrIdx addrIdx = chosen.value();
  const MultiAddress& testAddr = req.addrs[addrIdx];

  // Paid before anything is dialled: the candidate may be somebody else's.
  if (amplificationGuardNeeded(observedIp.value(), req.addrs)) {
    RAVO_DEBUG("Starting amplification attack prevention",
               (observedIPAddr, toString(observedIp.value())), (testAddr, toString(testAddr)));
    auto paying = amplificationAttackPrevention(conn, addrIdx);
    // The limit spans the request for data and all frames together, so sending slowly does not
    // extend it.
    const bool inTime = co_await finishedWithin(clock, paying, config.amplificationAttackTimeout);
    if (!inTime) {
      RAVO_DEBUG("Amplification attack prevention timeout",
                 (timeout, toString(config.amplificationAttackTimeout)),
                 (peer, shortLog(conn->peerId)));
      co_await sendDialResponse(conn, ResponseStatus::EDialRefused);
      co_return;
    }
    // Already finished at this point, so this yields the result at once or rethrows a stream
    // error, which ends the request in `serve` without an answer.
    if (!co_await paying) {
      co_await sendDialResponse(conn, ResponseStatus::EDialRefused);
      co_return;
    }
  }

  RAVO_DEBUG("Trying to dial", (chosenAddrs, toString(testAddr)), (addrIdx, addrIdx));
  // A list of exactly one address, so that success or failure can be reported for this candidate
  // and no other.
  auto dialing = forceNewConnection(conn->peerId, {testAddr});
  if (!co_await finishedWithin(clock, dialing, config.dialTimeout)) {
    RAVO_TRACE("Dial timed out");
    // A connection made as the time ran out is not used.
    if (dialing.completed() && dialing.value().isOk()) co_await dialing.value().value().muxer->close();
    RAVO_TRACE("Dial failed");
    co_await sendDialResponse(conn, ResponseStatus::Ok, some(addrIdx),
                              some(DialStatus::EDialError));
    co_return;
  }
  // `forceNewConnection` reports a failed step as none instead of an error, so both forms have to
  // be checked before the value is used.
  if (!dialing.completed() || dialing.value().isErr()) {
    RAVO_TRACE("Dial failed");
    co_await sendDialResponse(conn, ResponseStatus::Ok, some(addrIdx),
                              some(DialStatus::EDialError));
    co_return;
  }
  DialBackConn fresh = dialing.value().value();

  // From here the fresh connection is closed on every path: it was only a proof.
  RAVO_DEBUG("Sending DialBack", (nonce, req.nonce), (addrIdx, addrIdx),
             (addr, toString(testAddr)));
  auto proving = dialBack(fresh.stream, req.nonce);
  // The dial-back gets a `dialTimeout` of its own. With the default of 15 seconds, dial and
  // dial-back together may take about 30.
  auto provedInTime = finishedWithin(clock, proving, config.dialTimeout);
  co_await awaitFinished(provedInTime);
  co_await closeOrReset(fresh.stream);
  co_await fresh.muxer->close();
  // Thrown only now, after both closes; a plain `co_await` on the exchange would have skipped them
  // when cancelled.
  if (provedInTime.cancelled()) throw CancelledError();

  // Starts as the failure, so a timeout or a `DialFailedError` needs no assignment. Another stream
  // error is not caught below and goes to `serve`, which logs it and closes the stream.
  DialStatus status = DialStatus::EDialBackError;
  if (!provedInTime.value()) {
    RAVO_DEBUG("DialBack timeout", (timeout, toString(config.dialTimeout)));
  } else if (proving.completed()) {
    status = proving.value();
  } else {
    try {
      std::rethrow_exception(proving.error());
    } catch (const DialFailedError& e) {
      RAVO_DEBUG("DialBack failed", (description, std::string(e.what())));
    }
  }
  co_await sendDialResponse(conn, ResponseStatus::Ok, some(addrIdx), some(status));
}

Future<bool, Raises<CancelledError, LPStreamError>> AutonatV2::amplificationAttackPrevention(
    Rc<Connection> conn, AddrIdx addrIdx) {
  Rc<AutonatV2> self(this);
  // Built apart: g++ 12 destroys an aggregate temporary of a co_await
  // expression twice.
  AutonatV2Msg dataRequest{DialDataRequest{addrIdx, config.dialDataSize}};
  co_await writeMsg(conn, std::move(dataRequest));
  // Only an `AutonatV2Error`, meaning a malformed or unexpected message, becomes false and so
  // `EDialRefused`. Stream errors pass through the rethrow below unchanged.
  auto paid = handleDialDataResponses(conn, config.dialDataSize);
  co_await awaitFinished(paid);
  if (paid.cancelled()) throw CancelledError();
  if (paid.failed()) {
    try {
      std::rethrow_exception(paid.error());
    } catch (const AutonatV2Error& e) {
      RAVO_ERROR("Amplification attack prevention failed", (description, std::string(e.what())));
      co_return false;
    }
  }
  co_return true;
}

bool AutonatV2::canDial(const MultiAddress& addr) const {
  auto first = addr[0];
  if (first.isOk() && match(IP, first.value())) {
    // Worked out from the current listen addresses on each call: a node that listens on IPv4 alone
    // turns down every IPv6 candidate.
    const auto [v4, v6] = ipSupport(sw->peerInfo->listenAddrs);
    const bool isV4 = match(IP4, first.value());
    if (isV4 && !v4) return false;
    if (!isV4 && !v6) return false;
    auto ip = ipOf(first.value());
    // Stands before the private-address switch, so `allowPrivateAddresses` does not let multicast
    // or unspecified addresses through.
    if (ip.isErr() || neverDialable(ip.value())) return false;
    if (!config.allowPrivateAddresses) {
      if (privateV6(ip.value())) return false;
      if (isV4) {
        const std::string text = toString(first.value());
        const std::string value = text.substr(text.find('/', 1) + 1);
        try {
          if (isPrivate(value)) return false;
        } catch (const ValueError&) {
          RAVO_WARN("Unable to parse IP address, skipping", (addrs, value));
          // An address that cannot be judged is refused, and the next candidate gets its turn.
          return false;
        }
      }
    }
  }
  // A usable IP is not enough: the rest of the address must suit one of the switch's transports.
  for (const auto& t : sw->transports)
    if (t->handles(addr)) return true;
  return false;
}

// Dials, opens a stream and negotiates the dial-back protocol on it. Once the muxer exists, each
// failing step closes it before returning none or passing a cancellation on. On success the caller
// takes over both parts and must close them, as `handleDialRequest` does.
Future<Opt<DialBackConn>, CancelOnly> AutonatV2::forceNewConnection(
    PeerId peerId, std::vector<MultiAddress> addrs) {
  Rc<AutonatV2> self(this);
  // A connection of its own, never entered into the connection manager: the
  // proof must come over a connection this server opened to that address.
  auto dialing = dialer->dialAndUpgrade(some(peerId), std::move(addrs), Direction::Out);
  co_await awaitFinished(dialing);
  if (dialing.cancelled()) throw CancelledError();
  // A null muxer from a completed dial counts as a failure too.
  if (dialing.failed() || !dialing.value()) co_return none();
  Rc<Muxer> muxer = dialing.value();
  auto opening = muxer->newStream();
  co_await awaitFinished(opening);
  if (!opening.completed()) {
    co_await muxer->close();
    if (opening.cancelled()) throw CancelledError();
    co_return none();
  }
  auto negotiating =
      dialer->negotiateStream(opening.value(), {std::string(AutonatV2DialBackCodec)});
  co_await awaitFinished(negotiating);
  if (!negotiating.completed()) {
    co_await muxer->close();
    if (negotiating.cancelled()) throw CancelledError();
    co_return none();
  }
  co_return some(DialBackConn{muxer, negotiating.value()});
}

}  // namespace ravo

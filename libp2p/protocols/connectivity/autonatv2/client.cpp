/*
 * Asks a peer to dial one of this node's addresses and confirms the claimed result against the
 * dial-back that actually arrived. Two flows meet in `expectedNonces`: a request registers a fresh
 * nonce there, and the handler for incoming dial-back streams stores the local address on which
 * that nonce came in. When the server's final response names an address as reached, it is accepted
 * only if it fits the stored one. `setup` has to come before the first request, because it
 * supplies the dialer.
 */
#include "libp2p/protocols/connectivity/autonatv2/client.h"

#include <utility>

#include "dravent/transports/ipnet.h"
#include "foundation/quillspire/log.h"
#include "libp2p/muxers/muxer.h"
#include "libp2p/protocols/connectivity/autonatv2/utils.h"
#include "libp2p/switch.h"
#include "libp2p/wire.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p autonat v2 client");

using namespace autonatv2;

namespace {

std::string nonceTableText(const std::unordered_map<Nonce, Opt<MultiAddress>>& table) {
  if (table.empty()) return "{:}";
  std::string out = "{";
  for (const auto& [n, a] : table) {
    if (out.size() > 1) out += ", ";
    out += std::to_string(n) + ": " + (a.isOk() ? "ok(" + toString(a.value()) + ")" : "none()");
  }
  return out + "}";
}

// 0.0.0.0 or :: at the front: a listen address, not one anybody can dial.
bool unspecified(const MultiAddress& a) {
  // An address that cannot be converted to a transport address counts as specified, so it stays in
  // the list.
  auto t = initTAddress(a);
  return t.isOk() && isAnyLocal(t.value());
}

Future<AutonatV2Msg, Raises<CancelledError, AutonatV2Error, LPStreamError>> readMsg(
    Rc<Connection> stream) {
  auto frame = co_await stream->readLp(AutonatV2MsgLpSize);
  auto msg = decodeAutonatV2Msg(frame);
  if (msg.isErr()) throw AutonatV2Error("Unable to decode AutonatV2Msg");
  co_return std::move(msg.value());
}

// Takes the nonce out of the table however the call ends.
struct PendingNonce {
  // The reference keeps the client, and with it the table, alive until the destructor has run.
  // Erasing by key rather than by a stored iterator matters, since other calls may insert
  // meanwhile and rehash the table.
  Rc<AutonatV2Client> client;
  Nonce nonce;
  ~PendingNonce() { client->expectedNonces.erase(nonce); }
};

}  // namespace

// Pays the server's demand for data with filler messages, then reads its verdict from the same
// stream. Anything but a DialResponse afterwards, a second data request included, ends the
// exchange with an error.
Future<DialResponse, Raises<CancelledError, AutonatV2Error, LPStreamError>> handleDialDataRequest(
    Rc<Connection> stream, DialDataRequest req) {
  RAVO_DEBUG("Received DialDataRequest", (numBytes, req.numBytes),
             (maxAcceptedNumBytes, MaxAcceptedNumBytes));
  // Tested before anything is sent, so the limit bounds how much traffic a server can demand from
  // this node.
  if (req.numBytes > MaxAcceptedNumBytes)
    throw AutonatV2Error("Rejecting DialDataRequest: numBytes is greater than the maximum");
  // Encoded once and written repeatedly, as all filler messages are identical.
  const Bytes frame =
      encode(AutonatV2Msg{DialDataResponse{Bytes(FillerChunk, 0)}}).buffer;
  // Rounds up so that the filler covers at least the requested amount: `2 * FillerChunk + 1` bytes
  // take 3 messages, and 0 bytes take none.
  const uint64_t messagesToSend = (req.numBytes + FillerChunk - 1) / FillerChunk;
  for (uint64_t i = 0; i < messagesToSend; ++i) {
    co_await stream->writeLp(frame);
    RAVO_DEBUG("Sending DialDataResponse", (i, i), (messagesToSend, messagesToSend));
  }
  auto msg = co_await readMsg(stream);
  RAVO_DEBUG("Received message", (msgType, toString(msg.msgType())));
  if (msg.msgType() != MsgType::DialResponse)
    throw AutonatV2Error("Expecting DialResponse, but got " + toString(msg.msgType()));
  co_return std::get<DialResponse>(std::move(msg.payload));
}

Rc<AutonatV2Client> AutonatV2Client::create(HmacDrbgRef rng, LoopClock clock) {
  auto c = makeRc<AutonatV2Client>();
  c->rng = std::move(rng);
  c->clock = std::move(clock);
  c->init();
  return c;
}

void AutonatV2Client::init() {
  // Unowned: the handler runs only while multistream holds the protocol, and
  // `handleDialBack` takes its own reference before it first suspends.
  setHandler([this](Rc<Connection> conn, std::string proto) -> Future<void> {
    return handleDialBack(std::move(conn), std::move(proto));
  });
  setCodec(std::string(AutonatV2DialBackCodec));
}

void AutonatV2Client::setup(const Rc<Switch>& sw) {
  dialer = sw.get();
}

Future<void, CancelOnly> AutonatV2Client::handleDialBack(Rc<Connection> conn, std::string) {
  Rc<AutonatV2Client> self(this);
  auto reading = conn->readLp(AutonatV2MsgLpSize);
  // Bounds the wait for a peer that opens the stream and sends nothing. When time runs out
  // `reading` has not completed, and the stream takes the same path as an unexpected dial-back.
  auto inTime = finishedWithin(clock, reading, dialBackTimeout);
  co_await awaitFinished(inTime);
  if (inTime.cancelled()) {
    co_await resetStream(conn);
    throw CancelledError();
  }
  // A failed read, a timeout and an undecodable message all become an empty value here, and then
  // the end iterator, so one test below covers them together with an unknown nonce.
  auto dialBack = reading.completed() ? decodeDialBack(reading.value()) : none();
  auto pending = dialBack.isOk() ? expectedNonces.find(dialBack.value().nonce)
                                 : expectedNonces.end();
  // A nonce of no call in flight gets no answer: the server then reports the
  // dial-back as failed.
  if (pending != expectedNonces.end() && conn->localAddr.isOk()) {
    // Recorded before the answer: the server's final response follows it,
    // and the call checks the entry as soon as that arrives.
    pending->second = conn->localAddr;
    // `pending` must not be used from here on: while the write is suspended, the owning call may
    // end and erase the entry, or another may insert and rehash. A failed write is only logged,
    // and the recorded address stays.
    auto answering = conn->writeLp(encode(DialBackResponse{DialBackStatus::Ok}).buffer);
    co_await awaitFinished(answering);
    if (answering.failed())
      RAVO_DEBUG("DialBackResponse not sent", (description, errorMsg(answering.error())));
  } else {
    RAVO_DEBUG("Unexpected DialBack", (received, dialBack.isOk()));
  }
  co_await closeOrReset(conn);
}

// Confirms a claimed success in three steps: a dial-back with this nonce has arrived, the index
// lies inside the list, and the address there is consistent with the one the dial-back came in on.
// An entry still empty means that no dial-back was recorded. The range test must precede the
// subscript, as the index comes from the server: with 2 addresses, index 2 is refused.
bool AutonatV2Client::checkAddrIdx(AddrIdx addrIdx, const std::vector<MultiAddress>& testAddrs,
                                   Nonce nonce) const {
  RAVO_DEBUG("checking addrs", (addrIdx, addrIdx), (testAddrs, addressTexts(testAddrs)),
             (nonce, nonce));
  auto it = expectedNonces.find(nonce);
  if (it == expectedNonces.end() || it->second.isErr()) {
    RAVO_DEBUG("Not expecting this nonce", (nonce, nonce),
               (expectedNonces, nonceTableText(expectedNonces)));
    return false;
  }
  if (addrIdx >= testAddrs.size()) {
    RAVO_DEBUG("addrIdx outside of testAddrs range", (addrIdx, addrIdx),
               (testAddrs, addressTexts(testAddrs)), (testAddrsLen, testAddrs.size()));
    return false;
  }
  if (!areAddrsConsistent(testAddrs[addrIdx], it->second.value())) {
    RAVO_DEBUG("Invalid addrIdx: got DialBack in another address", (addrIdx, addrIdx),
               (dialBackAddrs, toString(it->second.value())),
               (dialRespAddrs, toString(testAddrs[addrIdx])));
    return false;
  }
  return true;
}

// Sends the request and returns the final response, with at most one round of data in between. It
// leaves the stream open on every outcome; the caller closes or resets it.
Future<DialResponse, Raises<CancelledError, AutonatV2Error, LPStreamError>>
AutonatV2Client::exchange(Rc<Connection> stream, std::vector<MultiAddress> testAddrs,
                          Nonce nonce) {
  Rc<AutonatV2Client> self(this);
  // Built apart: g++ 12 destroys an aggregate temporary of a co_await
  // expression twice.
  Bytes request = encode(AutonatV2Msg{DialRequest{testAddrs, nonce}}).buffer;
  co_await stream->writeLp(std::move(request));
  auto first = co_await readMsg(stream);
  DialResponse resp;
  switch (first.msgType()) {
    case MsgType::DialResponse:
      resp = std::get<DialResponse>(std::move(first.payload));
      break;
    case MsgType::DialDataRequest:
      resp = co_await handleDialDataRequest(stream, std::get<DialDataRequest>(first.payload));
      break;
    default:
      throw AutonatV2Error("Expecting DialResponse or DialDataRequest, but got " +
                           toString(first.msgType()));
  }
  co_return resp;
}

Future<AutonatV2Response, SendDialRequestErrors> AutonatV2Client::sendDialRequest(
    PeerId peerId, std::vector<MultiAddress> testAddrs) {
  Rc<AutonatV2Client> self(this);
  // Filtered before the request is built, because the server's index counts within the list it was
  // sent. If the first of three addresses is dropped, index 0 means the former second one, in the
  // check and in the result alike.
  std::erase_if(testAddrs, unspecified);
  const Nonce nonce = [&] {
    auto bytes = rng->generate<8>();
    Nonce n = 0;
    // Assembles the random bytes with the first as the lowest: 1, 2 and six zeros give 2 * 256 + 1
    // = 513.
    for (int i = 7; i >= 0; --i) n = (n << 8) | bytes[static_cast<size_t>(i)];
    return n;
  }();
  // Registered before dialling, so that the entry exists whenever the dial-back arrives. The guard
  // follows with no suspension in between, so no exit can leave the nonce behind.
  expectedNonces[nonce] = none();
  PendingNonce pending{self, nonce};

  auto opening = dialer->dial(peerId, {std::string(AutonatV2DialRequestCodec)});
  co_await awaitFinished(opening);
  if (opening.cancelled()) throw CancelledError();
  if (opening.failed()) std::rethrow_exception(opening.error());
  Rc<Connection> stream = opening.value();

  auto exchanged = exchange(stream, testAddrs, nonce);
  co_await awaitFinished(exchanged);
  // A stream left mid-exchange (an error, the caller's time bound) is reset:
  // a half-close would stay with the muxer until a silent server ended it.
  if (exchanged.completed())
    co_await closeOrReset(stream);
  else
    co_await resetStream(stream);
  // Rethrown only now, after the stream has been dealt with; throwing earlier would skip the
  // reset.
  if (exchanged.cancelled()) throw CancelledError();

  DialResponse resp;
  if (exchanged.failed()) {
    // Only a close by the remote side is absorbed: it is logged and `resp` keeps its default
    // state. Other errors pass through to the caller.
    try {
      std::rethrow_exception(exchanged.error());
    } catch (const LPStreamRemoteClosedError& e) {
      RAVO_ERROR("Stream reset by server", (description, std::string(e.what())),
                 (peer, shortLog(peerId)));
    }
  } else {
    resp = exchanged.value();
    RAVO_DEBUG("Received DialResponse", (dialResp, toText(resp)));
    // The index is verified only for an Ok that carries one. This has to happen before the
    // function returns, since `pending` then removes the entry that the check reads.
    if (resp.dialStatus.isOk() && resp.dialStatus.value() == DialStatus::Ok && resp.addrIdx.isOk() &&
        !checkAddrIdx(resp.addrIdx.value(), testAddrs, nonce))
      throw AutonatV2Error("Invalid addrIdx " + std::to_string(resp.addrIdx.value()) +
                           " in DialResponse");
  }
  co_return asAutonatV2Response(resp, testAddrs);
}

}  // namespace ravo

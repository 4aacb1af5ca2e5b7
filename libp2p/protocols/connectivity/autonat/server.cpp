#include "libp2p/protocols/connectivity/autonat/server.h"

#include <algorithm>
#include <utility>

#include "foundation/quillspire/log.h"
#include "libp2p/connmanager.h"
#include "libp2p/muxers/muxer.h"
#include "libp2p/source_address.h"
#include "libp2p/switch.h"
#include "libp2p/transports/transport.h"
#include "libp2p/utils/future.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p autonat");

using autonat::Refusal;
using autonat::ResponseStatus;

namespace {

std::string connText(const Rc<Connection>& conn) {
  return shortLog(static_cast<const Connection*>(conn.get()));
}

Counter& refusedCounter() {
  static auto c = newCounter("libp2p_autonat_dial_backs_refused",
                             "AutoNAT dial-back requests answered \"Too many dial-back requests\": "
                             "the peer or its source address holds its place among the attempts, "
                             "every place is taken, or no dial slot came free in time",
                             {"reason"});
  return *c;
}

Gauge& attemptsGauge() {
  static auto g = newGauge("libp2p_autonat_dial_backs",
                           "AutoNAT dial-back attempts of the server, dialling or waiting for a "
                           "dial slot",
                           {"state"});
  return *g;
}

Counter& readTimeoutsCounter() {
  static auto c = newCounter("libp2p_autonat_request_read_timeouts",
                             "AutoNAT dial-back requests whose bytes did not arrive in time");
  return *c;
}

// Declared when the library is loaded, on the thread that made the registry.
const DeclareAtLoad declared{[] {
  refusedCounter();
  attemptsGauge();
  readTimeoutsCounter();
}};

Future<void, CancelOnly> sendResponse(Rc<Connection> conn, autonat::AutonatDialResponse response) {
  const bool isOk = response.status == ResponseStatus::Ok;
  auto writing = conn->writeLp(encode(response).buffer);
  co_await awaitFinished(writing);
  if (writing.cancelled()) throw CancelledError();
  if (!writing.failed()) co_return;
  if (isOk)
    RAVO_TRACE("autonat failed to send response ok", (description, errorMsg(writing.error())),
               (conn, connText(conn)));
  else
    RAVO_TRACE("autonat failed to send response error", (description, errorMsg(writing.error())),
               (conn, connText(conn)));
}

}  // namespace

Future<void, CancelOnly> sendResponseError(Rc<Connection> conn, ResponseStatus status,
                                           std::string text) {
  autonat::AutonatDialResponse r;
  r.status = status;
  if (!text.empty()) r.text = some(std::move(text));
  return sendResponse(std::move(conn), std::move(r));
}

Future<void, CancelOnly> sendResponseOk(Rc<Connection> conn, MultiAddress ma) {
  autonat::AutonatDialResponse r{ResponseStatus::Ok, some(std::string("Ok")), some(std::move(ma))};
  return sendResponse(std::move(conn), std::move(r));
}

namespace autonat {

namespace {

// The codes of a pattern built of `Or` alone: those a one-component address
// matching it may have.
std::vector<MultiCodec> orLeaves(const MaPattern& p) {
  if (p.op == MaPatternOp::Eq) return {p.value};
  RAVO_ASSERT(p.op == MaPatternOp::Or, "a pattern of Or alone");
  std::vector<MultiCodec> out;
  for (const auto& alt : p.args)
    for (MultiCodec c : orLeaves(alt)) out.push_back(c);
  return out;
}

bool isOneOf(MultiCodec code, const std::vector<MultiCodec>& codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

Result<std::vector<MultiAddress>, Refusal> dialBackAddrs(const AutonatMsg& msg,
                                                         const PeerId& remote,
                                                         const Opt<MultiAddress>& observed) {
  auto refuse = [](ResponseStatus s, const char* text) { return err(Refusal{s, text}); };
  if (msg.dial.isErr()) return refuse(ResponseStatus::BadRequest, "Missing Dial");
  const auto& peerInfo = msg.dial.value().peerInfo;
  if (peerInfo.isErr()) return refuse(ResponseStatus::BadRequest, "Missing Peer Info");
  if (peerInfo.value().id.isOk() && peerInfo.value().id.value() != remote)
    return refuse(ResponseStatus::BadRequest, "PeerId mismatch");
  if (observed.isErr()) return refuse(ResponseStatus::BadRequest, "Missing observed address");
  const MultiAddress& obs = observed.value();
  const MultiCodec circuit = codec("p2p-circuit");
  auto relayed = obs.contains(circuit);
  if (relayed.isErr()) return refuse(ResponseStatus::DialRefused, "Invalid observed address");
  if (relayed.value())
    return refuse(ResponseStatus::DialRefused, "Refused to dial a relayed observed address");
  auto host = obs[0];
  if (host.isErr()) return refuse(ResponseStatus::InternalError, "Wrong observed address");
  static const std::vector<MultiCodec> ipCodes = orLeaves(IP);
  if (!isOneOf(host.value().protoCode().value(), ipCodes))
    return refuse(ResponseStatus::InternalError, "Expected an IP address");
  const MultiAddress& hostIp = host.value();

  const auto& addrs = peerInfo.value().addrs;
  RAVO_TRACE("addrs received", (addrs, addressTexts(addrs)));
  // What a candidate may begin with: a component matching DNS_OR_IP.
  static const std::vector<MultiCodec> firstCodes = orLeaves(DNS_OR_IP);
  std::vector<MultiAddress> out;
  out.reserve(AddressLimit);
  out.push_back(obs);
  const ByteView hostBytes(hostIp.data.buffer);
  for (const auto& a : addrs) {
    if (out.size() >= AddressLimit) break;
    // Walks over the bytes decide whether the candidate is usable, and the
    // move onto the host IP splices bytes: a server asked often does this
    // for every request, and copies would cost more than the decoding.
    auto viaRelay = a.contains(circuit);
    if (viaRelay.isErr() || viaRelay.value()) continue;
    auto code = a.protoCode();
    if (code.isErr() || !isOneOf(code.value(), firstCodes)) continue;
    const ByteView bytes(a.data.buffer);
    MultiAddress candidate;
    // An IP component has a fixed size, so equal leading bytes are an equal
    // first component.
    if (bytes.size() >= hostBytes.size() &&
        std::equal(hostBytes.begin(), hostBytes.end(), bytes.begin())) {
      candidate = a;
    } else {
      // The IP component and the whole components after the first of a
      // valid address: valid without a check.
      auto first = a[0];
      if (first.isErr()) continue;
      candidate.data = initVBuffer();
      candidate.data.buffer.reserve(hostBytes.size() + bytes.size());
      candidate.data.buffer.assign(hostBytes.begin(), hostBytes.end());
      candidate.data.buffer.insert(candidate.data.buffer.end(),
                                   bytes.begin() + first.value().data.buffer.size(), bytes.end());
    }
    if (std::find(out.begin(), out.end(), candidate) == out.end())
      out.push_back(std::move(candidate));
  }
  return ok(std::move(out));
}

}  // namespace autonat

Rc<Autonat> Autonat::create(const Rc<Switch>& sw, int64_t semSize, Duration dialTimeout,
                            LoopClock clock) {
  auto a = makeRc<Autonat>();
  a->sem = newAsyncSemaphore(semSize);
  a->places_ = makeRc<InboundSlots>(autonat::AttemptsPerPeer, autonat::AttemptsPerAddress,
                                    static_cast<size_t>(semSize + autonat::MaxWaitingAttempts));
  a->dialer = sw->dialer.get();
  a->connManager = sw->connManager.get();
  a->dialTimeout = dialTimeout;
  a->clock = std::move(clock);
  a->init();
  return a;
}

void Autonat::init() {
  // Unowned: the handler runs only while multistream holds the protocol, and
  // `handleStream` takes its own reference before it first suspends.
  setHandler([this](Rc<Connection> conn, std::string proto) -> Future<void> {
    return handleStream(std::move(conn), std::move(proto));
  });
  setCodec(std::string(AutonatCodec));
}

Future<void, Raises<>> Autonat::stop() {
  Rc<Autonat> self(this);
  co_await attempts_.cancelAndWaitAll();
  co_await LPProtocol::stop();
}

Future<void, CancelOnly> Autonat::handleStream(Rc<Connection> conn, std::string) {
  Rc<Autonat> self(this);
  // The attempt belongs to the server, so that `stop` reaches it; the stream
  // handler only follows it.
  co_await followIn(attempts_, serve(conn));
}

Future<void, Raises<>> Autonat::serve(Rc<Connection> conn) {
  Rc<Autonat> self(this);
  FutureBaseRef failedStep;
  bool cancelled = false;
  auto reading = conn->readLp(AutonatMaxMessageSize);
  auto readInTime = finishedWithin(clock, reading, autonat::RequestReadTimeout);
  co_await awaitFinished(readInTime);
  if (readInTime.cancelled()) {
    cancelled = true;
  } else if (!readInTime.value()) {
    // The read was cancelled at its deadline.
    incCounter(readTimeoutsCounter());
    if (refusalsLogged_.first("read timeout " + sourceAddressOf(*conn)))
      RAVO_DEBUG("autonat request not read in time", (conn, connText(conn)),
                 (limit, toString(autonat::RequestReadTimeout)));
  } else if (reading.cancelled()) {
    cancelled = true;
  } else if (reading.failed()) {
    failedStep = reading;
  } else {
    auto msg = autonat::decode(reading.value());
    const char* malformed = nullptr;
    if (msg.isErr())
      malformed = "Received malformed message";
    else if (msg.value().msgType != autonat::MsgType::Dial)
      malformed = "Message type should be dial";
    if (malformed) {
      RAVO_DEBUG("exception in autonat handler", (description, std::string(malformed)),
                 (conn, connText(conn)));
    } else {
      auto addrs = autonat::dialBackAddrs(msg.value(), conn->peerId, conn->observedAddr);
      Future<void, CancelOnly> answered =
          addrs.isErr() ? sendResponseError(conn, addrs.error().status, addrs.error().text)
                        : tryDial(conn, std::move(addrs.value()));
      co_await awaitFinished(answered);
      cancelled = answered.cancelled();
    }
  }
  if (cancelled) RAVO_TRACE("cancelled autonat handler");
  if (failedStep)
    RAVO_DEBUG("exception in autonat handler", (description, errorMsg(failedStep->error())),
               (conn, connText(conn)));
  RAVO_TRACE("exiting autonat handler", (conn, connText(conn)));
  co_await closeOrReset(conn);
}

void Autonat::refused(const char* reason, const std::string& source) {
  incCounter(refusedCounter(), {reason});
  if (!refusalsLogged_.first(std::string(reason) + " " + source)) return;
  RAVO_INFO("Refusing dial-back requests", (reason, std::string(reason)), (address, source),
            (perAddress, autonat::AttemptsPerAddress), (dialling, sem->size),
            (waiting, autonat::MaxWaitingAttempts));
}

Future<void, CancelOnly> Autonat::tryDial(Rc<Connection> conn, std::vector<MultiAddress> addrs) {
  Rc<Autonat> self(this);
  // A busy server, or one whose asker (or the asker's address) holds its place
  // already, answers at once rather than holding the stream in a queue that
  // any number of askers, or of peer ids from one host, could grow.
  const std::string source = sourceAddressOf(*conn);
  auto place = places_->acquire(conn->peerId, source);
  if (!place.slot) {
    refused(place.refused, source);
    co_await sendResponseError(conn, ResponseStatus::DialRefused, autonat::TooManyDialBacks);
    co_return;
  }
  if (!sem->tryAcquire()) {
    ++waiting_;
    incGauge(attemptsGauge(), {"waiting"});
    auto slot = sem->acquire();
    auto bound = clock.sleep(dialTimeout);
    auto first = race(FutureBaseRef(slot), FutureBaseRef(bound));
    co_await awaitFinished(first);
    --waiting_;
    incGauge(attemptsGauge(), {"waiting"}, -1);
    const bool served = slot.completed();
    if (!slot.finished()) cancelSoon(baseOf(slot));
    if (!bound.finished()) cancelSoon(baseOf(bound));
    if (first.cancelled()) {
      // A slot handed over after the cancellation was asked for still counts.
      if (served) sem->release();
      throw CancelledError();
    }
    if (!served) {
      refused("wait_timeout", source);
      co_await sendResponseError(conn, ResponseStatus::DialRefused, autonat::TooManyDialBacks);
      co_return;
    }
  }
  incGauge(attemptsGauge(), {"dialling"});
  auto racing = dialRace(conn, std::move(addrs));
  co_await awaitFinished(racing);
  incGauge(attemptsGauge(), {"dialling"}, -1);
  sem->release();
  // Given back with the slot: the asker may ask again as soon as it has read
  // the answer.
  place.slot.reset();
  if (racing.cancelled()) throw CancelledError();
}

Future<void, CancelOnly> Autonat::dialRace(Rc<Connection> conn, std::vector<MultiAddress> addrs) {
  Rc<Autonat> self(this);
  auto expected = connManager->expectConnection(conn->peerId, Direction::Out);
  if (expected.failed()) {
    co_await sendResponseError(conn, ResponseStatus::DialRefused, errorMsg(expected.error()));
    co_return;
  }
  RAVO_TRACE("trying to dial", (addrs, addressTexts(addrs)));
  using DialFut = Future<Opt<MultiAddress>, DialErrors>;
  std::vector<DialFut> dials;
  dials.reserve(addrs.size());
  for (const auto& a : addrs) dials.push_back(dialer->tryDial(conn->peerId, {a}));
  auto winner = anyCompleted(dials);
  auto bound = clock.sleep(dialTimeout);
  auto first = race(FutureBaseRef(winner), FutureBaseRef(bound));
  co_await awaitFinished(first);
  if (!bound.finished()) cancelSoon(baseOf(bound));
  const bool timedOut = !winner.finished();
  if (timedOut) cancelSoon(baseOf(winner));
  // The dials still running are stopped, and have closed their sockets,
  // before the answer: the attempt's place covers every socket it opened, so
  // an asker that asks again at once never has more than one attempt's dials
  // open, however its addresses behave.
  for (auto& d : dials)
    if (!d.finished()) co_await cancelAndWait(d);
  // Gone before the answer, so that the asker's next request finds the
  // expectation free.
  co_await cancelAndWait(expected);

  Future<void, CancelOnly> answered = Future<void, CancelOnly>::completedVoid();
  if (first.cancelled()) {
    // Nothing to answer: the stream goes with the handler.
  } else if (timedOut) {
    RAVO_DEBUG("Dial timeout", (addrs, addressTexts(addrs)),
               (description, std::string("Timeout exceeded!")));
    answered = sendResponseError(conn, ResponseStatus::DialError, "Dial timeout");
  } else if (winner.failed()) {
    RAVO_DEBUG("All dial attempts failed", (addrs, addressTexts(addrs)),
               (description, errorMsg(winner.error())));
    answered = sendResponseError(conn, ResponseStatus::DialError, "All dial attempts failed");
  } else {
    const Opt<MultiAddress>& reached = winner.value().value();
    answered = reached.isOk()
                   ? sendResponseOk(conn, reached.value())
                   : sendResponseError(conn, ResponseStatus::DialError, "Missing observed address");
  }
  co_await awaitFinished(answered);
  if (first.cancelled() || answered.cancelled()) throw CancelledError();
}

}  // namespace ravo

/*
 * Serves circuits for other peers over the v2 hop protocol and the older v1 protocol.
 * `handleStream` registers each request so that `stop` can cancel it, and `serve` picks the
 * protocol. A v2 peer first reserves a place, which lands in the reservation table; a connect
 * request then needs the destination's entry. Both protocols count a new circuit through a
 * `CircuitHold`, let `admit` judge the raised counts, ask the destination with a stop message and
 * bridge the two streams. Counting and judging happen without a suspension in between, and the
 * bounds depend on that.
 */
#include "libp2p/protocols/connectivity/relay/relay.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "dravent/heartbeat.h"
#include "foundation/quillspire/log.h"
#include "libp2p/connmanager.h"
#include "libp2p/muxers/muxer.h"
#include "libp2p/protocols/connectivity/relay/rconn.h"
#include "libp2p/protocols/connectivity/relay/utils.h"
#include "libp2p/source_address.h"
#include "libp2p/switch.h"

namespace ravo::relay {

RAVO_LOG_TOPICS("libp2p relay");

// The counter is created on the first call and kept in a static, so the returned reference stays
// good until the program's statics are destroyed. The other metric functions here work the same
// way.
Counter& relayV1RequestTimeouts() {
  static std::shared_ptr<Counter> counter =
      newCounter("libp2p_relay_v1_request_timeouts",
                 "relay v1 streams whose request did not arrive within the set-up time");
  return *counter;
}

Gauge& relayCircuits() {
  static std::shared_ptr<Gauge> gauge =
      newGauge("libp2p_relay_circuits", "relay circuits being set up or running");
  return *gauge;
}

Counter& relayCircuitsRefused() {
  static std::shared_ptr<Counter> counter =
      newCounter("libp2p_relay_circuits_refused", "relay circuits refused at a bound", {"bound"});
  return *counter;
}

Counter& relayCircuitsDisplaced() {
  static std::shared_ptr<Counter> counter =
      newCounter("libp2p_relay_circuits_displaced",
                 "relay circuits ended at a full destination to make room for a source from an "
                 "address holding fewer circuits to it");
  return *counter;
}

Gauge& relayReservations() {
  static std::shared_ptr<Gauge> gauge =
      newGauge("libp2p_relay_reservations", "relay reservations held");
  return *gauge;
}

Counter& relayReservationsRefused() {
  static std::shared_ptr<Counter> counter = newCounter(
      "libp2p_relay_reservations_refused", "relay reservations refused at a bound", {"bound"});
  return *counter;
}

namespace {
// Touches each metric at load, so that it is registered before the first event it would count.
const DeclareAtLoad declared{[] {
  relayV1RequestTimeouts();
  relayCircuits();
  relayCircuitsRefused();
  relayCircuitsDisplaced();
  relayReservations();
  relayReservationsRefused();
}};
}  // namespace

// Nanoseconds since the Unix epoch. Used only for the expiry that goes on the wire; the table
// itself runs on the loop clock.
WallClock systemWallClock() {
  return [] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  };
}

bool isRelayed(Rc<Connection> conn) {
  // Follows the wrappers down to the innermost connection, so a circuit is found even beneath
  // security or muxing layers that expose what they wrap.
  for (Rc<Connection> c = std::move(conn); c; c = c->getWrapped())
    if (dynamic_cast<RelayConnection*>(c.get())) return true;
  return false;
}

// ---- the reservation table ----

const ReservationTable::Entry* ReservationTable::find(const PeerId& peer) const {
  // The pointer lasts until the entry is erased. A renewal erases it too, so do not keep one
  // across `hold`.
  auto it = entries_.find(peer);
  return it == entries_.end() ? nullptr : &it->second;
}

int64_t ReservationTable::heldFrom(const std::string& source) const {
  // Returns 0 for "", because `hold` does not count reservations without an address.
  auto it = perSource_.find(source);
  return it == perSource_.end() ? 0 : it->second;
}

void ReservationTable::hold(const PeerId& peer, std::string source, Moment end) {
  auto it = entries_.find(peer);
  // A renewal drops the old entry first. That moves the count when the peer now comes from another
  // address, and leaves the gauge unchanged after the increment below.
  if (it != entries_.end()) forget(it);
  // Must precede the next line, which moves `source` away.
  if (!source.empty()) ++perSource_[source];
  entries_.emplace(peer, Entry{end, std::move(source)});
  incGauge(relayReservations());
}

void ReservationTable::forget(std::map<PeerId, Entry>::iterator it) {
  if (!it->second.source.empty()) {
    auto at = perSource_.find(it->second.source);
    // An address leaves the map with its last reservation, so the map does not grow with every
    // address ever seen.
    if (at != perSource_.end() && --at->second <= 0) perSource_.erase(at);
  }
  entries_.erase(it);
  incGauge(relayReservations(), {}, -1);
}

void ReservationTable::erase(const PeerId& peer) {
  auto it = entries_.find(peer);
  if (it != entries_.end()) forget(it);
}

void ReservationTable::expire(Moment now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Taken before `forget`, which erases the entry and invalidates `it`.
    auto next = std::next(it);
    // Strictly earlier: an entry whose end equals `now` survives until a later sweep.
    if (it->second.end < now) forget(it);
    it = next;
  }
}

// Goes through `forget` for each entry rather than clearing the maps, so that the gauge falls with
// them.
void ReservationTable::clear() {
  while (!entries_.empty()) forget(entries_.begin());
}

// ---- construction and life cycle ----

Rc<Relay> Relay::make(const CircuitRelayParams& params, LoopClock clock, WallClock wallClock) {
  auto r = makeRc<Relay>();
  r->configure(params, true, std::move(clock), std::move(wallClock));
  return r;
}

void Relay::configure(const CircuitRelayParams& params, bool servesOthers, LoopClock c,
                      WallClock wall) {
  // Checked before anything is assigned, so a refused set of parameters changes no field. Zero
  // duration or data must be refused for a relay that serves others, because `RelayConnection`
  // reads 0 as no limit. With `servesOthers` false the values are taken unchecked.
  if (servesOthers &&
      (params.limitDuration == 0 || params.limitData == 0 || params.maxCircuit < 1 ||
       params.maxCircuitPerPeer < 1 || params.maxCircuitPerAddress < 1 ||
       params.maxReservationsPerAddress < 1 || params.reservationTTL <= ZeroDuration ||
       params.heartbeatSleepTime == 0 || params.msgSize < 1))
    throw LPError("relay limits must be positive");
  reservationTTL = params.reservationTTL;
  limit = Limit{params.limitDuration, params.limitData};
  heartbeatSleepTime = params.heartbeatSleepTime;
  maxCircuit = params.maxCircuit;
  maxCircuitPerPeer = params.maxCircuitPerPeer;
  maxCircuitPerAddress = params.maxCircuitPerAddress;
  maxReservationsPerAddress = params.maxReservationsPerAddress;
  msgSize = params.msgSize;
  isCircuitRelayV1 = params.isCircuitRelayV1;
  clock = std::move(c);
  wallClock = std::move(wall);
  // Emptied first so that configuring again does not list a protocol twice. v1 is offered in both
  // modes, the v2 hop protocol only when the relay is not set to v1.
  codecs.clear();
  if (!isCircuitRelayV1) codecs.push_back(std::string(RelayV2HopCodec));
  codecs.push_back(std::string(RelayV1Codec));
  // A peer's circuits each hold a hop stream for their whole life; one more
  // lets its next request be answered with a refusal rather than a reset.
  setMaxIncomingStreams(static_cast<int>(std::min<int64_t>(maxCircuitPerPeer, 1 << 20)) + 1);
  // Unowned: the handler runs only while multistream holds the protocol, and
  // `handleStream` takes its own reference before it first suspends.
  setHandler([this](Rc<Connection> conn, std::string proto) -> Future<void> {
    return handleStream(std::move(conn), std::move(proto));
  });
}

void Relay::setup(const Rc<Switch>& s) {
  // A plain pointer: the switch must outlive every request that dials or looks up a peer through
  // it.
  sw = s.get();
  Rc<Relay> self(this);
  // A reservation ends when its peer leaves, whatever time it had left. The handler holds a
  // reference to the relay for as long as the switch keeps the handler.
  sw->addPeerEventHandler(PeerEventHandler([self](PeerId peer, PeerEvent) -> Future<void> {
                            self->rsvp.erase(peer);
                            return Future<void>::completedVoid();
                          }),
                          PeerEventKind::Left);
}

Future<void, CancelOnly> Relay::start() {
  // A second start returns here; otherwise its loop would replace the first in the field and
  // `stop` could no longer reach that one.
  if (looping()) {
    RAVO_WARN("Starting relay twice");
    co_return;
  }
  started = true;
  reservationLoop_ = deletesReservation();
}

Future<void, Raises<>> Relay::stop() {
  Rc<Relay> self(this);
  if (!looping()) {
    RAVO_WARN("Stopping relay without starting it");
  } else {
    started = false;
    // The field is emptied before the wait, so a second `stop` during it does not find the same
    // loop.
    co_await cancelAndWait(std::exchange(reservationLoop_, {}));
  }
  // Runs even if the relay was never started, because streams can be handled without the
  // reservation loop.
  co_await requests_.cancelAndWaitAll();
}

// Sweeps at once and then at each heartbeat, until `stop` cancels it. An entry past its end stays
// in the table until the next sweep. The loop's own reference keeps the relay alive while it runs.
Future<void, CancelOnly> Relay::deletesReservation() {
  Rc<Relay> self(this);
  HeartbeatSchedule schedule("Reservation timeout", seconds(heartbeatSleepTime), ravoLogTopics);
  schedule.start(clock.now());
  for (;;) {
    rsvp.expire(clock.now());
    co_await clock.sleep(schedule.next(clock.now()));
  }
}

// ---- streams ----

Future<void, CancelOnly> Relay::handleStream(Rc<Connection> conn, std::string proto) {
  Rc<Relay> self(this);
  // Kept among the requests so that `stop` can end it; cancelling the handler
  // cancels it too.
  auto served = serve(conn, std::move(proto));
  requests_.add(served);
  co_await awaitFinished(served);
  // The stream is closed for every outcome of `serve`, so the handlers below may simply return.
  // The cancellation is raised again only after the close.
  co_await conn->close();
  if (served.cancelled()) throw CancelledError();
}

Future<void, Raises<>> Relay::serve(Rc<Connection> conn, std::string proto) {
  Rc<Relay> self(this);
  // Stays empty when the protocol is not one this relay serves now; the stream is then closed
  // without an answer.
  Future<void, Raises<CancelledError, LPError>> handled;
  if (proto == RelayV2HopCodec && !isCircuitRelayV1)
    handled = handleHopStreamV2(conn);
  else if (proto == RelayV1Codec)
    handled = handleStreamV1(conn);
  if (handled) {
    // Waits without raising, so that a handler's failure ends in a log line and does not reach the
    // caller.
    co_await awaitFinished(handled);
    if (handled.cancelled())
      RAVO_TRACE("cancelled relayv2 handler");
    else if (handled.failed())
      RAVO_DEBUG("exception in relayv2 handler", (description, errorMsg(handled.error())),
                 (conn, shortLog(conn.get())));
  }
  RAVO_TRACE("exiting relayv2 handler", (conn, shortLog(conn.get())));
}

Future<void, Raises<CancelledError, LPError>> Relay::handleHopStreamV2(Rc<Connection> conn) {
  Rc<Relay> self(this);
  // One deadline for the whole set-up: reading the request uses up part of it, and a connect
  // request goes on with the remainder.
  DeadlineGuard guard{clock.sleep(CircuitSetupTimeout)};
  auto read = beforeDeadline(guard.deadline, conn->readLp(msgSize));
  co_await awaitFinished(read);
  if (read.cancelled()) throw CancelledError();
  if (read.failed()) {
    // Only a timeout is answered. Other read failures mean the stream is broken, so they go up to
    // `serve`.
    if (!isAsyncTimeout(read.error())) std::rethrow_exception(read.error());
    co_await sendHopStatus(conn, StatusV2::ConnectionFailed);
    co_return;
  }
  auto msg = decodeHopMessage(read.value());
  if (msg.isErr()) {
    co_await sendHopStatus(conn, StatusV2::MalformedMessage);
    co_return;
  }
  RAVO_TRACE("relayv2 handle stream", (hopMsg, toString(msg.value().msgType)));
  switch (msg.value().msgType) {
    case HopMessageType::Reserve:
      co_await handleReserve(conn);
      break;
    case HopMessageType::Connect:
      // The deadline is passed along so that a slow request does not earn the dial and the stop
      // exchange a fresh allowance.
      co_await handleConnect(conn, std::move(msg.value()), guard.deadline);
      break;
    case HopMessageType::Status:
      RAVO_TRACE("Unexpected relayv2 handshake", (msgType, toString(msg.value().msgType)));
      co_await sendHopStatus(conn, StatusV2::MalformedMessage);
      break;
  }
}

// ---- reservations ----

int64_t Relay::countOf(const PeerId& peer) const {
  auto it = peerCount.find(peer);
  return it == peerCount.end() ? 0 : it->second;
}

Future<void, Raises<CancelledError, LPError>> Relay::handleReserve(Rc<Connection> conn) {
  Rc<Relay> self(this);
  // A copy, used after suspensions and as the table's key.
  const PeerId pid = conn->peerId;
  // A reservation made through another relay is refused, so reservations are held by directly
  // connected peers only.
  if (isRelayed(conn)) {
    RAVO_TRACE("reservation attempt over relay connection", (pid, shortLog(pid)));
    co_await sendHopStatus(conn, StatusV2::PermissionDenied);
    co_return;
  }
  // From here to `rsvp.hold` the accepting path has no suspension, so two requests cannot both
  // take the last place.
  std::string source = sourceAddressOf(*conn);
  // A holder's own entry does not count, so it can renew in a full table or
  // a full share.
  const ReservationTable::Entry* own = rsvp.find(pid);
  // With `maxCircuit` 128 and a full table, a holder sees 127 others and passes if it has no
  // circuits, while a newcomer sees 128 and is refused.
  const int64_t others = static_cast<int64_t>(rsvp.size()) - (own ? 1 : 0);
  // For a peer without an address this is 0, or -1 on a renewal. Both are under the bound, so such
  // peers are limited only by the total.
  const int64_t othersFromSource = rsvp.heldFrom(source) - (own && own->source == source ? 1 : 0);
  // The peer's own circuits weigh in as well: 3 circuits and 125 other reservations fill a
  // `maxCircuit` of 128.
  const bool full = countOf(pid) + others >= maxCircuit;
  if (full || othersFromSource >= maxReservationsPerAddress) {
    RAVO_TRACE("Too many reservations", (pid, shortLog(pid)));
    reservationRefusedAt(full ? "total" : "address", source,
                         full ? maxCircuit : maxReservationsPerAddress);
    co_await sendHopStatus(conn, StatusV2::ReservationRefused);
    co_return;
  }
  RAVO_TRACE("reserving relay slot for", (pid, shortLog(pid)));
  // Whole seconds, rounded down: 1000.9 s plus a lifetime of 3600 s gives 4600.
  const uint64_t expire =
      static_cast<uint64_t>((wallClock() + reservationTTL.nanos()) / 1'000'000'000);
  // Built before the table is touched, so a failure here leaves an earlier reservation as it was.
  // The peer then gets no answer, only the close of its stream.
  auto resp = createReserveResponse(pid, expire);
  if (resp.isErr()) {
    RAVO_TRACE("error signing the voucher", (pid, shortLog(pid)), (description, resp.error()));
    co_return;
  }
  // Entered before the answer is written, so that a connect request arriving right after the
  // answer finds the reservation. The end is in loop time and does not shift when the system clock
  // is set.
  rsvp.hold(pid, std::move(source), clock.now() + reservationTTL);
  co_await conn->writeLp(std::move(encode(resp.value()).buffer));
}

void Relay::reservationRefusedAt(const char* bound, const std::string& source, int64_t max) {
  // Counted at each refusal, while the log line below is held back per address by
  // `reservationRefusalsLogged_`.
  incCounter(relayReservationsRefused(), {bound});
  if (reservationRefusalsLogged_.first(source))
    RAVO_INFO("Refusing a relay reservation at a bound", (address, source), (bound, bound),
              (max, max));
}

Result<HopMessage, std::string> Relay::createReserveResponse(const PeerId& peer, uint64_t expire) {
  const PeerInfo& me = *sw->peerInfo;
  // The voucher carries the same `expire` as the reservation, so the signed and the plain time
  // agree.
  auto sv = SignedVoucher::init(me.privateKey, Voucher{me.peerId, peer, expire});
  if (sv.isErr()) return err(toString(sv.error()));
  auto suffix = MultiAddress::init("/p2p/" + toString(me.peerId));
  if (suffix.isErr()) return err(suffix.error());
  Reservation reservation{expire, {}, none()};
  for (const auto& a : me.addrs) {
    // Each announced address gets the relay's own id appended. One address that cannot be joined
    // fails the whole response instead of being left out.
    auto full = concat(a, suffix.value());
    if (full.isErr()) return err(full.error());
    reservation.addrs.push_back(std::move(full.value()));
  }
  auto bytes = encode(sv.value());
  if (bytes.isErr()) return err(toString(bytes.error()));
  reservation.svoucher = some(std::move(bytes.value()));
  return ok(HopMessage{HopMessageType::Status, none(), some(std::move(reservation)), limit,
                       some(StatusV2::Ok)});
}

// ---- circuits ----

// Raised with the counts, lowered when the circuit ends, whichever way, or
// earlier when the circuit is ended to make room. A circuit counts once at
// each distinct address of its ends; "" is no address. Among its
// destination's circuits it counts at its source's address, "" included.
struct Relay::CircuitHold {
  Relay& relay;
  PeerId src, dst;
  std::string srcSource, dstSource;
  // The address its destination's circuits count it at.
  std::string fromSource;
  // Set once the circuit runs: the streams that carry it.
  Rc<Connection> srcStream, dstStream;
  // Set by the first `release`, which may come from `makeRoom` well before the destructor. The
  // second call must not lower the counts again.
  bool released = false;
  // This circuit's place in its destination's list. Erasing other circuits leaves a list iterator
  // valid, so it holds until `release`.
  std::list<CircuitHold*>::iterator at;

  // The initialisers rely on the member order: `srcSource` is set before `dstSource` is compared
  // with it. Ends at the same address leave `dstSource` empty, so the address is counted once.
  CircuitHold(Relay& r, PeerId s, PeerId d, std::string from, std::string to)
      : relay(r),
        src(std::move(s)),
        dst(std::move(d)),
        srcSource(std::move(from)),
        dstSource(to == srcSource ? std::string() : std::move(to)),
        fromSource(srcSource) {
    // A circuit from a peer to itself raises the same count twice.
    ++relay.peerCount[src];
    ++relay.peerCount[dst];
    for (const auto* a : {&srcSource, &dstSource})
      if (!a->empty()) ++relay.addressCount_[*a];
    Destination& toDst = relay.destinations_[dst];
    // Added at the back, which keeps the list oldest first; `makeRoom` depends on that order.
    at = toDst.circuits.insert(toDst.circuits.end(), this);
    ++toDst.fromSource[fromSource];
    ++relay.circuits_;
    incGauge(relayCircuits());
  }
  ~CircuitHold() { release(); }
  // The destination's list stores this object's address, so it must neither be copied nor moved.
  CircuitHold(const CircuitHold&) = delete;
  CircuitHold& operator=(const CircuitHold&) = delete;

  // A circuit still being set up has no streams here and so cannot be ended to make room.
  bool running() const { return !released && srcStream && dstStream; }
  void release() {
    if (std::exchange(released, true)) return;
    relay.lower(src);
    relay.lower(dst);
    for (const auto* a : {&srcSource, &dstSource}) {
      if (a->empty()) continue;
      auto it = relay.addressCount_.find(*a);
      if (it != relay.addressCount_.end() && --it->second <= 0) relay.addressCount_.erase(it);
    }
    auto d = relay.destinations_.find(dst);
    if (d != relay.destinations_.end()) {
      // Done before the destination may be erased below, since `at` points into the list that
      // would go with it.
      d->second.circuits.erase(at);
      auto n = d->second.fromSource.find(fromSource);
      if (n != d->second.fromSource.end() && --n->second <= 0) d->second.fromSource.erase(n);
      if (d->second.circuits.empty()) relay.destinations_.erase(d);
    }
    --relay.circuits_;
    incGauge(relayCircuits(), {}, -1);
  }
};

void Relay::lower(const PeerId& peer) {
  auto it = peerCount.find(peer);
  // An entry goes when its count reaches 0, so the map holds only peers with a circuit.
  if (it != peerCount.end() && --it->second <= 0) peerCount.erase(it);
}

int64_t Relay::circuitsOf(const std::string& source) const {
  auto it = addressCount_.find(source);
  return it == addressCount_.end() ? 0 : it->second;
}

std::string Relay::sourceOfPeer(const PeerId& peer) const {
  // The muxer the switch's dial of an existing connection takes.
  auto muxer = sw->connManager->selectMuxer(peer);
  // "" when the peer has no muxed connection. Its circuits then count at no address on that side.
  return muxer && muxer->connection ? sourceAddressOf(*muxer->connection) : std::string();
}

void Relay::refusedAt(const char* bound) {
  incCounter(relayCircuitsRefused(), {bound});
}

bool Relay::overAddressShare(const std::string& source) {
  // The circuit being judged is already counted, hence `<=`: with a share of 16, the 16th passes
  // and the 17th is refused.
  if (source.empty() || circuitsOf(source) <= maxCircuitPerAddress) return false;
  refusedAt("address");
  if (addressRefusalsLogged_.first(source))
    RAVO_INFO("Refusing relay circuits of an address that holds its share of them",
              (address, source), (max, maxCircuitPerAddress));
  return true;
}

// Ends at most one running circuit to the same destination, taken from the address that holds the
// most there. Works on counts that already include `hold`. It does not suspend: the streams to
// reset are handed back through `toReset`.
bool Relay::makeRoom(const CircuitHold& hold, std::vector<Rc<Connection>>& toReset) {
  auto d = destinations_.find(hold.dst);
  if (d == destinations_.end()) return false;
  const auto& from = d->second.fromSource;
  auto mine = from.find(hold.fromSource);
  // Includes the newcomer. If A holds 6 and B 2, a newcomer from B makes 3, and A's oldest circuit
  // goes. At 4 and 4 it makes 5, A's 4 is not more, and nothing is ended.
  const int64_t own = mine == from.end() ? 0 : mine->second;
  // The address holding the most, if it holds more than the newcomer's; of
  // several alike, the one whose circuit is oldest.
  CircuitHold* victim = nullptr;
  int64_t most = own;
  for (CircuitHold* c : d->second.circuits) {
    // Circuits from the newcomer's own address are passed over, so a source cannot push out its
    // own share to get in.
    if (!c->running() || c->fromSource == hold.fromSource) continue;
    const int64_t n = from.at(c->fromSource);
    // Strictly more, so among equal addresses the first one met stays the choice, and the list is
    // oldest first.
    if (n > most) {
      most = n;
      victim = c;
    }
  }
  if (!victim) return false;
  const std::string address = victim->fromSource;
  toReset.push_back(victim->srcStream);
  toReset.push_back(victim->dstStream);
  // The counts fall now, so that `admit` can test them again at once. The victim's own coroutine
  // notices later, when its streams are reset, and its destructor then finds the hold released.
  victim->release();
  incCounter(relayCircuitsDisplaced());
  if (displacedLogged_.first(address))
    RAVO_INFO("Ending the oldest relay circuit of the address holding most of a full "
              "destination's, for a source from an address holding fewer",
              (address, address), (newcomer, hold.fromSource), (held, most),
              (max, maxCircuitPerPeer));
  return true;
}

// Judges a circuit that is already counted: null admits it, otherwise the name of the bound it
// broke. On a refusal the caller's hold lowers the counts when it goes out of scope.
const char* Relay::admit(CircuitHold& hold, std::vector<Rc<Connection>>& toReset) {
  // The source's own bounds come before any room is made, so a source over its share cannot end
  // another's circuit. With the same peer at both ends, this is left to the check after
  // `makeRoom`.
  if (countOf(hold.src) > maxCircuitPerPeer && hold.src != hold.dst) {
    RAVO_TRACE("too many connections", (src, countOf(hold.src)), (dst, countOf(hold.dst)),
               (max, maxCircuitPerPeer));
    refusedAt("peer");
    return "peer";
  }
  if (overAddressShare(hold.srcSource)) return "address";
  auto destinationFull = [&] {
    // Either reason counts as full: too many circuits of the destination peer, or too many at its
    // address.
    return countOf(hold.dst) > maxCircuitPerPeer ||
           (!hold.dstSource.empty() && circuitsOf(hold.dstSource) > maxCircuitPerAddress);
  };
  // One circuit ended is room for this one: both its destination's count and
  // the count of that destination's address fall by one.
  if (destinationFull()) makeRoom(hold, toReset);
  // Tested again, because `makeRoom` may have found no one to displace. The raised count is
  // compared with `>`, so exactly `maxCircuitPerPeer` circuits pass.
  if (countOf(hold.src) > maxCircuitPerPeer || countOf(hold.dst) > maxCircuitPerPeer) {
    RAVO_TRACE("too many connections", (src, countOf(hold.src)), (dst, countOf(hold.dst)),
               (max, maxCircuitPerPeer));
    refusedAt("peer");
    return "peer";
  }
  if (overAddressShare(hold.dstSource)) return "address";
  // Last, so that a circuit just displaced is already off the total and its place can go to this
  // one.
  if (circuits_ > maxCircuit) {
    RAVO_TRACE("too many circuits", (circuits, circuits_), (max, maxCircuit));
    refusedAt("total");
    return "total";
  }
  return nullptr;
}

namespace {

// Resets the streams of circuits ended to make room, before the circuit that
// takes their place goes on: the destination then sees the old one end before
// the new one's stop request.
Future<void, Raises<>> resetAll(std::vector<Rc<Connection>> streams) {
  // One after another. The vector is taken by value, so the streams stay alive through the waits.
  for (auto& s : streams) co_await resetStream(s);
}

}  // namespace

Future<void, Raises<CancelledError, LPError>> Relay::handleConnect(
    Rc<Connection> conn, HopMessage msg, Future<void, CancelOnly> deadline) {
  Rc<Relay> self(this);
  if (isRelayed(conn)) {
    RAVO_TRACE("connection attempt over relay connection");
    co_await sendHopStatus(conn, StatusV2::PermissionDenied);
    co_return;
  }
  if (msg.peer.isErr()) {
    co_await sendHopStatus(conn, StatusV2::MalformedMessage);
    co_return;
  }
  // Copies, because the coroutine suspends several times below and still needs both ids.
  const PeerId src = conn->peerId;
  const PeerId dst = msg.peer.value().peerId;
  // The destination must hold a reservation; being connected is not enough in v2.
  if (!rsvp.contains(dst)) {
    RAVO_TRACE("refusing connection, no reservation", (src, shortLog(src)), (dst, shortLog(dst)));
    co_await sendHopStatus(conn, StatusV2::NoReservation);
    co_return;
  }
  // Counted before any bound is checked, and until this coroutine ends. Requests that arrive
  // during the dial therefore already see this circuit.
  CircuitHold hold(*this, src, dst, sourceAddressOf(*conn), sourceOfPeer(dst));
  std::vector<Rc<Connection>> displaced;
  const char* refused = admit(hold, displaced);
  // Runs before the verdict is looked at: the displaced circuits have lost their places by now, so
  // their streams must end even if this circuit is refused.
  co_await resetAll(std::move(displaced));
  if (refused) {
    co_await sendHopStatus(conn, StatusV2::ResourceLimitExceeded);
    co_return;
  }
  // The dial gets what is left of the set-up time, as the destination decides how fast the stream
  // is negotiated.
  auto opened = beforeDeadline(deadline, sw->dial(dst, std::string(RelayV2StopCodec)));
  co_await awaitFinished(opened);
  if (opened.cancelled()) throw CancelledError();
  if (opened.failed()) {
    RAVO_TRACE("error opening relay stream", (dst, shortLog(dst)),
               (description, errorMsg(opened.error())));
    co_await sendHopStatus(conn, StatusV2::ConnectionFailed);
    co_return;
  }
  Rc<Connection> dstConn = opened.value();
  // `hold` lives in this frame, and the wait below lasts until the circuit has finished, so the
  // pointer stays good.
  auto circuit = runCircuit(conn, dstConn, src, deadline, &hold);
  co_await awaitFinished(circuit);
  // Closed on every outcome. The source's stream is left to `handleStream`.
  co_await dstConn->close();
  if (circuit.cancelled()) throw CancelledError();
  if (circuit.failed()) std::rethrow_exception(circuit.error());
}

Future<void, Raises<CancelledError, LPError>> Relay::runCircuit(Rc<Connection> conn,
                                                                Rc<Connection> dstConn, PeerId src,
                                                                Future<void, CancelOnly> deadline,
                                                                CircuitHold* hold) {
  Rc<Relay> self(this);
  // The last step under the deadline. A refusal, a malformed answer and a timeout all reach the
  // source as `ConnectionFailed`.
  auto stopped = beforeDeadline(deadline, sendStopMsg(conn, dstConn, src));
  co_await awaitFinished(stopped);
  if (stopped.cancelled()) throw CancelledError();
  if (stopped.failed()) {
    RAVO_TRACE("error sending stop message", (description, errorMsg(stopped.error())));
    co_await sendHopStatus(conn, StatusV2::ConnectionFailed);
    co_return;
  }
  // The set-up is over; the circuit's length is now bound by the duration limit alone.
  cancelSoon(baseOf(deadline));
  // With both streams set the circuit counts as running, and `makeRoom` may choose it from now on.
  hold->srcStream = conn;
  hold->dstStream = dstConn;
  RAVO_TRACE("relaying connection", (src, shortLog(src)), (dst, shortLog(dstConn->peerId)));
  // Each end counts only what is written to it, so `limit.data` applies to each direction
  // separately: a limit of 1000 allows 1000 bytes each way.
  auto rsrc = RelayConnection::make(conn, limit.duration, limit.data, clock, AtDurationLimit::Reset);
  auto rdst =
      RelayConnection::make(dstConn, limit.duration, limit.data, clock, AtDurationLimit::Reset);
  auto pumped = bridge(rsrc, rdst);
  // Waits without raising, so both ends are closed whichever way the bridge stopped. Only a
  // cancellation is passed on.
  co_await awaitFinished(pumped);
  co_await rsrc->close();
  co_await rdst->close();
  if (pumped.cancelled()) throw CancelledError();
}

// The destination is asked first, and the source hears `Ok` only after it has agreed. In the other
// order the source could start sending into a circuit that is then refused.
Future<void, Raises<CancelledError, LPError>> Relay::sendStopMsg(Rc<Connection> conn,
                                                                 Rc<Connection> dstConn,
                                                                 PeerId src) {
  Rc<Relay> self(this);
  StopMessage request{StopMessageType::Connect, some(Peer{std::move(src), {}}), limit, none()};
  co_await dstConn->writeLp(std::move(encode(request).buffer));
  Bytes raw = co_await dstConn->readLp(msgSize);
  auto answer = decodeStopMessage(raw);
  if (answer.isErr()) throw SendStopError("Malformed message");
  if (answer.value().msgType != StopMessageType::Status)
    throw SendStopError("Unexpected stop response, not a status message");
  // Compared as optional values, so an answer without a status fails just like one with another
  // status.
  if (answer.value().status != some(StatusV2::Ok)) throw SendStopError("Relay stop failure");
  HopMessage ok{HopMessageType::Status, none(), none(), {}, some(StatusV2::Ok)};
  co_await conn->writeLp(std::move(encode(ok).buffer));
}

// ---- the older protocol ----

Future<void, Raises<CancelledError, LPError>> Relay::handleStreamV1(Rc<Connection> conn) {
  Rc<Relay> self(this);
  // A peer that sends its request a byte now and then, or not at all, would
  // otherwise hold the stream, and its place among the relay's, for good.
  DeadlineGuard guard{clock.sleep(CircuitSetupTimeout)};
  auto reading = beforeDeadline(guard.deadline, readV1Request(conn, msgSize));
  co_await awaitFinished(reading);
  if (reading.cancelled()) throw CancelledError();
  if (reading.failed()) {
    // Unlike v2, a timeout ends the stream without a status; it is counted, and logged subject to
    // a check per peer.
    if (!isAsyncTimeout(reading.error())) std::rethrow_exception(reading.error());
    incCounter(relayV1RequestTimeouts());
    if (requestTimeoutsLogged_.first(toString(conn->peerId)))
      RAVO_INFO("relay v1 request not received in time; ending the stream",
                 (peer, shortLog(conn->peerId)), (limit, toString(CircuitSetupTimeout)));
    co_return;
  }
  Opt<RelayMessage> msg = std::move(reading.value());
  if (msg.isErr()) co_return;
  RAVO_TRACE("relay handle stream", (msg, toString(msg.value().msgType)));
  switch (msg.value().msgType.value()) {
    case RelayType::Hop:
      co_await handleHop(conn, std::move(msg.value()));
      break;
    // This handler only relays, so a request to be the end of a circuit is refused.
    case RelayType::Stop:
      co_await sendStatus(conn, StatusV1::StopRelayRefused);
      break;
    case RelayType::CanHop:
      co_await sendStatus(conn, StatusV1::Success);
      break;
    case RelayType::Status:
      RAVO_TRACE("Unexpected relay handshake", (msgType, toString(msg.value().msgType)));
      co_await sendStatus(conn, StatusV1::MalformedMessage);
      break;
  }
}

Future<void, CancelOnly> Relay::handleHop(Rc<Connection> connSrc, RelayMessage msg) {
  Rc<Relay> self(this);
  // Counts the v1 hop requests in progress. The initialiser raises the count and the destructor
  // lowers it on every way out, cancellation included.
  struct StreamHold {
    int64_t& count;
    explicit StreamHold(int64_t& c) : count(++c) {}
    ~StreamHold() { --count; }
  } streams(streamCount);
  // `streamCount` already includes this request: with `maxCircuit` 128 and 100 reservations, the
  // 28th request at once is refused. `circuits_` does not include it yet, so `>=` refuses when all
  // places are taken.
  if (streamCount + static_cast<int64_t>(rsvp.size()) >= maxCircuit || circuits_ >= maxCircuit) {
    RAVO_TRACE("refusing connection; too many active circuit", (streamCount, streamCount),
               (rsvp, rsvp.size()));
    refusedAt("total");
    co_await sendStatus(connSrc, StatusV1::HopCantSpeakRelay);
    co_return;
  }
  const PeerId& me = sw->peerInfo->peerId;
  Opt<StatusV1> refusal = none();
  // The first match decides, and the order matters: the later tests read `dstPeer` only after it
  // is known to be present. The source must name the id of the connection it came in on, so it
  // cannot pose as another peer.
  if (msg.srcPeer.isErr() || msg.srcPeer.value().peerId != connSrc->peerId)
    refusal = some(StatusV1::HopSrcMultiaddrInvalid);
  else if (msg.dstPeer.isErr())
    refusal = some(StatusV1::HopDstMultiaddrInvalid);
  else if (msg.dstPeer.value().peerId == me)
    refusal = some(StatusV1::HopCantRelayToSelf);
  else if (!sw->isConnected(msg.dstPeer.value().peerId)) {
    RAVO_TRACE("relay not connected to dst", (dst, shortLog(msg.dstPeer.value().peerId)));
    refusal = some(StatusV1::HopNoConnToDst);
  }
  if (refusal.isOk()) {
    co_await sendStatus(connSrc, refusal.value());
    co_return;
  }
  // v1 asks for no reservation: a connected destination will do. The bounds on circuits are the
  // same as in v2.
  const RelayPeer src = msg.srcPeer.value();
  const RelayPeer dst = msg.dstPeer.value();
  CircuitHold hold(*this, src.peerId, dst.peerId, sourceAddressOf(*connSrc),
                   sourceOfPeer(dst.peerId));
  std::vector<Rc<Connection>> displaced;
  const char* refused = admit(hold, displaced);
  co_await resetAll(std::move(displaced));
  if (refused) {
    co_await sendStatus(connSrc, StatusV1::HopCantSpeakRelay);
    co_return;
  }
  // The destination paces the stream's negotiation, which would otherwise
  // keep the circuit's place with no deadline.
  DeadlineGuard guard{clock.sleep(CircuitSetupTimeout)};
  auto opened = beforeDeadline(guard.deadline, sw->dial(dst.peerId, std::string(RelayV1Codec)));
  co_await awaitFinished(opened);
  if (opened.cancelled()) throw CancelledError();
  if (opened.failed()) {
    RAVO_TRACE("error opening relay stream", (dst, shortLog(dst.peerId)),
               (description, errorMsg(opened.error())));
    co_await sendStatus(connSrc, StatusV1::HopCantDialDst);
    co_return;
  }
  Rc<Connection> connDst = opened.value();
  // The stop request passes on both peers as the source gave them, addresses included.
  auto run = runCircuitV1(connSrc, connDst,
                          RelayMessage{some(RelayType::Stop), some(src), some(dst), none()}, &hold);
  // As in v2, the wait keeps `hold` alive for the circuit, and the destination's stream is closed
  // afterwards on every outcome.
  co_await awaitFinished(run);
  co_await connDst->close();
  if (run.cancelled()) throw CancelledError();
}

Future<void, CancelOnly> Relay::runCircuitV1(Rc<Connection> connSrc, Rc<Connection> connDst,
                                             RelayMessage stop, CircuitHold* hold) {
  Rc<Relay> self(this);
  // The source gets its `Success` only after the destination has accepted; each failure of the
  // stop exchange becomes `HopCantOpenDstStream`.
  const bool accepted = co_await stopV1(connDst, std::move(stop));
  if (!accepted) {
    co_await sendStatus(connSrc, StatusV1::HopCantOpenDstStream);
    co_return;
  }
  co_await sendStatus(connSrc, StatusV1::Success);
  // Set after the answer was sent, so the circuit cannot be displaced while the source is still
  // waiting for it.
  hold->srcStream = connSrc;
  hold->dstStream = connDst;
  RAVO_TRACE("relaying connection", (src, shortLog(connSrc->peerId)),
             (dst, shortLog(connDst->peerId)));
  // The older wire carries no limit: the relay's own is simply enforced.
  auto rsrc =
      RelayConnection::make(connSrc, limit.duration, limit.data, clock, AtDurationLimit::Reset);
  auto rdst =
      RelayConnection::make(connDst, limit.duration, limit.data, clock, AtDurationLimit::Reset);
  auto pumped = bridge(rsrc, rdst);
  co_await awaitFinished(pumped);
  co_await rsrc->close();
  co_await rdst->close();
  if (pumped.cancelled()) throw CancelledError();
}

namespace {

// One v1 request and the frame that answers it.
Future<Bytes, LPStreamErrors> exchangeV1(Rc<Connection> c, RelayMessage m, int64_t limit) {
  // Write and read form one future, so a single deadline covers a destination that is slow to take
  // the request as well as one slow to answer.
  co_await c->writeLp(std::move(encode(m).buffer));
  co_return co_await c->readLp(limit);
}

}  // namespace

Future<bool, CancelOnly> Relay::stopV1(Rc<Connection> connDst, RelayMessage stop) {
  Rc<Relay> self(this);
  // A fresh allowance, apart from the one the dial had in `handleHop`.
  DeadlineGuard guard{clock.sleep(CircuitSetupTimeout)};
  auto got = beforeDeadline(guard.deadline, exchangeV1(connDst, std::move(stop), msgSize));
  co_await awaitFinished(got);
  if (got.cancelled()) throw CancelledError();
  // Errors and timeouts become false; a cancellation is raised above, so that `stop` is not
  // mistaken for a refusal.
  if (got.failed()) {
    RAVO_TRACE("error writing stop handshake or reading stop response",
               (description, errorMsg(got.error())));
    co_return false;
  }
  auto answer = decodeRelayMessage(got.value());
  if (answer.isErr()) {
    RAVO_TRACE("error reading stop response", (response, "none()"));
    co_return false;
  }
  // Both must be present and match: a `Success` without the `Status` type is a refusal, and so is
  // a `Status` without a code.
  if (answer.value().msgType != some(RelayType::Status) ||
      answer.value().status != some(StatusV1::Success)) {
    RAVO_TRACE("unexcepted relay stop response",
               (msgRcvFromDst, toString(answer.value().msgType)));
    co_return false;
  }
  co_return true;
}

}  // namespace ravo::relay

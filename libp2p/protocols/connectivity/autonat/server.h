// `Autonat`: the answering side of AutoNAT v1, which every node runs. An asker
// opens a stream under "/libp2p/autonat/1.0.0" and sends one Dial; the server
// checks it, dials the asker back at up to 8 addresses, every one on the host
// IP from which the request came (names in the asker's list are never
// resolved and no other host is ever dialled), races those dials within
// `dialTimeout`, answers with one DialResponse and closes the stream.
//
// What an asker can make it hold: one stream per request (the protocol's
// per-peer stream limit applies), the one read of at most 1,024 bytes, and a
// place among the attempts. `sem` lets `semSize` attempts dial at once in the
// whole node; at most `MaxWaitingAttempts` more wait for a slot, each at most
// `dialTimeout`. One peer, and one source address (`sourceAddressOf`, every
// peer id from it together), hold at most `AttemptsPerPeer` and
// `AttemptsPerAddress` of those places: a host that asks for dial-backs to
// ports that never answer keeps one attempt dialling, and a host elsewhere
// still finds a slot. A request past any of these bounds is answered
// `DialRefused` "Too many dial-back requests" at once, counted in
// "libp2p_autonat_dial_backs_refused" by reason and logged once per address.
// An attempt holds its place until each of its dials has ended (each is
// stopped at `dialTimeout` at the latest), so one address never has more than
// `AddressLimit` dial-back sockets open; the attempts dialling and waiting are
// the gauge "libp2p_autonat_dial_backs" by state.
//
// Belongs to the switch's loop and lives as long as the switch, which owns it
// once mounted (hence the plain pointers). `stop` cancels every attempt still
// running and waits for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dravent/loopclock.h"
#include "dravent/taskset.h"
#include "foundation/once_per_peer.h"
#include "libp2p/dial.h"
#include "libp2p/protocols/connectivity/autonat/types.h"
#include "libp2p/protocols/protocol.h"
#include "libp2p/stream/connection.h"
#include "libp2p/utils/inbound_slots.h"
#include "libp2p/utils/semaphore.h"

namespace ravo {

class Switch;
class ConnManager;

namespace autonat {

// The most addresses one attempt dials, the observed one included.
inline constexpr size_t AddressLimit = 8;
// Attempts that dial at once in the node. More than one: with a single slot
// and 15 s per attempt, two hosts that each keep an attempt dialling to
// silent ports would make every other asker wait 30 s.
inline constexpr int64_t DefaultDialBacksAtOnce = 4;
// Attempts that may wait for a dial slot while the others dial.
inline constexpr int64_t MaxWaitingAttempts = 8;
// Places among the attempts dialling and waiting that one peer, and one
// source address with all its peer ids, may hold.
inline constexpr size_t AttemptsPerPeer = 1;
inline constexpr size_t AttemptsPerAddress = 1;
inline constexpr Duration DefaultDialTimeout = seconds(15);
// How long the asker may take to send its request: it paces those bytes, and
// until they are in, its stream holds one of the server's tasks.
inline constexpr Duration RequestReadTimeout = seconds(10);
// The answer to a request past the bounds on attempts.
inline constexpr const char* TooManyDialBacks = "Too many dial-back requests";

// Why a request is answered without a dial.
struct Refusal {
  ResponseStatus status;
  std::string text;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// The checks of a Dial from `remote` over a stream observed at `observed`, and
// the addresses to dial back: the observed address first, then each usable
// address of the asker's list moved onto the observed host IP, without
// repeats, at most `AddressLimit` in all.
Result<std::vector<MultiAddress>, Refusal> dialBackAddrs(const AutonatMsg& msg,
                                                         const PeerId& remote,
                                                         const Opt<MultiAddress>& observed);

}  // namespace autonat

class Autonat : public LPProtocol {
 public:
  Rc<AsyncSemaphore> sem;
  // Both belong to the switch, which outlives its mounted protocols.
  Dial* dialer = nullptr;
  ConnManager* connManager = nullptr;
  Duration dialTimeout = autonat::DefaultDialTimeout;
  // Bounds the race of dials and the wait for a slot.
  LoopClock clock;

  // Served under "/libp2p/autonat/1.0.0"; the caller mounts it. `semSize`
  // attempts dial at once.
  static Rc<Autonat> create(const Rc<Switch>& sw, int64_t semSize = autonat::DefaultDialBacksAtOnce,
                            Duration dialTimeout = autonat::DefaultDialTimeout,
                            LoopClock clock = realLoopClock());

  void init() override;
  // Cancels the attempts in progress and waits for them.
  Future<void, Raises<>> stop() override;

  // Reads one request, answers it and closes the stream. Failures end here
  // (logged); only a cancellation is passed on.
  Future<void, CancelOnly> handleStream(Rc<Connection> conn, std::string proto);

  // Attempts waiting for a slot now.
  int64_t waiting() const { return waiting_; }
  size_t attemptsRunning() const { return attempts_.running(); }
  // Places among the attempts dialling and waiting: in all, and those of the
  // peers of one source address.
  size_t placesHeld() const { return places_->inUse(); }
  size_t placesHeldFrom(const std::string& source) const { return places_->heldFrom(source); }

 private:
  Future<void, Raises<>> serve(Rc<Connection> conn);
  Future<void, CancelOnly> tryDial(Rc<Connection> conn, std::vector<MultiAddress> addrs);
  Future<void, CancelOnly> dialRace(Rc<Connection> conn, std::vector<MultiAddress> addrs);
  // Counts a request refused by a bound on attempts and logs the first of
  // each reason from each source address.
  void refused(const char* reason, const std::string& source);

  TaskSet attempts_;
  int64_t waiting_ = 0;
  // Made by `create`, sized by its `semSize`.
  Rc<InboundSlots> places_;
  OncePerPeer refusalsLogged_;
};

// One answer on the stream; a failed write is traced and goes no further.
Future<void, CancelOnly> sendResponseError(Rc<Connection> conn, autonat::ResponseStatus status,
                                           std::string text = "");
Future<void, CancelOnly> sendResponseOk(Rc<Connection> conn, MultiAddress ma);

}  // namespace ravo

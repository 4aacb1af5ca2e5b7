// `Autonat`: the answering side of AutoNAT v1, which every node runs. An asker
// opens a stream under "/libp2p/autonat/1.0.0" and sends one Dial; the server
// checks it, dials the asker back at up to 8 addresses, every one on the host
// IP from which the request came (names in the asker's list are never
// resolved and no other host is ever dialled), races those dials within
// `dialTimeout`, answers with one DialResponse and closes the stream.
//
// What an asker can make it hold: one stream per request (the protocol's
// per-peer stream limit applies), the one read of at most 1,024 bytes, and a
// place among the attempts. `sem` lets one attempt dial at a time in the whole
// node; at most `MaxWaitingAttempts` more wait for it, each at most
// `dialTimeout`, and any further asker is refused at once, so a flood holds
// neither streams nor memory beyond those bounds.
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
#include "libp2p/dial.h"
#include "libp2p/protocols/connectivity/autonat/types.h"
#include "libp2p/protocols/protocol.h"
#include "libp2p/stream/connection.h"
#include "libp2p/utils/semaphore.h"

namespace ravo {

class Switch;
class ConnManager;

namespace autonat {

// The most addresses one attempt dials, the observed one included.
inline constexpr size_t AddressLimit = 8;
// Attempts that may wait for the dial slot while one dials.
inline constexpr int64_t MaxWaitingAttempts = 8;
inline constexpr Duration DefaultDialTimeout = seconds(15);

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

  // Served under "/libp2p/autonat/1.0.0"; the caller mounts it.
  static Rc<Autonat> create(const Rc<Switch>& sw, int64_t semSize = 1,
                            Duration dialTimeout = autonat::DefaultDialTimeout,
                            LoopClock clock = realLoopClock());

  void init() override;
  // Cancels the attempts in progress and waits for them.
  Future<void, Raises<>> stop() override;

  // Reads one request, answers it and closes the stream. Failures end here
  // (logged); only a cancellation is passed on.
  Future<void, CancelOnly> handleStream(Rc<Connection> conn, std::string proto);

  // Attempts waiting for the slot now.
  int64_t waiting() const { return waiting_; }
  size_t attemptsRunning() const { return attempts_.running(); }

 private:
  Future<void, Raises<>> serve(Rc<Connection> conn);
  Future<void, CancelOnly> tryDial(Rc<Connection> conn, std::vector<MultiAddress> addrs);
  Future<void, CancelOnly> dialRace(Rc<Connection> conn, std::vector<MultiAddress> addrs);

  TaskSet attempts_;
  int64_t waiting_ = 0;
};

// One answer on the stream; a failed write is traced and goes no further.
Future<void, CancelOnly> sendResponseError(Rc<Connection> conn, autonat::ResponseStatus status,
                                           std::string text = "");
Future<void, CancelOnly> sendResponseOk(Rc<Connection> conn, MultiAddress ma);

}  // namespace ravo

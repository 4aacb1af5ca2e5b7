// `AutonatV2`: the answering side of AutoNAT v2. A requester opens a stream
// under "/libp2p/autonat/2/dial-request" and sends one `DialRequest`: its
// candidate addresses in order of preference and a nonce. The server takes the
// first candidate it may dial, dials it over a connection of its own (never
// one it already has to the requester), opens "/libp2p/autonat/2/dial-back" on
// it, sends the nonce there and answers on the request stream with one
// `DialResponse` naming the candidate and how the dial went.
//
// A requester whose observed IP matches none of its candidates could name
// somebody else's address, so it pays first: it must send `dialDataSize`
// filler bytes within `amplificationAttackTimeout`, and only then does the
// server connect to the candidate. Until then nothing is dialled.
//
// What a requester can make it hold: the protocol's per-peer stream limit
// applies, and at most `MaxRequestsInProgress` requests run in the whole node,
// of which one peer, and one source address (`sourceAddressOf`, every peer id
// from it together), have at most `RequestsPerPeer` and `RequestsPerAddress`:
// a host that never pays holds its few, and a host elsewhere still finds
// room. A further request is answered `ERequestRejected` at once, counted in
// "libp2p_autonat_v2_requests_refused" by reason and logged once per address.
// Each request reads its first message of at most 1,024 bytes within
// `RequestReadTimeout`, then data frames of at most 5,000 bytes one at a time,
// counted and dropped, and holds one fresh connection while the dial-back
// runs, closed when the request ends.
//
// Belongs to the switch's loop and lives as long as the switch, which owns it
// once mounted (hence the plain pointers). The requests are the server's own:
// `stop` cancels those still running and waits for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dravent/loopclock.h"
#include "dravent/taskset.h"
#include "foundation/once_per_peer.h"
#include "libp2p/dial.h"
#include "libp2p/muxers/muxer.h"
#include "libp2p/protocols/connectivity/autonatv2/types.h"
#include "libp2p/protocols/protocol.h"
#include "libp2p/stream/connection.h"
#include "libp2p/utils/inbound_slots.h"

namespace ravo {

class Switch;

namespace autonatv2 {

// The frame limit of a filler message.
inline constexpr int64_t DialDataLpSize = 5000;
// Requests served at the same time in the whole node.
inline constexpr size_t MaxRequestsInProgress = 16;
// Of those, what one peer and one source address with all its peer ids may
// have. Two, not one: a reachability service's probe of a newly joined peer
// may overlap its pass's probe of the same peer.
inline constexpr size_t RequestsPerPeer = 2;
inline constexpr size_t RequestsPerAddress = 2;
// How long a requester may take to send its `DialRequest`.
inline constexpr Duration RequestReadTimeout = seconds(10);

struct AutonatV2Config {
  // Bounds the dial (connection and dial-back stream) and, apart, the
  // dial-back exchange.
  Duration dialTimeout = seconds(15);
  // Filler bytes demanded of a requester whose observed IP is none of its
  // candidates'.
  uint64_t dialDataSize = 30000;
  // Bounds the whole payment: the request for data and every data frame.
  Duration amplificationAttackTimeout = seconds(30);
  bool allowPrivateAddresses = false;
};

// Whether the filler is due: no candidate begins with the IPv4 address the
// request came from. A requester observed over IPv6 always pays.
bool amplificationGuardNeeded(const MultiAddress& observedIp,
                              const std::vector<MultiAddress>& addrs);

// Reads filler frames (at most `DialDataLpSize` each, counted and dropped)
// until their data adds up to `dialDataSize`. `AutonatV2Error` for a frame
// that does not decode or is no `DialDataResponse`.
Future<void, Raises<CancelledError, AutonatV2Error, LPStreamError>> handleDialDataResponses(
    Rc<Connection> conn, uint64_t dialDataSize);

// The connection made for one dial-back and the stream negotiated on it.
struct DialBackConn {
  Rc<Muxer> muxer;
  Rc<Connection> stream;
};

// Sends the nonce on the dial-back stream and reads the answer: `Ok` for any
// answer that decodes (its status is not read), `EDialBackError` for one that
// does not or when the client closed the stream. Other stream errors fail it.
Future<DialStatus, Raises<CancelledError, DialFailedError, LPStreamError>> dialBack(
    Rc<Connection> stream, Nonce nonce);

}  // namespace autonatv2

class AutonatV2 : public LPProtocol {
 public:
  // Both belong to the switch, which outlives its mounted protocols.
  Switch* sw = nullptr;
  Dial* dialer = nullptr;
  autonatv2::AutonatV2Config config;
  // Bounds the first read, the payment, the dial and the dial-back.
  LoopClock clock;

  // Served under "/libp2p/autonat/2/dial-request"; the caller mounts it.
  static Rc<AutonatV2> create(const Rc<Switch>& sw, autonatv2::AutonatV2Config config = {},
                              LoopClock clock = realLoopClock());

  void init() override;
  // Cancels the requests in progress and waits for them.
  Future<void, Raises<>> stop() override;

  // Serves one request and closes the stream. Failures end here (logged);
  // only a cancellation is passed on.
  Future<void, CancelOnly> handleStream(Rc<Connection> conn, std::string proto);

  // Whether the server would dial `addr`: an IP family it listens on, not
  // unspecified, multicast or broadcast, not private unless allowed, and a
  // transport that handles it.
  bool canDial(const MultiAddress& addr) const;

  // A new connection to the peer at `addrs` with the dial-back stream
  // negotiated on it; none when any step failed (nothing of it is left open).
  Future<Opt<autonatv2::DialBackConn>, CancelOnly> forceNewConnection(
      PeerId peerId, std::vector<MultiAddress> addrs);

  size_t requestsRunning() const { return requests_.running(); }
  size_t requestsInProgress() const { return inProgress_->inUse(); }
  size_t requestsInProgressFrom(const std::string& source) const {
    return inProgress_->heldFrom(source);
  }

 private:
  Future<void, Raises<>> serve(Rc<Connection> conn);
  Future<void, Raises<CancelledError, LPStreamError>> handleDialRequest(
      Rc<Connection> conn, autonatv2::DialRequest req);
  // True once the requester has sent the filler; false when it sent
  // something else. Stream errors and cancellation pass on.
  Future<bool, Raises<CancelledError, LPStreamError>> amplificationAttackPrevention(
      Rc<Connection> conn, autonatv2::AddrIdx addrIdx);

  // Counts a request refused by a bound on requests in progress and logs the
  // first of each reason from each source address.
  void refused(const char* reason, const std::string& source);

  TaskSet requests_;
  Rc<InboundSlots> inProgress_ = makeRc<InboundSlots>(
      autonatv2::RequestsPerPeer, autonatv2::RequestsPerAddress, autonatv2::MaxRequestsInProgress);
  OncePerPeer refusalsLogged_;
};

// One `DialResponse` on the request stream, `addrIdx` and `dialStatus` only
// when given.
Future<void, LPStreamErrors> sendDialResponse(Rc<Connection> conn,
                                              autonatv2::ResponseStatus status,
                                              Opt<autonatv2::AddrIdx> addrIdx = none(),
                                              Opt<autonatv2::DialStatus> dialStatus = none());

}  // namespace ravo

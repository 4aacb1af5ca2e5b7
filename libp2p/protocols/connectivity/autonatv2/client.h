// `AutonatV2Client`: the asking side of AutoNAT v2. `sendDialRequest` opens
// "/libp2p/autonat/2/dial-request" on the existing connection to a peer,
// sends the node's addresses with a fresh random nonce, pays the filler the
// server asks for (at most 102,400 bytes), and checks a claimed successful
// dial-back against where the nonce really arrived before it believes it.
//
// It is also the protocol that the server's dial-back reaches
// ("/libp2p/autonat/2/dial-back"): the handler reads one `DialBack` within
// `dialBackTimeout`; for a nonce of a request in flight it records the
// connection's local address and answers, for any other nonce it closes the
// stream without an answer. What a remote peer can make it hold: one such
// read of at most 1,024 bytes per stream (the protocol's per-peer stream
// limit applies), for at most that long.
//
// `expectedNonces` holds one entry per call in flight, from the call's start
// to its end on every path. Belongs to the switch's loop; the switch, which
// owns it once mounted, outlives it (hence the plain pointer).
#pragma once

#include <unordered_map>
#include <vector>

#include "dravent/loopclock.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/dial.h"
#include "libp2p/protocols/connectivity/autonatv2/types.h"
#include "libp2p/protocols/protocol.h"

namespace ravo {

class Switch;

namespace autonatv2 {
// The most filler the client agrees to send.
inline constexpr uint64_t MaxAcceptedNumBytes = 102400;
inline constexpr size_t FillerChunk = 1024;
}  // namespace autonatv2

using SendDialRequestErrors =
    Raises<CancelledError, AutonatV2Error, DialFailedError, LPStreamError>;

class AutonatV2Client : public LPProtocol {
 public:
  // The switch, set by `setup`.
  Dial* dialer = nullptr;
  Duration dialBackTimeout = seconds(10);
  HmacDrbgRef rng;
  std::unordered_map<autonatv2::Nonce, Opt<MultiAddress>> expectedNonces;
  // Bounds the dial-back handler's read.
  LoopClock clock;

  // Serves "/libp2p/autonat/2/dial-back"; nonces come from `rng`.
  static Rc<AutonatV2Client> create(HmacDrbgRef rng, LoopClock clock = realLoopClock());

  void init() override;
  // Before mounting.
  void setup(const Rc<Switch>& sw);

  // Asks `peerId` to test `testAddrs` (unspecified addresses are left out:
  // nobody can dial them). A server that closes the stream gives `Unknown`.
  virtual Future<AutonatV2Response, SendDialRequestErrors> sendDialRequest(
      PeerId peerId, std::vector<MultiAddress> testAddrs);

  // Whether a dial-back for `nonce` arrived at an address with the stack of
  // the tested address at `addrIdx`.
  bool checkAddrIdx(autonatv2::AddrIdx addrIdx, const std::vector<MultiAddress>& testAddrs,
                    autonatv2::Nonce nonce) const;

  Future<void, CancelOnly> handleDialBack(Rc<Connection> conn, std::string proto);

 private:
  Future<autonatv2::DialResponse, Raises<CancelledError, AutonatV2Error, LPStreamError>> exchange(
      Rc<Connection> stream, std::vector<MultiAddress> testAddrs, autonatv2::Nonce nonce);
};

// Sends the filler the server asked for in `req` and reads the final answer.
Future<autonatv2::DialResponse, Raises<CancelledError, AutonatV2Error, LPStreamError>>
handleDialDataRequest(Rc<Connection> stream, autonatv2::DialDataRequest req);

}  // namespace ravo

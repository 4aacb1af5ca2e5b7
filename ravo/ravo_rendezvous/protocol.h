// `RavoRendezVous`: the node's rendezvous service. It makes the node findable
// by relay shard and finds other nodes the same way, through rendezvous points
// (peers serving "/rendezvous/1.0.0") that the peer manager chooses per shard.
// Two loops:
// - registration: every `registrationInterval` (10 s while passes succeed,
//   doubling on failure, see `nextRegistrationInterval`) one pass registers
//   the node under "rs/<cluster>/<shard>" for 1 minute at one point per shard;
// - discovery: a pass at once, then after 1, 2, 4, ... minutes, each asking one
//   point per shard for up to 12 registrations and handing the peers found to
//   the peer manager (`UnknownOrigin`, charged to the address of the point
//   that answered); after eleven passes, once the doubled interval reaches a
//   day, the loop ends for good. Failing passes in a row (no point known, as
//   on every start without peers) are logged at Error at the first, and at
//   Info with their count once one succeeds or the loop ends.
// A pass starts one batch per shard at once and waits for all; a batch dials
// its point through the peer manager (10 s, source "api"), runs the protocol
// object's client call, and closes the streams its dials produced.
//
// Ownership: the service owns its protocol object (which its switch mounts),
// its two loops and every batch they start, with their dials, calls and the
// streams the dials produced; `stopWait` cancels all of that and waits until
// nothing of it runs. Peers cannot make it hold anything: it serves nothing
// itself (the protocol object does), and each pass holds one batch per shard.
//
// Belongs to the node's loop; nothing locks. The node keeps the peer manager
// and the switch alive for as long as the service.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dravent/futures.h"
#include "dravent/loopclock.h"
#include "foundation/results.h"
#include "libp2p/protocols/rendezvous/rendezvous.h"
#include "libp2p/switch.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/node/ports/aux_ports.h"
#include "ravo/node/protocol_factories.h"
#include "ravo/ravo_core/peers.h"

namespace ravo {

inline constexpr Duration RendezvousRegistrationInterval = seconds(10);
inline constexpr Duration RendezvousRegistrationBackoffBound = minutes(5);
inline constexpr Duration RendezvousRegistrationTtl = minutes(1);
inline constexpr Duration RendezvousFirstRequestInterval = minutes(1);
inline constexpr Duration RendezvousRequestsEnd = hours(24);
inline constexpr int64_t RendezvousRequestedPeers = 12;
inline constexpr Duration RendezvousDialTimeout = seconds(10);

// The schedule; tests shorten the intervals or move the clock by hand.
struct RavoRendezVousSettings {
  Duration registrationInterval = RendezvousRegistrationInterval;
  Duration requestInterval = RendezvousFirstRequestInterval;
  LoopClock clock = realLoopClock();
};

// What the service uses of the peer manager and of the protocol object's
// client; `create` binds them to the real ones.
struct RendezvousPeerOps {
  std::function<std::optional<Rc<RemotePeerInfo>>(const std::string& proto,
                                                  std::optional<std::string> topic)>
      selectPeer;
  std::function<Future<std::optional<Rc<Connection>>, CancelOnly>(
      PeerId peer, std::string proto, Duration timeout, std::string source)>
      dialPeer;
  // `point` is the rendezvous point that answered with the peer's record.
  std::function<void(const RemotePeerInfo& peer, PeerOrigin origin, const PeerId& point)> addPeer;
};
struct RendezvousClientOps {
  std::function<Future<void, Raises<CancelledError, AdvertiseError>>(
      std::string ns, Duration ttl, std::vector<PeerId> peers)>
      advertise;
  std::function<Future<std::vector<PeerRecord>, Raises<CancelledError, DiscoveryError>>(
      Opt<std::string> ns, int64_t limit, std::vector<PeerId> peers)>
      request;
};

// The wait after a registration pass: back to the setting's interval after a
// success; after a failure doubled, or 5 minutes once it is above that.
Duration nextRegistrationInterval(Duration current, bool succeeded, Duration base);

class RavoRendezVous : public RendezvousPort {
 public:
  // The protocol object for the switch (1 minute to 72 hours), mounted on it,
  // and the service; the error's text when the object cannot be made or
  // mounted. On a running switch the object is started before it is mounted,
  // as the switch admits only started protocols then.
  static Result<Rc<RavoRendezVous>, std::string> create(Rc<Switch> sw, Rc<PeerManager> peerManager,
                                                        uint16_t clusterId, ShardGetter getShards,
                                                        CapabilitiesGetter getCapabilities,
                                                        RavoRendezVousSettings settings = {});

  Rc<RendezVous> rendezvous;
  const uint16_t clusterId;
  ShardGetter getShards;
  CapabilitiesGetter getCapabilities;
  Duration registrationInterval;
  Duration requestInterval;

  // Launches both loops; the first request pass runs at once, the first
  // registration pass after the registration interval.
  Future<void> start() override;
  // Cancels both loops and everything they started, and waits for them.
  Future<void> stopWait() override;

  // One batch: registers under `ns` at `peers` (`advertise`), or asks them
  // for `count` registrations (`request`). Never fail: errors come back as
  // "batchAdvertise: ..." or "batchRequest: ...".
  Future<Result<void, std::string>, CancelOnly> batchAdvertise(std::string ns, Duration ttl,
                                                               std::vector<PeerId> peers);
  Future<Result<std::vector<PeerRecord>, std::string>, CancelOnly> batchRequest(
      std::string ns, int64_t count, std::vector<PeerId> peers);
  // One pass over the shards each; "could not get a peer supporting
  // RendezVousCodec" when no shard has a point.
  Future<Result<void, std::string>, CancelOnly> advertiseAll();
  Future<Result<void, std::string>, CancelOnly> initialRequestAll();

  RavoRendezVous(Rc<RendezVous> rendezvous, RendezvousPeerOps peers, RendezvousClientOps client,
                 uint16_t clusterId, ShardGetter getShards, CapabilitiesGetter getCapabilities,
                 RavoRendezVousSettings settings);

 private:
  Future<void, CancelOnly> periodicRegistration();
  Future<void, CancelOnly> periodicRequests();
  // The dials of a batch and the closing of the streams they gave.
  Future<std::vector<Rc<Connection>>, CancelOnly> dialAll(const std::vector<PeerId>& peers);
  Future<void, CancelOnly> closeAll(std::vector<Rc<Connection>> conns);
  // The batches of a pass, one per shard with a point, as `start` makes them.
  template <class Batch>
  std::vector<Batch> startBatches(const std::function<Batch(std::string ns, PeerId point)>& start);

  RendezvousPeerOps peers_;
  RendezvousClientOps client_;
  RavoRendezVousSettings settings_;
  Future<void, CancelOnly> periodicRegistrationFut_;
  Future<void, CancelOnly> periodicRequestFut_;
  bool launched_ = false;
  bool stopping_ = false;
};

// Fills the node's rendezvous entry with `RavoRendezVous::create`.
void addRendezvousFactory(ProtocolFactories& factories);

}  // namespace ravo

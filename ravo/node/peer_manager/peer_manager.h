// `PeerManager`: the node's one peer-management object. It owns no connection:
// it sits beside the switch and its peer store (with the node books of
// ravo_peer_store.h), derives connection budgets and relay targets from the
// connection limit, and
// - registers peers, pins one service peer per light protocol and picks a peer
//   for a protocol (`addPeer`, `addServicePeer`, `selectPeer`);
// - dials protocol streams and makes connections with per-peer failure
//   bookkeeping and backoff (`dialPeer`, `connectPeer`, `canBeConnected`),
//   connects lists of nodes, reconnects remembered peers at start and
//   disconnects peers;
// - reacts to every peer that joins or leaves: checks its cluster through the
//   metadata port (opening the stream and the exchange within the port's one
//   limit, past which the peer is dropped), caps inbound relay peers and peers
//   per IP address, keeps the books and the peer storage, and tells the
//   connection-change handler. Whether a joining peer serves the relay is
//   known once identify has run on its connection, which may end after the
//   join's own steps: such a peer is weighed against the relay places when
//   its `Identified` event comes, so that no newcomer passes the cap for
//   having been quick;
// - shares the inbound relay places out by source address (`sourceAddressOf`
//   of the peer's inbound connection). Peer ids cost nothing, so a host of a
//   few addresses whose fresh keys take every place as soon as one is free
//   would otherwise keep each honest newcomer out. When a newcomer finds the
//   places over `inRelayPeersTarget` and its address holds at least two
//   fewer than the address holding the most, the newest relay peer of that
//   address leaves instead of the newcomer (counted in
//   "ravo_in_relay_peers_displaced", logged once per address); otherwise the
//   newcomer is refused as before. Two addresses a place apart would hand a
//   place back and forth as each reconnected, hence "two". Pruning the
//   places back to the target takes, one by one, the newest relay peer of
//   the address holding the most, so a host's four addresses end up holding
//   no more places each than anyone else;
// - keeps what one address can make it dial: every peer in the store keeps
//   the address that brought it, the one it connected from (the relay's, for
//   a relayed connection) or, for a peer only told of, the teller's (a peer
//   exchange, rendezvous or discovery answer), also once it has connected
//   and gone. An address can bring fresh ids without end, joining and
//   leaving or told of, many of them departed or silent. Of the peers one
//   pass of the relay connectivity dials, those one address brought take at
//   most `broughtDialShare()`, whatever address they were last seen at; the
//   others wait for a later pass. Only the host's peers have no such share:
//   those it gave (static nodes, bootstrap lists, its connect requests,
//   `givenByHost`) and those of the storage until they connect;
// - runs three loops while started: relay connectivity (node-wide or per
//   shard), peer-store pruning back to its capacity, and the 5-minute report;
// - sizes the peer store by every book (a peer that only its protocols hold
//   counts, in "ravo_peer_store_size" and in pruning), keeps what `addPeer`
//   stores within the bounds of an identify record, has the store queue a
//   peer that another peer told of like a disconnected one (charged to the
//   teller's address), and removes from the storage every peer the store
//   forgets, so that neither grows with the keys that ever connected or that
//   peers made up. The loops' passes ask the store for ids and assemble only
//   the records of the peers they dial.
//
// Tasks: every loop and detached task of the manager is kept in one of its
// task sets and runs in a catch-and-log wrapper, so none can fail into the
// runtime. `stop` ends the loops and a running reconnect and waits for them;
// `close` (teardown) also cancels and waits for the peer-event handling, the
// disconnects it started and the handler calls, and unhooks the manager from
// the switch. The owner calls `close` before letting go of the manager.
//
// Belongs to the node's loop, like the switch it is given (which must outlive
// it); nothing locks. Failure times are read from an injected wall clock,
// shuffles draw from the manager's own generator.
//
// One class, one source file per concern: peer_manager.cpp (construction and
// lifecycle), peer_manager_storage.cpp, peer_manager_dial.cpp (dialing,
// backoff, node lists, reconnecting, protocol streams),
// peer_manager_service.cpp (service slots and selection),
// peer_manager_events.cpp, peer_manager_pruning.cpp, peer_manager_relay.cpp
// (relay connectivity, connection counting) and peer_manager_report.cpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dravent/heartbeat.h"
#include "dravent/taskset.h"
#include "dravent/timer.h"
#include "foundation/lasting_state.h"
#include "foundation/once_per_peer.h"
#include "foundation/results.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/switch.h"
#include "ravo/node/health_monitor/online_state_observer.h"
#include "ravo/node/peer_manager/peer_store/peer_storage.h"
#include "ravo/node/peer_manager/ravo_peer_store.h"
#include "ravo/ravo_metadata/metadata_port.h"

namespace ravo {

inline constexpr Duration DefaultDialTimeout = seconds(10);
inline constexpr std::string_view DefaultDialSource = "api";
// The longest sleep of the relay connectivity loop; the shortest is 1 s.
inline constexpr Duration ConnectivityLoopInterval = seconds(30);
inline constexpr Duration PrunePeerStoreInterval = seconds(600);
inline constexpr Duration LogAndMetricsInterval = minutes(5);
// The most peers one relay connectivity batch dials at once.
inline constexpr size_t MaxParallelDials = 10;
// The outgoing slots kept beyond the outbound relay target for the host's own
// dials (`connect`): the connection manager's default reserve is a fifth of
// the pool, the very target of the default ratio, so while one host held the
// incoming part the manager's own dials left the host none. Taken from the
// slots no relay target claims; a ratio that gives every slot to relay peers
// leaves none.
inline constexpr int64_t HostDialRoom = 2;
// The largest backoff a configuration may ask for.
inline constexpr int64_t MaxBackoffSeconds = 7 * 24 * 3600;
// The most protocol ids the report gives connection and stream gauges to (the
// most served ones); the others are counted under "ravo_peers_errors"
// {type="report_protocols_left_out"}.
inline constexpr size_t MaxReportedProtocols = 64;

// Told of every peer that joins or leaves; must not fail (a failure is logged).
using ConnectionChangeHandler = std::function<Future<void>(PeerId, PeerEventKind)>;
using ShardGetter = std::function<std::vector<uint16_t>()>;
using WallClock = std::function<UnixSeconds()>;
using MonotonicClock = std::function<Moment()>;

// The real-time clock in whole Unix seconds.
UnixSeconds wallClockNow();

// True for every protocol id that begins with `codec`.
ProtocolMatcher protocolMatcher(std::string codec);

// What `PeerManager::init` is given besides the switch; the defaults are the
// node builder's.
struct PeerManagerParams {
  Rc<RavoMetadataPort> ravoMetadata;
  std::string relayServiceRatio = "60:40";
  Rc<PeerStorage> storage;
  int64_t initialBackoffInSec = 120;
  int64_t backoffFactor = 4;
  int64_t maxFailedAttempts = 5;
  // 0 switches the limit off.
  int64_t colocationLimit = 0;
  bool shardedPeerManagement = false;
  // Injected for tests; unset means the real clocks and a generator seeded from
  // the system.
  WallClock wallClock;
  MonotonicClock monotonicClock;
  HmacDrbgRef rng;
};

class PeerManager : public RcObject {
 public:
  // The manager, or the failure's text: "Max number of connections can't be
  // greater than PeerManager capacity", the ratio parser's text, "Wrong relay
  // peers config" (its explanation is logged), "Max backoff time can't be over
  // 1 week", "Colocation limit can't be negative". Stored peers are loaded.
  static Result<Rc<PeerManager>, std::string> init(Rc<Switch> sw, PeerManagerParams params = {});
  ~PeerManager() override;

  // ---- the record ----
  Rc<Switch> sw;
  Rc<RavoMetadataPort> ravoMetadata;
  int64_t initialBackoffInSec = 0;
  int64_t backoffFactor = 0;
  int64_t maxFailedAttempts = 0;
  Rc<PeerStorage> storage;
  // At most one pinned peer per service protocol.
  std::unordered_map<std::string, Rc<RemotePeerInfo>> serviceSlots;
  int64_t maxRelayPeers = 0;
  int64_t maxServicePeers = 0;
  int64_t outRelayPeersTarget = 0;
  int64_t inRelayPeersTarget = 0;
  // Peers seen behind each remote IP, oldest join first.
  std::unordered_map<std::string, std::vector<PeerId>> ipTable;
  int64_t colocationLimit = 0;
  bool started = false;
  bool shardedPeerManagement = false;
  ConnectionChangeHandler onConnectionChange;
  bool online = true;
  ShardGetter getShards;

  PeerStore& peerStore() const { return *sw->peerStore; }
  void setShardGetter(ShardGetter getter) { getShards = std::move(getter); }
  void addExtPeerEventHandler(PeerEventHandler handler, PeerEventKind kind);
  // The manager's one observer of the online monitor, which keeps `online`;
  // the same object on every call.
  Rc<OnOnlineStateChange> getOnlineStateObserver() const { return onlineObserver_; }
  Rc<RemotePeerInfo> getPeer(const PeerId& peerId) { return ravo::getPeer(peerStore(), peerId); }

  // Starts the three loops; nothing when started already.
  void start();
  // Ends the loops and a running reconnect, and waits for them.
  Future<void, Raises<>> stop();
  // Teardown: `stop`, then cancels and waits for every other task of the
  // manager and unhooks it from the switch.
  Future<void, Raises<>> close();

  // ---- peer storage ----

  // Stores the record, logging and counting a failure.
  static void insertOrReplace(PeerStorage& storage, const RemotePeerInfo& peer);
  // Deletes the stored record, logging and counting a failure.
  static void removeStored(PeerStorage& storage, const PeerId& peerId);

  // ---- dialing, connecting and backoff ----

  // Registers the peer (never the node itself), and persists the record merged
  // from the books, as not connected. `teller` is for a peer another peer told
  // of (a peer exchange, rendezvous or discovery answer): the source address
  // (`sourceAddressOf`) it is charged to. A peer new to the store and not
  // connected then joins the store's disconnected peers (`cleanupHeardOf`),
  // within the capacity and that address's share, at once. Without a teller
  // (the host's own peers: static nodes, service peers, the library's dials,
  // configured bootstrap nodes) the store does not queue it.
  void addPeer(const RemotePeerInfo& peer, PeerOrigin origin = PeerOrigin::UnknownOrigin,
               Opt<std::string> teller = none());
  // A new stream negotiated for `proto`, or none (the node itself, the relay id,
  // a failed or timed-out dial). A timed-out dial is cancelled and awaited.
  Future<std::optional<Rc<Connection>>, CancelOnly> dialPeer(
      PeerId peerId, std::vector<MultiAddress> addrs, std::string proto,
      Duration dialTimeout = DefaultDialTimeout,
      std::string source = std::string(DefaultDialSource));
  // Registers the peer first unless the store lists `proto` for it.
  Future<std::optional<Rc<Connection>>, CancelOnly> dialPeer(
      Rc<RemotePeerInfo> peer, std::string proto, Duration dialTimeout = DefaultDialTimeout,
      std::string source = std::string(DefaultDialSource));
  // At the addresses the store holds (none: only over an existing connection).
  Future<std::optional<Rc<Connection>>, CancelOnly> dialPeer(
      PeerId peerId, std::string proto, Duration dialTimeout = DefaultDialTimeout,
      std::string source = std::string(DefaultDialSource));
  // Connects without opening a stream; keeps the failure books and counts the
  // outcome. A refusal for want of a free outgoing slot books no failure. A
  // `source` other than `DefaultDialSource` names a peer the host gave.
  Future<bool, CancelOnly> connectPeer(Rc<RemotePeerInfo> peer,
                                       Duration dialTimeout = DefaultDialTimeout,
                                       std::string source = std::string(DefaultDialSource));
  // initial × factor^(failed − 1) seconds, 0 for no failure; saturated far
  // beyond any bound that `init` accepts.
  static Duration calculateBackoff(int64_t initialBackoffInSec, int64_t backoffFactor,
                                   int64_t failedAttempts);
  // Whether the automatic connectivity may dial the peer now.
  bool canBeConnected(const PeerId& peerId);

  // ---- service peers ----

  // Pins the peer for the protocol, replacing an earlier one, while the table is
  // below `maxServicePeers`; never for the relay.
  void addServicePeer(const Rc<RemotePeerInfo>& peer, const std::string& proto);
  // The pinned peer, else a random store peer serving exactly `proto` (on the
  // shard when one is given); the relay is never served from a slot.
  std::optional<Rc<RemotePeerInfo>> selectPeer(const std::string& proto,
                                               std::optional<std::string> shard = std::nullopt);

  // ---- node lists, reconnecting, disconnecting ----

  // Connects every entry at once; completes when every attempt has ended.
  Future<void, CancelOnly> connectToNodes(std::vector<Rc<RemotePeerInfo>> nodes,
                                          Duration dialTimeout = DefaultDialTimeout,
                                          std::string source = std::string(DefaultDialSource));
  Future<void, CancelOnly> connectToNodes(std::vector<std::string> nodes,
                                          Duration dialTimeout = DefaultDialTimeout,
                                          std::string source = std::string(DefaultDialSource));
  // Starts redialling the stored peers of the protocol (prefix match), each
  // once what is left of `backoffTime` since its stored disconnection has
  // passed, all at once; returns when they are under way. The redials are a
  // task of the manager that `stop` ends.
  Future<void, CancelOnly> reconnectPeers(std::string proto, Duration backoffTime);
  Future<void, CancelOnly> disconnectNode(PeerId peerId);
  Future<void, CancelOnly> disconnectAllPeers();

  // ---- protocol streams ----

  // An open stream of exactly `proto` on one of the peer's connections, else a
  // new one on one of them (never a new connection); "peerId not found in
  // connManager: " or "getStreamByPeerIdProto no connection to peer: " and the
  // peer id.
  Future<Result<Rc<Connection>, std::string>, CancelOnly> getStreamByPeerIdAndProtocol(
      PeerId peerId, std::string proto);

  // ---- peer events ----

  Future<void> onPeerEvent(PeerId peerId, PeerEvent event);
  // Asks a joined peer's metadata and drops a peer of another cluster or one
  // that does not answer; a request that ended with a crossing connection
  // that lost is asked once more on the connection kept.
  Future<void> onPeerMetadata(PeerId peerId);
  // The IP text of the peer's first connection's observed address.
  std::optional<std::string> getPeerIp(const PeerId& peerId) const;
  // Starts disconnecting up to `amount` inbound relay peers, each the newest
  // of the address then holding the most places (ties: the address whose
  // newest peer joined last).
  Future<void, CancelOnly> pruneInRelayConns(int64_t amount);

  // ---- pruning ----

  // Deletes peers beyond the store's capacity from the books and the storage.
  void prunePeerStore();

  // ---- relay connectivity ----

  // The loop's sleep for these relay counts: 1 s to 30 s.
  static Duration connectivitySleep(size_t inRelay, size_t outRelay, int64_t inTarget,
                                    int64_t outTarget);
  // Per-shard (inbound, outbound) targets; each at least 1.
  std::pair<int64_t, int64_t> shardTargets(size_t shardCount) const;
  Future<void, CancelOnly> manageRelayPeers();
  Future<void, CancelOnly> connectToRelayPeers();
  // The most dials of one pass to peers one address brought: an eighth of the
  // outbound target (at least one), so that the four addresses of one host
  // take at most half of a pass's dials.
  int64_t broughtDialShare() const { return std::max<int64_t>(1, outRelayPeersTarget / 8); }
  // The address that brought the peer, or "" for the host's peers.
  std::string broughtBy(const PeerId& peerId) const;
  // Whether the host gave the peer (a dial of a source other than
  // `DefaultDialSource`: static nodes, bootstrap lists, its requests), as
  // long as the store holds it.
  bool givenByHost(const PeerId& peerId) const { return hostPeers_.contains(peerId); }
  // The source address the peer is connected from (`sourceAddressOf` of its
  // inbound connection, else of its first one); `NoIpSource` when it has
  // none.
  std::string inboundSourceOf(const PeerId& peerId) const;

  // ---- connection counting ----

  // Peers by connection direction (once per counting connection); with a
  // protocol, only connections carrying an open stream of exactly it.
  std::pair<std::vector<PeerId>, std::vector<PeerId>> connectedPeers(
      std::string_view proto = {}) const;
  // Open streams of exactly `proto`, by stream direction.
  std::pair<int64_t, int64_t> getNumStreams(std::string_view proto) const;

  // ---- report ----

  // One run of the report: the "Relay peer connections" record and the gauges.
  void logAndMetricsOnce();

  // Tasks of the manager still running (tests, teardown checks).
  size_t runningTasks() const;

 private:
  PeerManager() = default;

  void loadFromStorage();
  Future<void> peerHook(PeerId peerId, PeerEvent event);
  // Weighs the inbound peer's latest join against the relay places once it
  // is known to serve the relay, once per join; nothing for a peer not known
  // so yet (its `Identified` event asks again).
  Future<void> weighRelayPlace(PeerId peerId);
  Future<void, CancelOnly> relayConnectivityLoop();
  Future<void, CancelOnly> prunePeerStoreLoop();
  Future<void, CancelOnly> logAndMetricsLoop();
  Future<void, CancelOnly> reconnectOne(Rc<RemotePeerInfo> peer, Duration wait);
  Future<void, CancelOnly> reconnectAll(std::vector<Rc<RemotePeerInfo>> peers,
                                        std::vector<Duration> waits);
  // Connects the parsed peers at once: how many connected.
  Future<size_t, CancelOnly> connectAll(std::vector<Rc<RemotePeerInfo>> peers, Duration dialTimeout,
                                        std::string source);
  // Disconnects without waiting, as a task of the manager.
  void disconnectDetached(const PeerId& peerId);
  // Deletes a peer the node dropped, and remembers it until its `Left`.
  void dropPeer(const PeerId& peerId);
  // The inbound relay peers by the source address of their inbound
  // connection, each list in the order of their joins, without `except` and
  // the peers already leaving their place.
  using RelayPlaces = std::map<std::string, std::vector<PeerId>>;
  RelayPlaces inRelayPlaces(const PeerId* except) const;
  // The address holding the most places, ties going to the one whose newest
  // peer joined last; none when no address holds one.
  const RelayPlaces::value_type* holdingTheMost(const RelayPlaces& places) const;
  // A joining inbound relay peer found the places over the target: it takes
  // the place of the newest peer of the address holding the most, or is
  // disconnected.
  // `inRelay` is the count of inbound relay connections that found them so.
  Future<void> admitToFullRelayPlaces(PeerId peerId, size_t inRelay);
  // Notes the address a joined peer came by: the one it is connected from,
  // its relay's for a relayed connection.
  void noteHowReached(const PeerId& peerId);
  // Starts disconnecting `peerId` for the relay places; it no longer holds
  // one from now on.
  void leaveRelayPlace(const PeerId& peerId);
  void tellConnectionChange(const PeerId& peerId, PeerEventKind kind);
  UnixSeconds wallNow() const { return wallClock_(); }

  // Cleared when the manager goes, so the hooks it left on the switch and the
  // peer store do nothing afterwards.
  struct Link {
    PeerManager* pm;
  };
  std::shared_ptr<Link> link_;
  Rc<OnOnlineStateChange> onlineObserver_;
  PeerEventHandler hook_;
  std::vector<std::pair<PeerEventHandler, PeerEventKind>> extHandlers_;

  WallClock wallClock_;
  MonotonicClock monotonicClock_;
  HmacDrbgRef rng_;

  // The loops and a running reconnect; `stop` ends them.
  TaskSet loops_;
  // Peer-event handling; teardown ends it.
  TaskSet events_;
  // Disconnects started without waiting and the connection-change calls.
  TaskSet detached_;

  // Per connected peer: its latest `Joined`, until its `Left`. A join waits (for
  // the metadata check, an in-relay disconnect) before it tells the handler; a
  // `Left` that comes meanwhile is marked here and wins, and a newer join's
  // sequence number tells an older one that it was superseded.
  struct PendingJoin {
    uint64_t seq = 0;
    bool told = false;
    bool left = false;
    // Whether the peer dialled us, and whether its join was weighed against
    // the inbound relay places: at the join when its protocols are known
    // then, else once identify has told them.
    bool inbound = false;
    bool relayPlaceWeighed = false;
  };
  std::unordered_map<PeerId, PendingJoin> joins_;
  uint64_t nextSeq_ = 0;
  // Peers deleted by the metadata check or the colocation step, until their `Left`.
  std::unordered_set<PeerId> dropped_;
  // Inbound relay peers disconnected for a newcomer or by pruning, until their
  // `Left`: a place being given back is no longer counted as held.
  std::unordered_set<PeerId> leavingRelayPlaces_;
  // Addresses whose relay peers were displaced, logged.
  OncePerPeer displacementsLogged_;
  // Per peer the peer store holds that an address brought: the source
  // address of its latest connection (the relay's, for a relayed one), else
  // the teller's. A peer leaves it when the store forgets it.
  std::unordered_map<PeerId, std::string> broughtBy_;
  // The peers the host gave, while the store holds them.
  std::unordered_set<PeerId> hostPeers_;
  // Peers whose record `addPeer` kept within bounds, logged.
  OncePerPeer droppedLogged_;
  // The report left protocols out, logged.
  bool reportLeftOutLogged_ = false;
  // The relay connectivity passes that found the node offline, in a row.
  LastingState offline_;
};

}  // namespace ravo

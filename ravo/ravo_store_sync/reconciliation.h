// The reconciliation exchange of "/jiv/ravo/reconciliation/1.0.0": both ends
// of a stream run `processRequest`, reading a range payload, answering it from
// the sync storage and writing the answer, until one side has nothing left to
// compare. Every hash the peer lacks is queued, with the peer, on the remote
// needs queue for the transfer service; what this node lacks is recorded in
// the wanted set, from which transfer accepts the peer's pushes.
//
// What a peer can make a session hold is bounded: a payload of at most
// `maxPayloadBytes` (16 MiB, about 400,000 listed identifiers), decoded into
// no more ranges and topics than the codec allows and answered with no more
// than one frame holds, `readTimeout` (30 s) per read, `maxRoundTrips` (64)
// payloads, a peer's and its source address's shares of the wanted set, the
// address's share of the remote needs queue (`RemoteNeedsPerAddress`) and the
// two queues' own bounds: an entry that finds its queue full is dropped and
// counted in `total_sync_entries_dropped` (a want past the address's share as
// "wanted_set_address", a need past it as "remote_needs_address", each logged
// once per address). While a payload is read and answered its bytes are
// charged to its source address's account of what it makes the node hold
// (libp2p/source_account.h, the reply budget's), announced length first: a
// payload the account has no room for is not read, and its stream is reset
// (the session failing as "remote <id> payload refused: …"). An answer stays
// queued in its stream until the peer's window lets it out, so each answer,
// and the close that ends the session, must be taken within `answerTimeout`
// (30 s) or the stream is reset and the answer dropped. Each answer also reserves its bytes in the node's
// reply budget (ravo/common/reply_budget.h), shared with the light services'
// replies: the answers and replies not yet taken hold at most a share of it
// per source address (16 MiB) and, but for answers of at most 64 KiB, its
// total (128 MiB); an answer that finds no room waits for it within its
// deadline, and gives its room back once written or reset. Such a reset is
// counted in `total_sync_streams_refused` and logged once per address. A
// session that fails (an unreadable or undecodable payload, past its round
// trips, a failed write) is counted in `total_sync_errors` and logged at Error
// once per address.
//
// `SyncExchange` is what every session of one node shares. It belongs to the
// node's event loop; its owner (the reconciliation service) keeps it alive
// while any session runs and awaits them all on stop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dravent/asyncsync.h"
#include "dravent/futures.h"
#include "dravent/timer.h"
#include "dravent/taskset.h"
#include "foundation/once_per_peer.h"
#include "libp2p/stream/connection.h"
#include "libp2p/utils/inbound_slots.h"
#include "ravo/common/reply_budget.h"
#include "ravo/node/ports/aux_ports.h"
#include "ravo/node/ports/archive_ports.h"
#include "ravo/ravo_store_sync/codec.h"
#include "ravo/ravo_store_sync/storage/storage.h"
#include "ravo/ravo_store_sync/wanted_set.h"

namespace ravo {

// An answer of a whole frame over a slow link, with room to spare.
inline constexpr Duration ReconciliationAnswerTimeout = seconds(30);
// What the sessions of one source address may have on the remote needs queue
// at once: the transfer's queues keep no more of one address's (one peer's
// wants), so a round trip's needs past it would be dropped there anyway.
inline constexpr size_t RemoteNeedsPerAddress = WantedSet::DefaultPerPeer;
// The queue's bound, the node's: eight addresses' shares, so that one host of
// four leaves the other half to the rest.
inline constexpr size_t RemoteNeedsCapacity = 8 * RemoteNeedsPerAddress;

struct SyncExchange : RcObject {
  std::set<PubsubTopic> pubsubTopics;    // empty: no restriction
  std::set<ContentTopic> contentTopics;  // empty: no restriction
  std::unique_ptr<SyncStorage> storage;
  Rc<AsyncQueue<PeerId>> localWants;
  Rc<AsyncQueue<std::pair<PeerId, RavoMessageHash>>> remoteNeeds;
  Rc<WantedSet> wanted;
  Duration syncRange;
  Duration relayJitter;
  // Nanoseconds since the epoch, and the monotonic clock of the wants' expiry.
  std::function<node::Timestamp()> wallClock;
  std::function<Moment()> monotonicClock;
  // For log records only.
  PeerId localPeer;

  int64_t maxPayloadBytes = MaxPayloadBytes;
  Duration readTimeout = seconds(30);
  int64_t maxRoundTrips = 64;
  Duration answerTimeout = ReconciliationAnswerTimeout;
  // Where answers take their room until their peers take them: the node's
  // reply budget, or one of the exchange's own when made alone. Never null.
  Rc<ReplyBudget> replies = makeRc<ReplyBudget>();
  // The refusals and session errors already logged, by kind and address (or
  // peer).
  OncePerPeer refusalsLogged;
  size_t needsPerAddress = RemoteNeedsPerAddress;
  // What each address queued on the remote needs since it was last found empty.
  std::unordered_map<std::string, size_t> needsFrom;
};

// `payload` narrowed to the topics both sides share and with the ranges that
// end before the window turned into Skip; nullopt when no topic is shared.
std::optional<RangesData> preProcessPayload(const SyncExchange& ex, const RangesData& payload);

// One session on `conn`, which it closes on every path. Read, decode and
// write failures become "remote <id> connection read error: …", "… payload
// decoding error: …", "… connection write error: …", and a session past its
// round trips "remote <id> round trip limit reached", an answer not taken in
// time "remote <id> answer not taken within 30s" (the stream then reset); only
// cancellation escapes as a failure.
Future<Result<void, std::string>> processRequest(Rc<SyncExchange> ex, Rc<Connection> conn);

// How the periodic sync finds and reaches a peer: the node wires these to its
// peer manager (`selectPeer`, `dialPeer` with its 10-second limit).
struct SyncPeers {
  std::function<std::optional<PeerId>()> select;
  std::function<Future<std::optional<Rc<Connection>>, CancelOnly>(PeerId)> dial;
};

// The clocks and the sleep of the service's loops, replaced in tests.
struct SyncClock {
  std::function<node::Timestamp()> wall;
  std::function<Moment()> monotonic;
  std::function<Future<void, CancelOnly>(Duration)> sleep;
  static SyncClock system();
};

// `SyncReconciliation`: the reconciliation service. It keeps the sync storage
// current (filled from the archive's window when made, then every relayed and
// every transferred message, pruned every interval), serves peers' sessions,
// and opens one with a store peer an interval after the previous one ended.
//
// One inbound session per peer, one per source address (peer ids cost
// nothing) and eight in all run at once; a further stream is closed at once,
// counted in `total_sync_streams_refused` and logged once per peer or address,
// and its initiator tries again at its next interval.
// `stopWait` cancels and awaits its loops and sessions; a later start starts
// fresh loops.
//
// Belongs to the node's event loop. The archive, the queues and the wanted
// set are shared with the transfer service.
class SyncReconciliation final : public SyncReconciliationPort {
 public:
  struct Settings {
    std::vector<PubsubTopic> pubsubTopics;
    std::vector<ContentTopic> contentTopics;
    Duration syncRange;
    Duration syncInterval;  // zero or less: no periodic sync and no prune
    Duration relayJitter;
  };
  static constexpr size_t MaxInboundSessions = 8;
  // An eighth: one host of four addresses leaves the other half to the rest.
  // A peer needs one session, so the total is eight of them.
  static constexpr size_t MaxInboundPerAddress = MaxInboundSessions / 8;

  // Fills the storage from `archive` (which may be null); a failed fill is
  // logged and leaves the storage empty. Answers take their room in
  // `replies` (not null), the node's reply budget.
  static Future<Rc<SyncReconciliation>> create(Settings settings, Rc<ArchivePort> archive,
                                               SyncPeers peers, SyncClock clock,
                                               Rc<SyncIdsQueue> ids,
                                               Rc<AsyncQueue<PeerId>> localWants,
                                               Rc<AsyncQueue<std::pair<PeerId, RavoMessageHash>>> remoteNeeds,
                                               Rc<WantedSet> wanted, PeerId localPeer,
                                               Rc<ReplyBudget> replies);

  // Starts the loops and returns at once; a second start does nothing.
  Future<void> startSync() override;
  // Cancels the loops and sessions and awaits them.
  Future<void> stopSync() override { return stopWait(); }
  Future<void> stopWait();
  // A relayed message; an ephemeral one is ignored.
  void messageIngress(const PubsubTopic& pubsubTopic, const RavoMessage& message) override;
  bool contains(const SyncID& id) override { return exchange_->storage->contains(id); }
  // A transferred message's identifier.
  void messageIngress(const SyncID& id, const PubsubTopic& pubsubTopic,
                      const ContentTopic& contentTopic);

  // One session with `peer`, or with a selected store peer.
  Future<Result<void, std::string>> storeSynchronization(std::optional<PeerId> peer);

  const Rc<SyncExchange>& exchange() const { return exchange_; }
  SyncStorage& storage() { return *exchange_->storage; }

 private:
  SyncReconciliation() = default;
  Future<void> serveInbound(Rc<Connection> conn);
  Future<void> periodicSync();
  Future<void> periodicPrune();
  Future<void> idsReceiverLoop();

  Rc<SyncExchange> exchange_;
  Duration syncInterval_;
  SyncPeers peers_;
  SyncClock clock_;
  Rc<SyncIdsQueue> ids_;
  Rc<TaskSet> loops_ = makeRc<TaskSet>();
  Rc<TaskSet> sessions_ = makeRc<TaskSet>();
  Rc<InboundSlots> inbound_ =
      makeRc<InboundSlots>(1, MaxInboundPerAddress, MaxInboundSessions);
  bool running_ = false;
};

}  // namespace ravo

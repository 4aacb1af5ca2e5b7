// `SyncTransfer`: the transfer service of "/jiv/ravo/transfer/1.0.0". As
// sender it takes each (peer, hash) that reconciliation found the peer to lack,
// queues it for that peer, and a sender of the peer's own fetches the message
// from the archive and writes it on one reused outbound stream. As receiver it
// reads the records of each inbound stream and archives only what this node
// asked for: the record's identifier (its time stamp and the hash computed
// here) must be wanted from the sending peer (within the peer's, its
// address's and all addresses' span budgets when only a span wants it), not
// yet held by the sync storage, on the service's topics and accepted by the
// validation function; anything else is dropped with a Debug record
// "unsolicited transfer message" and counted by reason in
// `total_transfer_messages_rejected` (a peer's, or an address's, first push
// past its span budget, or past the total, is also logged at Warn). A record
// that cannot be decoded, or that the archive's ingress fails on, is
// skipped, counted in `total_sync_errors` and logged at Error for the first of
// its kind from each source address. Each archived message's identifier goes
// to reconciliation through the ids queue.
//
// What a peer can make it hold, receiving: a record of at most 153,600 bytes
// (a longer one ends the session), read within `ReadTimeout` (30 s; a stalled
// or idle stream is closed, and the sender replaces a stream it finds closed);
// `MaxInboundPerPeer` inbound streams per peer, `MaxInboundPerAddress` per
// source address and `MaxInboundStreams` in all (a further one is closed at
// once, counted in `total_sync_streams_refused`); the ids queue's bound makes
// the receiver wait.
//
// Sending: a peer that stops reading must stall only its own transfer, so each
// peer has its own queue and sender, and each record must be taken within
// `WriteTimeout` (30 s): past it the stream is reset, the peer's queued entries
// are dropped (counted as "transfer_stalled") and the peer is left alone for
// `DeadPeerPause` (60 s), as after a failed dial. Queued entries are bounded
// per peer (`MaxQueuedPerPeer`), per source address of the peer's connection
// (`MaxQueuedPerAddress`) and in all (`MaxQueued`), an entry without room being
// dropped and counted in `total_sync_entries_dropped`; at most `MaxSenders`
// senders run at once and `MaxSendersPerAddress` for one address, the other
// peers' queues waiting their turn. A sender keeps its stream, and its place,
// for `SenderLinger` after its queue empties, for the next round trip's
// entries, then closes it. Refusals are logged once per address.
//
// `stopWait` cancels and awaits the loops, senders and sessions and resets the
// outbound streams; a later start starts fresh loops. Belongs to the node's
// event loop; the archive, the queues and the wanted set are shared with
// reconciliation.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "dravent/taskset.h"
#include "foundation/once_per_peer.h"
#include "libp2p/utils/inbound_slots.h"
#include "ravo/node/ports/archive_ports.h"
#include "ravo/node/ports/aux_ports.h"
#include "ravo/ravo_store_sync/reconciliation.h"

namespace ravo {

class SyncTransfer final : public SyncTransferPort {
 public:
  static constexpr int64_t MaxRecordBytes = 153'600;
  static constexpr Duration DeadPeerPause = seconds(60);
  static constexpr Duration ReadTimeout = seconds(30);
  // The largest record over a slow link, with room to spare: what a peer has
  // not taken by then it is not reading.
  static constexpr Duration WriteTimeout = seconds(30);
  // Two, so that a sender replacing its stream is not refused while the old
  // one is still being closed here.
  static constexpr size_t MaxInboundPerPeer = 2;
  static constexpr size_t MaxInboundStreams = 32;
  // An eighth: one host of four addresses leaves the other half to the rest,
  // and two peers of one address each still replace a stream.
  static constexpr size_t MaxInboundPerAddress = MaxInboundStreams / 8;
  // As many as a peer of this kind keeps wants of one peer for.
  static constexpr size_t MaxQueuedPerPeer = WantedSet::DefaultPerPeer;
  // One peer's: the peers of one address share what one peer may have queued.
  static constexpr size_t MaxQueuedPerAddress = MaxQueuedPerPeer;
  // Eight addresses' shares: one host of four leaves the other half to the rest.
  static constexpr size_t MaxQueued = 8 * MaxQueuedPerAddress;
  static constexpr size_t MaxSenders = 16;
  // An eighth: one host of four addresses leaves the other half to the rest.
  static constexpr size_t MaxSendersPerAddress = MaxSenders / 8;
  // Longer than a round trip of a session, shorter than the receiver's idle limit.
  static constexpr Duration SenderLinger = seconds(2);

  using Validate = SyncValidate;

  struct Links {
    Rc<ArchivePort> archive;
    // A transfer stream to the peer, or nullopt after at most 10 s.
    std::function<Future<std::optional<Rc<Connection>>, CancelOnly>(PeerId)> dial;
    Rc<SyncIdsQueue> ids;
    Rc<AsyncQueue<PeerId>> localWants;
    Rc<AsyncQueue<std::pair<PeerId, RavoMessageHash>>> remoteNeeds;
    Rc<WantedSet> wanted;
    // Whether the sync storage already holds the identifier.
    std::function<bool(const SyncID&)> stored;
    std::set<PubsubTopic> pubsubTopics;    // empty: any
    std::set<ContentTopic> contentTopics;  // empty: any
    Validate validate;
    std::function<Moment()> monotonicClock;
    PeerId localPeer;  // for log records
    Duration readTimeout = ReadTimeout;
    // The source address (`sourceAddressOf`) of the peer's connection, under
    // which its queue and sender are counted; empty: every peer as `NoIpSource`.
    std::function<std::string(const PeerId&)> addressOf;
  };

  static Rc<SyncTransfer> create(Links links);

  Future<void> startSync() override;
  Future<void> stopSync() override { return stopWait(); }
  Future<void> stopWait();

  // How long a record may wait for its peer to take it.
  Duration writeTimeout = WriteTimeout;

  // The entries queued and the senders running, in all.
  size_t queued() const { return queued_; }
  size_t sendersRunning() const { return senders_; }

 private:
  SyncTransfer() = default;
  Future<void> serveInbound(Rc<Connection> conn);
  Future<void, Raises<>> receive(Rc<Connection> conn, InboundSlots::Slot slot);
  // Why a received record of `bytes` is not archived ("unsolicited",
  // "span_budget", "stored", "topic", "invalid" with the validation's text in
  // `why`), or nullptr to archive it.
  Future<const char*> refusal(PeerId from, PubsubTopic topic, RavoMessage msg, SyncID id,
                              size_t bytes, std::string* why);
  Future<void> needsReceiverLoop();
  Future<void> wantsReceiverLoop();

  // One peer's entries and its stream. Kept while it has entries or a sender.
  struct Outbox {
    std::string address;
    std::deque<RavoMessageHash> hashes;
    Rc<Connection> conn;
    bool sending = false;
    // Fired when an entry is queued for a lingering sender.
    Rc<AsyncEvent> more = newAsyncEvent();
  };
  enum class Sent { Done, Skipped, Failed, Stalled, Unreachable };
  // Queues one entry, or drops it without room.
  void enqueue(const PeerId& peer, const RavoMessageHash& hash);
  // Starts the senders of waiting peers, within the senders' shares.
  void startSenders();
  void startWaitingSenders();
  Future<void, Raises<>> sender(PeerId peer);
  Future<Sent> sendOne(const PeerId& peer, Outbox& out, RavoMessageHash hash);
  // Drops the queue of `out`, counting its entries under `reason` unless null.
  void dropQueue(Outbox& out, const char* reason);
  // Takes `n` entries of `address` off the counts of what is queued.
  void unqueue(const std::string& address, size_t n);
  // Whether the peer is left alone; `pause` leaves it alone for `DeadPeerPause`.
  bool dead(const PeerId& peer);
  void pause(const PeerId& peer);
  void refused(const char* reason, const std::string& address, const PeerId& peer);

  Links links_;
  std::unordered_map<PeerId, Outbox> outboxes_;
  // Peers with entries and no sender, by address, and the addresses that have
  // such peers in turn.
  std::unordered_map<std::string, std::deque<PeerId>> waiting_;
  std::deque<std::string> waitingAddresses_;
  std::unordered_map<std::string, size_t> queuedFrom_, sendersFrom_;
  size_t queued_ = 0, senders_ = 0;
  bool starting_ = false, startAgain_ = false;
  std::unordered_map<PeerId, Moment> deadUntil_;
  Rc<InboundSlots> inbound_ =
      makeRc<InboundSlots>(MaxInboundPerPeer, MaxInboundPerAddress, MaxInboundStreams);
  // The refusals and record errors already logged, by kind and address (or
  // peer).
  OncePerPeer refusalsLogged_;
  Rc<TaskSet> loops_ = makeRc<TaskSet>();
  Rc<TaskSet> sessions_ = makeRc<TaskSet>();
  Rc<TaskSet> sendersTasks_ = makeRc<TaskSet>();
  bool running_ = false;
};

}  // namespace ravo

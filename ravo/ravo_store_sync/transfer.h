// `SyncTransfer`: the transfer service of "/jiv/ravo/transfer/1.0.0". As
// sender it takes each (peer, hash) that reconciliation found the peer to lack,
// fetches the message from the archive and writes it on one reused outbound
// stream per peer. As receiver it reads the records of each inbound stream and
// archives only what this node asked for: the record's identifier (its time
// stamp and the hash computed here) must be wanted from the sending peer
// (within the peer's span budget when only a span wants it), not yet held by
// the sync storage, on the service's topics and accepted by the validation
// function; anything else is dropped with a Debug record "unsolicited
// transfer message" and counted by reason in
// `total_transfer_messages_rejected` (a peer's first push past its span
// budget is also logged at Warn). Each archived message's identifier goes to
// reconciliation through the ids queue.
//
// Bounds: a record of at most 153,600 bytes (a longer one ends the session),
// read within `ReadTimeout` (30 s; a stalled or idle stream is closed, and the
// sender replaces a stream it finds closed); `MaxInboundPerPeer` inbound
// streams per peer and `MaxInboundStreams` in all (a further one is closed at
// once); after a failed dial a peer's queued entries are dropped for
// `DeadPeerPause` (60 s), so one dead peer does not stall every other; the ids
// queue's bound makes the receiver wait.
//
// `stopWait` cancels and awaits the loops and sessions and closes the outbound
// streams; a later start starts fresh loops. Belongs to the node's event loop;
// the archive, the queues and the wanted set are shared with reconciliation.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "dravent/taskset.h"
#include "ravo/node/ports/archive_ports.h"
#include "ravo/node/ports/aux_ports.h"
#include "ravo/ravo_store_sync/inbound_slots.h"
#include "ravo/ravo_store_sync/reconciliation.h"

namespace ravo {

class SyncTransfer final : public SyncTransferPort {
 public:
  static constexpr int64_t MaxRecordBytes = 153'600;
  static constexpr Duration DeadPeerPause = seconds(60);
  static constexpr Duration ReadTimeout = seconds(30);
  // Two, so that a sender replacing its stream is not refused while the old
  // one is still being closed here.
  static constexpr size_t MaxInboundPerPeer = 2;
  static constexpr size_t MaxInboundStreams = 32;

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
  };

  static Rc<SyncTransfer> create(Links links);

  Future<void> startSync() override;
  Future<void> stopSync() override { return stopWait(); }
  Future<void> stopWait();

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
  Future<void> sendOne(PeerId peer, RavoMessageHash hash);

  Links links_;
  std::unordered_map<PeerId, Rc<Connection>> outSessions_;
  std::unordered_map<PeerId, Moment> deadUntil_;
  Rc<InboundSlots> inbound_ = makeRc<InboundSlots>(MaxInboundPerPeer, MaxInboundStreams);
  Rc<TaskSet> loops_ = makeRc<TaskSet>();
  Rc<TaskSet> sessions_ = makeRc<TaskSet>();
  bool running_ = false;
};

}  // namespace ravo

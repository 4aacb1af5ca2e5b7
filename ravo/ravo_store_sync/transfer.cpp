/*
 * Pushes messages that peers need and takes in the ones this node wanted. Outbound, hashes popped
 * from a queue wait in one outbox per peer, and a bounded number of sender tasks, shared out by
 * address, read each message from the archive and write it to the peer's stream. Inbound, a stream
 * needs a slot; its records are checked against the wanted set, the topics and the validator, then
 * archived, and their identifiers are queued for the sync storage. Senders start only between
 * `startSync` and `stopWait`, which ends the loops first, then the senders, then the sessions.
 */
#include "ravo/ravo_store_sync/transfer.h"

#include <utility>

#include "dravent/asyncfutures.h"
#include "dravent/errors.h"
#include "foundation/quillspire/log.h"
#include "libp2p/muxers/muxer.h"
#include "libp2p/source_address.h"
#include "ravo/ravo_store_sync/codec.h"
#include "ravo/ravo_store_sync/protocols_metrics.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo transfer");

Rc<SyncTransfer> SyncTransfer::create(Links links) {
  RAVO_LOG_TOPICS("ravo node");
  Rc<SyncTransfer> self(new SyncTransfer());
  self->links_ = std::move(links);
  self->codecs = {std::string(SyncTransferCodec)};
  // The handler is kept by the service itself, so it captures a plain pointer: a counted one would
  // keep the service alive through its own handler. `serveInbound` takes a counted reference for
  // as long as it runs.
  SyncTransfer* raw = self.get();
  self->setHandler([raw](Rc<Connection> conn, std::string) { return raw->serveInbound(conn); });
  RAVO_INFO("Store Transfer protocol initialized");
  return self;
}

void SyncTransfer::refused(const char* reason, const std::string& address, const PeerId& peer) {
  incCounter(totalSyncStreamsRefused(), {"transfer", reason});
  const std::string_view r(reason);
  // Only a peer at its own share is keyed by its id. Other reasons are keyed by address, so many
  // peer ids behind one host give one key, such as "write_timeout" followed by the address. The
  // counter above is raised for every refusal, logged or not.
  const std::string key = std::string(r) + " " + (r == "peer_share" ? toString(peer) : address);
  if (!refusalsLogged_.first(key)) return;
  if (r == "write_timeout")
    RAVO_INFO("Resetting transfer streams whose peer stopped taking records", (address, address),
              (remote, shortLog(peer)), (timeout, toString(writeTimeout)),
              (pause, toString(DeadPeerPause)));
  else
    RAVO_INFO("Refusing transfer streams beyond the inbound streams' shares", (reason, reason),
              (address, address), (remote, shortLog(peer)), (per_peer, MaxInboundPerPeer),
              (per_address, MaxInboundPerAddress), (total, MaxInboundStreams));
}

Future<void> SyncTransfer::serveInbound(Rc<Connection> conn) {
  Rc<SyncTransfer> self(this);
  const std::string address = sourceAddressOf(*conn);
  auto acquired = inbound_->acquire(conn->peerId, address);
  if (!acquired.slot) {
    RAVO_DEBUG("transfer stream refused", (remote, shortLog(conn->peerId)), (address, address),
               (reason, acquired.refused));
    refused(acquired.refused, address, conn->peerId);
    co_await halfCloseWithin(conn, writeTimeout);
    co_return;
  }
  // The slot moves into the session, so the peer's and the address's shares stay taken until the
  // session ends, not merely until this handler does.
  auto session = receive(conn, std::move(*acquired.slot));
  // Owned by the service so that its stop ends it; the stream is closed once
  // the handler returns, so the handler waits too.
  sessions_->add(session);
  co_await awaitFinished(session);
}

// Returns null when the record may be archived, otherwise the reason used as metric label. The
// arguments are copies because the validator may suspend; `why` must outlive the call and is
// written only for "invalid".
Future<const char*> SyncTransfer::refusal(PeerId from, PubsubTopic topic, RavoMessage msg,
                                          SyncID id, size_t bytes, std::string* why) {
  Rc<SyncTransfer> self(this);
  // The wanted set is asked before the other checks, with the record's encoded size, so a record
  // refused below as "stored" or "topic" has already been through the budgets. The `First` cases
  // differ from their plain ones only by the warning and fall through to the same reason.
  switch (links_.wanted->take(from, id, bytes, links_.monotonicClock())) {
    case WantedSet::Take::Wanted:
      break;
    case WantedSet::Take::Unsolicited:
      co_return "unsolicited";
    case WantedSet::Take::FirstOverBudget:
      RAVO_WARN("transfer span budget spent, refusing the peer's further pushes",
                (remote, shortLog(from)), (messages, links_.wanted->spanBudget().messages),
                (bytes, links_.wanted->spanBudget().bytes));
      [[fallthrough]];
    case WantedSet::Take::OverBudget:
      co_return "span_budget";
    case WantedSet::Take::FirstAddressOverBudget:
      RAVO_WARN("transfer span budget of an address spent, refusing its peers' further pushes",
                (remote, shortLog(from)), (messages, links_.wanted->addressSpanBudget().messages),
                (bytes, links_.wanted->addressSpanBudget().bytes));
      [[fallthrough]];
    case WantedSet::Take::AddressOverBudget:
      co_return "address_span_budget";
    case WantedSet::Take::FirstTotalOverBudget:
      RAVO_WARN("transfer span budget of all addresses spent, refusing an address's further pushes",
                (remote, shortLog(from)), (messages, links_.wanted->totalSpanBudget().messages),
                (bytes, links_.wanted->totalSpanBudget().bytes));
      [[fallthrough]];
    case WantedSet::Take::TotalOverBudget:
      co_return "total_span_budget";
  }
  // The cheap checks come before the validator, which is the one step here that can wait.
  if (links_.stored && links_.stored(id)) co_return "stored";
  // An empty topic set restricts nothing. With no pubsub topics and the content topics {"/a"}, a
  // record on "/b" is refused and one on "/a" passes whatever its pubsub topic.
  if ((!links_.pubsubTopics.empty() && !links_.pubsubTopics.contains(topic)) ||
      (!links_.contentTopics.empty() && !links_.contentTopics.contains(msg.contentTopic)))
    co_return "topic";
  if (links_.validate) {
    auto valid = co_await links_.validate(std::move(topic), std::move(msg));
    if (valid.isErr()) {
      *why = valid.error();
      co_return "invalid";
    }
  }
  co_return nullptr;
}

// `slot` is held until the session ends.
Future<void, Raises<>> SyncTransfer::receive(Rc<Connection> conn,
                                             [[maybe_unused]] InboundSlots::Slot slot) {
  const PeerId remote = conn->peerId;
  const std::string address = sourceAddressOf(*conn);
  // Cancellation is only noted inside the loop and acted on after it, so that the stream is reset
  // in one place before the error is thrown on.
  bool cancelled = false;
  for (;;) {
    auto reading = wait(conn->readLp(MaxRecordBytes), links_.readTimeout);
    co_await awaitFinished(reading);
    if (reading.cancelled()) cancelled = true;
    // A read that fails or times out ends the session in the ordinary way, with a close; only
    // cancellation leads to the reset.
    if (!reading.completed()) break;
    Bytes body = std::move(reading.value());
    incCounter(totalBytesExchanged(), {"transfer", "receive"}, static_cast<double>(body.size()));
    auto decoded = decodeRavoMessageAndTopic(body);
    if (decoded.isErr()) {
      incCounter(totalSyncErrors(), {"transfer", "decoding"});
      if (refusalsLogged_.first("decoding " + address))
        RAVO_ERROR("decoding error", (address, address), (remote_peer_id, shortLog(remote)),
                   (error, toString(decoded.error())),
                   (further, "from this address counted in total_sync_errors"));
      else
        RAVO_DEBUG("decoding error", (address, address), (remote_peer_id, shortLog(remote)),
                   (error, toString(decoded.error())));
      // The length prefix has already delimited the bad record, so the next one can still be read
      // and the session goes on.
      continue;
    }
    incCounter(totalTransferMessagesExchanged(), {"receive"});
    RavoMessageAndTopic record = std::move(decoded.value());
    // The hash is computed from the topic and message received, so the identifier checked against
    // the wanted set belongs to this very content and is not something the peer states.
    RavoMessageHash hash = computeMessageHash(record.pubsub, record.message);
    SyncID id{record.message.timestamp, hash};
    std::string why;
    auto refusing = refusal(remote, record.pubsub, record.message, id, body.size(), &why);
    co_await awaitFinished(refusing);
    if (refusing.cancelled()) {
      cancelled = true;
      break;
    }
    // A check that throws counts as "invalid", like a validator that returns an error. Refused
    // records are counted and skipped; they do not end the session.
    const char* reason = refusing.failed() ? "invalid" : refusing.value();
    if (refusing.failed()) why = errorMsg(refusing.error());
    if (reason) {
      RAVO_DEBUG("unsolicited transfer message", (remote, shortLog(remote)), (reason, reason),
                 (msg_hash, toHex(hash.data)), (error, why));
      incCounter(totalTransferMessagesRejected(), {reason});
      continue;
    }
    auto ingress = links_.archive->syncMessageIngress(hash, record.pubsub, record.message);
    co_await awaitFinished(ingress);
    if (ingress.cancelled()) {
      cancelled = true;
      break;
    }
    if (ingress.failed()) {
      incCounter(totalSyncErrors(), {"transfer", "ingress"});
      if (refusalsLogged_.first("ingress " + address))
        RAVO_ERROR("syncMessageIngress failed", (address, address),
                   (remote_peer_id, shortLog(remote)), (error, errorMsg(ingress.error())),
                   (further, "from this address counted in total_sync_errors"));
      else
        RAVO_DEBUG("syncMessageIngress failed", (address, address),
                   (remote_peer_id, shortLog(remote)), (error, errorMsg(ingress.error())));
      continue;
    }
    if (ingress.value().isErr()) {
      // What the archive already holds (a store resume archives past the sync
      // storage) still enters the storage, or every session would ask again.
      ArchiveQuery held;
      held.hashes = {hash};
      auto found = links_.archive->findMessages(held);
      co_await awaitFinished(found);
      if (found.cancelled()) {
        cancelled = true;
        break;
      }
      // The lookup must complete, succeed and return the hash. If it fails, the message counts as
      // not archived and its identifier is not queued.
      bool archived = found.completed() && found.value().isOk() && !found.value().value().hashes.empty();
      if (!archived) {
        RAVO_ERROR("failed to archive message", (error, ingress.value().error()));
        continue;
      }
      RAVO_DEBUG("message already archived", (msg_hash, toHex(hash.data)),
                 (error, ingress.value().error()));
    }
    // Reached only when the archive has taken the message or already held it, so no identifier is
    // passed on for a record that was refused or could not be archived.
    auto queued = links_.ids->addLast({id, record.pubsub, record.message.contentTopic});
    co_await awaitFinished(queued);
    if (queued.cancelled()) {
      cancelled = true;
      break;
    }
  }
  if (cancelled) {
    // The reset comes before the throw, so whoever cancelled the session and waits for it finds
    // the stream already dealt with.
    co_await resetStream(conn);
    throw CancelledError();
  }
  co_await conn->close();
  RAVO_DEBUG("transfer session ended", (local, shortLog(links_.localPeer)),
             (remote, shortLog(remote)));
}

// A pause ends at its exact deadline: one set at 100 for 30 holds at 129 and is over at 130. The
// expired entry is removed by the lookup that notices it.
bool SyncTransfer::dead(const PeerId& peer) {
  auto it = deadUntil_.find(peer);
  if (it == deadUntil_.end()) return false;
  if (links_.monotonicClock() < it->second) return true;
  deadUntil_.erase(it);
  return false;
}

void SyncTransfer::enqueue(const PeerId& peer, const RavoMessageHash& hash) {
  if (dead(peer)) return;
  auto it = outboxes_.find(peer);
  // An existing outbox keeps the address it was created with. The per-address counts are raised
  // and lowered under that name, so they still balance if the peer's address changes meanwhile.
  const std::string address = it != outboxes_.end() ? it->second.address
                              : links_.addressOf   ? links_.addressOf(peer)
                                                   : std::string(NoIpSource);
  const char* full = nullptr;
  // The limits are tested from the widest to the narrowest, and the first one reached names the
  // drop. Testing before the outbox is created means that a dropped entry leaves no empty outbox
  // behind.
  if (queued_ >= MaxQueued)
    full = "transfer_total";
  else if (auto from = queuedFrom_.find(address);
           from != queuedFrom_.end() && from->second >= MaxQueuedPerAddress)
    full = "transfer_address";
  else if (it != outboxes_.end() && it->second.hashes.size() >= MaxQueuedPerPeer)
    full = "transfer_peer";
  if (full) {
    incCounter(totalSyncEntriesDropped(), {full});
    if (full == std::string_view("transfer_address") &&
        refusalsLogged_.first("transfer_address " + address))
      RAVO_INFO("Dropping entries beyond an address's share of the transfer queues",
                (address, address), (remote, shortLog(peer)), (per_address, MaxQueuedPerAddress),
                (total, MaxQueued));
    return;
  }
  if (it == outboxes_.end()) {
    it = outboxes_.emplace(peer, Outbox{}).first;
    it->second.address = address;
  }
  Outbox& out = it->second;
  const bool wasEmpty = out.hashes.empty();
  out.hashes.push_back(hash);
  ++queued_;
  ++queuedFrom_[address];
  // A running sender is woken in case it lingers on an empty queue. Without one, only the first
  // entry makes the peer wait for a sender; with later entries it is already in `waiting_`, and
  // adding it again would list it twice.
  if (out.sending) {
    out.more->fire();
  } else if (wasEmpty) {
    auto& peers = waiting_[address];
    // An address stands in `waitingAddresses_` once while it has waiting peers, so it is added
    // only when its list was empty.
    if (peers.empty()) waitingAddresses_.push_back(address);
    peers.push_back(peer);
    startSenders();
  }
}

// Empties a peer's queue and lowers the shared counts with it. A null reason drops the entries
// without counting them as dropped, as cancellation and stop do.
void SyncTransfer::dropQueue(Outbox& out, const char* reason) {
  if (out.hashes.empty()) return;
  const size_t n = out.hashes.size();
  if (reason) incCounter(totalSyncEntriesDropped(), {reason}, static_cast<double>(n));
  unqueue(out.address, n);
  out.hashes.clear();
}

// `n` must not exceed what is counted for the address, as the counts are unsigned. An address that
// reaches zero is erased, so the table holds only addresses with queued entries.
void SyncTransfer::unqueue(const std::string& address, size_t n) {
  queued_ -= n;
  if (auto from = queuedFrom_.find(address); from != queuedFrom_.end() && (from->second -= n) == 0)
    queuedFrom_.erase(from);
}

void SyncTransfer::startSenders() {
  // A sender runs until its first wait when it is started, and may end there
  // and start others: the outer call goes on with what the inner one found.
  if (starting_) {
    startAgain_ = true;
    return;
  }
  starting_ = true;
  do {
    // Cleared before the pass, so that a request made during it is seen by the loop condition and
    // brings another pass.
    startAgain_ = false;
    startWaitingSenders();
  } while (startAgain_);
  starting_ = false;
}

void SyncTransfer::startWaitingSenders() {
  // Each address in turn, skipping those at their share, so that no host's
  // peers take every sender.
  for (size_t turns = waitingAddresses_.size(); turns > 0 && running_ && senders_ < MaxSenders;
       --turns) {
    std::string address = std::move(waitingAddresses_.front());
    waitingAddresses_.pop_front();
    auto peers = waiting_.find(address);
    if (peers == waiting_.end()) continue;
    auto from = sendersFrom_.find(address);
    if (from == sendersFrom_.end() || from->second < MaxSendersPerAddress) {
      PeerId peer = std::move(peers->second.front());
      peers->second.pop_front();
      const bool more = !peers->second.empty();
      if (!more) waiting_.erase(peers);
      // Back in turn before the sender runs, which may end and make its own
      // peer wait again.
      if (more) waitingAddresses_.push_back(address);
      auto out = outboxes_.find(peer);
      if (out != outboxes_.end() && !out->second.sending && !out->second.hashes.empty()) {
        // The flag and both counts are set before the sender is created: it runs at once up to its
        // first wait and may already undo them before `add` is reached.
        out->second.sending = true;
        ++senders_;
        ++sendersFrom_[address];
        sendersTasks_->add(sender(peer));
      }
    } else {
      waitingAddresses_.push_back(std::move(address));
    }
  }
}

void SyncTransfer::pause(const PeerId& peer) {
  const Moment now = links_.monotonicClock();
  // Peer ids cost nothing: the pauses that are over go before the table grows.
  if (deadUntil_.size() >= 1024) std::erase_if(deadUntil_, [&](const auto& kv) { return kv.second <= now; });
  // A new pause replaces an earlier one and is counted from now.
  deadUntil_[peer] = now + DeadPeerPause;
}

// Drains one peer's outbox over a stream it keeps between messages. It ends when the queue stays
// empty, the peer stalls or cannot be reached, or it is cancelled; it then gives back its share
// and lets waiting peers have it.
Future<void, Raises<>> SyncTransfer::sender(PeerId peer) {
  Rc<SyncTransfer> self(this);
  // Node-based: the reference stays valid while the entry is kept, and the
  // entry is kept while its sender runs.
  Outbox& out = outboxes_.at(peer);
  const std::string address = out.address;
  bool cancelled = false;
  for (;;) {
    if (out.hashes.empty()) {
      // Lingering only pays while there is an open stream to reuse.
      if (!out.conn || out.conn->closed() || out.conn->isClosedRemotely) break;
      // Nothing can run between the empty check and this clear, so no entry's wake-up is lost.
      // After the wait the queue itself is checked, not whether the wait timed out.
      out.more->clear();
      auto lingering = withTimeout(out.more->wait(), SenderLinger);
      co_await awaitFinished(lingering);
      if (lingering.cancelled()) {
        cancelled = true;
        break;
      }
      if (out.hashes.empty()) break;
    }
    RavoMessageHash hash = out.hashes.front();
    // The entry leaves the queue before it is sent, so its place in the limits is free at once,
    // and a failed send is not tried again.
    out.hashes.pop_front();
    unqueue(address, 1);
    auto sending = sendOne(peer, out, hash);
    co_await awaitFinished(sending);
    if (sending.cancelled()) {
      cancelled = true;
      break;
    }
    if (sending.failed()) {
      RAVO_ERROR("failed to send message", (error, errorMsg(sending.error())));
      continue;
    }
    if (sending.value() == Sent::Stalled) {
      // The rest of the queue would meet the same full window, so it is dropped and the peer
      // paused; `enqueue` ignores the peer until the pause is over. For an unreachable peer
      // `sendOne` has already set the pause.
      dropQueue(out, "transfer_stalled");
      pause(peer);
      break;
    }
    if (sending.value() == Sent::Unreachable) {
      // Left alone for the pause, as every entry queued for it meanwhile.
      dropQueue(out, "transfer_unreachable");
      break;
    }
  }
  // `sending` stays true while the stream closes, so entries arriving now only join the queue and
  // no second sender starts for the peer.
  if (Rc<Connection> conn = std::exchange(out.conn, nullptr)) {
    if (cancelled) {
      co_await resetStream(conn);
    } else {
      auto closing = halfCloseWithin(conn, writeTimeout);
      co_await awaitFinished(closing);
      cancelled = closing.cancelled();
    }
  }
  out.sending = false;
  // The share is returned after the stream is closed or reset, so the sender limits also cover
  // streams that are still closing.
  --senders_;
  if (auto from = sendersFrom_.find(address); from != sendersFrom_.end() && --from->second == 0)
    sendersFrom_.erase(from);
  if (cancelled) {
    dropQueue(out, nullptr);
    // Erasing the entry ends the life of `out`; from here on only the copied `peer` and `address`
    // may be used.
    outboxes_.erase(peer);
    throw CancelledError();
  }
  // Entries queued while the stream was being closed wait for a sender again.
  if (out.hashes.empty()) {
    outboxes_.erase(peer);
  } else {
    auto& peers = waiting_[address];
    if (peers.empty()) waitingAddresses_.push_back(address);
    peers.push_back(peer);
  }
  // Comes last because it may at once start a new sender for this same peer, which takes over the
  // outbox.
  startSenders();
}

// Sends one message, opening the stream if needed. After `Skipped` the stream is kept, after
// `Failed` the next entry opens a new one, and `Stalled` and `Unreachable` make the sender give up
// the queue.
Future<SyncTransfer::Sent> SyncTransfer::sendOne(const PeerId& peer, Outbox& out,
                                                  RavoMessageHash hash) {
  Rc<SyncTransfer> self(this);
  if (!out.conn || out.conn->closed() || out.conn->isClosedRemotely) {
    if (Rc<Connection> old = std::exchange(out.conn, nullptr))
      co_await halfCloseWithin(old, writeTimeout);
    RAVO_DEBUG("opening transfer connection to remote peer", (my_peer_id, shortLog(links_.localPeer)),
               (remote_peer_id, shortLog(peer)));
    auto dialed = co_await links_.dial(peer);
    if (!dialed) {
      RAVO_ERROR("failed to establish transfer connection",
                 (error, "fail to dial remote " + toString(peer)));
      pause(peer);
      co_return Sent::Unreachable;
    }
    RAVO_DEBUG("transfer session initialized", (local, shortLog(links_.localPeer)),
               (remote, shortLog((*dialed)->peerId)));
    out.conn = *dialed;
  }
  // A counted copy keeps the stream alive across the waits below, even when the outbox lets go of
  // it.
  Rc<Connection> conn = out.conn;
  // The queue holds hashes only, so the message is read when its turn comes; one that the archive
  // no longer returns is skipped.
  ArchiveQuery query;
  query.includeData = true;
  query.hashes = {hash};
  ArchiveResult found = co_await links_.archive->findMessages(query);
  if (found.isErr()) {
    RAVO_ERROR("failed to query archive", (error, toString(found.error())));
    co_return Sent::Skipped;
  }
  if (found.value().messages.empty() || found.value().topics.empty()) {
    RAVO_ERROR("failed to fetch message from db");
    co_return Sent::Skipped;
  }
  RavoMessageAndTopic record{found.value().topics[0], found.value().messages[0]};
  RAVO_TRACE("sending transfer message", (my_peer_id, shortLog(links_.localPeer)),
             (remote_peer_id, shortLog(peer)), (msg, toString(record.message)));
  Bytes bytes = encode(record).buffer;
  // Bytes are counted when the record is handed to the stream, the message only once its write has
  // finished.
  incCounter(totalBytesExchanged(), {"transfer", "sent"}, static_cast<double>(bytes.size()));
  auto writing = wait(conn->writeLp(std::move(bytes)), writeTimeout);
  co_await awaitFinished(writing);
  // The stream is left in the outbox here, since the cancelled sender resets it.
  if (writing.cancelled()) throw CancelledError();
  if (writing.failed() && isAsyncTimeout(writing.error())) {
    // Closing would leave the record queued behind the peer's window.
    if (out.conn == conn) out.conn = nullptr;
    co_await resetStream(conn);
    refused("write_timeout", out.address, peer);
    co_return Sent::Stalled;
  }
  if (writing.failed()) {
    if (out.conn == conn) out.conn = nullptr;
    co_await halfCloseWithin(conn, writeTimeout);
    RAVO_ERROR("failed to send message",
               (error, "remote " + toString(conn->peerId) + " connection write error: " +
                           errorMsg(writing.error())));
    co_return Sent::Failed;
  }
  incCounter(totalTransferMessagesExchanged(), {"sent"});
  co_return Sent::Done;
}

Future<void> SyncTransfer::needsReceiverLoop() {
  Rc<SyncTransfer> self(this);
  for (;;) {
    auto [peer, hash] = co_await links_.remoteNeeds->popFirst();
    // `enqueue` does not wait: at a limit it drops the entry, so a slow peer cannot hold up the
    // needs of the others.
    enqueue(peer, hash);
  }
}

Future<void> SyncTransfer::wantsReceiverLoop() {
  Rc<SyncTransfer> self(this);
  // The entries are taken and discarded, which keeps the queue from filling up.
  for (;;) (void)co_await links_.localWants->popFirst();
}

namespace {

// Passes cancellation on but turns a failure into a log line, after which the loop stays ended.
Future<void, Raises<>> ownedLoop(Future<void> loop, const char* name) {
  co_await awaitFinished(loop);
  if (loop.cancelled()) throw CancelledError();
  if (loop.failed()) RAVO_ERROR("store sync loop failed", (loop, name), (error, errorMsg(loop.error())));
}

}  // namespace

Future<void> SyncTransfer::startSync() {
  // A second start does nothing; otherwise two pairs of loops would pop from the same queues.
  if (running_) co_return;
  // Set before the loops are created, as an entry already queued may be handled at once and no
  // sender starts while this is false.
  running_ = true;
  loops_->add(ownedLoop(wantsReceiverLoop(), "wants receiver"));
  loops_->add(ownedLoop(needsReceiverLoop(), "needs receiver"));
  RAVO_INFO("Store Sync Transfer protocol started");
}

Future<void> SyncTransfer::stopWait() {
  Rc<SyncTransfer> self(this);
  // Cleared first, so that a sender ending during the stop cannot start another. The loops go
  // before the senders, so that no new entry arrives while those are being ended.
  running_ = false;
  co_await loops_->cancelAndWaitAll();
  co_await sendersTasks_->cancelAndWaitAll();
  co_await sessions_->cancelAndWaitAll();
  // The senders reset their streams and dropped their queues; what is left
  // waited for a sender.
  for (auto& [_, out] : outboxes_) dropQueue(out, nullptr);
  // The loop above took the remaining entries out of the shared counts, so clearing the tables
  // leaves nothing counted that is no longer queued.
  outboxes_.clear();
  waiting_.clear();
  waitingAddresses_.clear();
  RAVO_INFO("Store Sync Transfer protocol stopped");
}

}  // namespace ravo

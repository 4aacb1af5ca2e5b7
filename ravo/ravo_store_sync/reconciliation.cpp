/*
 * Reconciles this node's set of message ids with another store node's, range by range, and keeps
 * the storage that is compared. The storage is filled from the archive, grows through
 * messageIngress and is pruned on a timer. Whichever side opened the stream, a session is the loop
 * in processRequest: read a payload, compare it, record wants, queue needs and answer, until a
 * payload in either direction is settled. Sessions share one SyncExchange, and with it the
 * storage, the wanted set, the queues and the reply budget. The service comes from create;
 * startSync then runs its loops, and stopWait ends loops and inbound sessions.
 */
#include "ravo/ravo_store_sync/reconciliation.h"

#include <algorithm>
#include <string_view>

#include "dravent/asyncfutures.h"
#include "dravent/errors.h"
#include "foundation/quillspire/log.h"
#include "libp2p/muxers/muxer.h"
#include "libp2p/source_address.h"
#include "ravo/ravo_store_sync/codec.h"
#include "ravo/ravo_store_sync/protocols_metrics.h"
#include "ravo/ravo_store_sync/storage/seq_storage.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo reconciliation");

namespace {

// Intersects `named` with `mine` when both are set; takes `mine` when only it
// is; false when the intersection is empty.
bool narrow(std::vector<std::string>& named, const std::set<std::string>& mine) {
  if (mine.empty()) return true;
  if (named.empty()) {
    named.assign(mine.begin(), mine.end());
    return true;
  }
  // Walking the sorted set gives each shared topic once and in order, whatever the peer repeated:
  // [b, c, b] against {a, b} becomes [b]. An empty result has to be reported as false, since an
  // empty list left in the payload would read as no restriction.
  std::vector<std::string> shared;
  for (const auto& t : mine)
    if (std::find(named.begin(), named.end(), t) != named.end()) shared.push_back(t);
  named = std::move(shared);
  return !named.empty();
}

std::string remoteText(const PeerId& peer) {
  return "remote " + toString(peer);
}

void pushDropping(AsyncQueue<PeerId>& queue, const PeerId& peer) {
  // A full queue loses the entry instead of making the session wait for a reader. Nothing suspends
  // between the check and the push, so the place found is still free.
  if (queue.full())
    incCounter(totalSyncEntriesDropped(), {"local_wants"});
  else
    queue.addLastNoWait(peer);
}

// The failure text of a session whose answer its peer did not take: already
// counted and logged where the stream was reset, so not again as an error.
constexpr std::string_view AnswerNotTaken = " answer not taken within ";

// Counts a stream refused or reset by a bound, and logs the first of each
// reason from each address (from each peer for its own share).
void refused(SyncExchange& ex, const char* reason, const std::string& address,
             const PeerId& peer) {
  incCounter(totalSyncStreamsRefused(), {"reconciliation", reason});
  const std::string_view r(reason);
  const std::string key = std::string(r) + " " + (r == "peer_share" ? toString(peer) : address);
  if (!ex.refusalsLogged.first(key)) return;
  if (r == "answer_timeout" || r == "answer_room")
    RAVO_INFO("Resetting reconciliation streams whose answer is not taken in time",
              (reason, reason), (address, address), (remote, shortLog(peer)),
              (timeout, toString(ex.answerTimeout)),
              (unread_bytes_per_address, ex.replies->perAddress),
              (unread_bytes, ex.replies->total));
  else
    RAVO_INFO("Refusing reconciliation streams beyond the inbound sessions' shares",
              (reason, reason), (address, address), (remote, shortLog(peer)),
              (per_address, SyncReconciliation::MaxInboundPerAddress),
              (total, SyncReconciliation::MaxInboundSessions));
}

// Half-closes a stream whose exchange is over, within the answer's time: a
// peer that grants no window keeps the Fin queued behind what it has not
// taken, and a stream it never ends. At the deadline, and on cancellation, the
// stream is reset instead.
Future<void, CancelOnly> closeWithin(SyncExchange& ex, Rc<Connection> conn,
                                     const std::string& address) {
  // Holds the exchange across the wait, because the parameter is a mere reference. The address is
  // not held: the caller must keep it alive until this future ends, which the callers here do by
  // awaiting it at once.
  Rc<SyncExchange> keep(&ex);
  if (!co_await halfCloseWithin(conn, ex.answerTimeout))
    refused(ex, "answer_timeout", address, conn->peerId);
}

// Takes the answer's room in the reply budget, waiting for it, then writes
// the answer; the room is given back once the write is over or cut short.
// `roomTaken` tells the caller which of the two its deadline cut short.
Future<void, LPStreamErrors> writeAnswer(Rc<SyncExchange> ex, Rc<Connection> conn,
                                         std::string address, Bytes encoded, bool* roomTaken) {
  ReplyRoom room = co_await ex->replies->reserve(
      std::move(address), static_cast<int64_t>(encoded.size()), SyncReconciliationCodec);
  *roomTaken = true;
  co_await conn->writeLp(std::move(encoded));
}

// What a round trip's payload holds of its source address's account, from
// the moment its length is read until the round trip is over.
struct PayloadCharge {
  SourceAccount* account = nullptr;
  Rc<SourceAccount::Share> share;
  // Stays 0 until the share is charged, so a length that could not be read or a refused payload
  // gives nothing back in the destructor. Copying is off because a second copy would give the same
  // bytes back twice.
  int64_t bytes = 0;
  PayloadCharge() = default;
  PayloadCharge(const PayloadCharge&) = delete;
  PayloadCharge& operator=(const PayloadCharge&) = delete;
  ~PayloadCharge() {
    if (bytes > 0) account->charge(*share, -bytes);
  }
};

// A payload: its length, then, once the account (when there is one) has
// room for it, its bytes, so that nothing past the address's share is read
// into the node. None when the account has no room; the stream is then to be
// reset, its payload unread.
Future<Opt<Bytes>, LPStreamErrors> readPayload(Rc<Connection> conn, int64_t maxBytes,
                                               std::string address, PayloadCharge& charge) {
  const uint64_t length = co_await conn->readLpLength(maxBytes);
  if (charge.account && length > 0) {
    charge.share = charge.account->shareOf(address);
    if (!charge.account->fits(*charge.share, static_cast<int64_t>(length))) {
      charge.account->refused(*charge.share, "store_sync", static_cast<int64_t>(length));
      co_return none();
    }
    // Noted before the payload is awaited, so the charge is given back even when the read fails or
    // is cancelled midway.
    charge.bytes = static_cast<int64_t>(length);
    charge.account->charge(*charge.share, charge.bytes);
  }
  co_return ok(co_await conn->readLpPayload(length));
}

// Queues what `remote` lacks on the remote needs queue, within its address's
// share; the rest is dropped, counted and, past the share, logged once per
// address. The transfer's receiver takes every entry each time it wakes, so
// what an address queued since the queue was last found empty bounds what it
// holds there.
void queueNeeds(SyncExchange& ex, const PeerId& remote, const std::string& address,
                const std::vector<RavoMessageHash>& hashes) {
  if (hashes.empty()) return;
  if (ex.remoteNeeds->empty()) ex.needsFrom.clear();
  size_t full = 0, past = 0;
  // With the queue already full no entry for the address is made in needsFrom, so the map does not
  // grow from needs that were not queued.
  if (ex.remoteNeeds->full()) {
    full = hashes.size();
  } else {
    size_t& queued = ex.needsFrom[address];
    for (const auto& hash : hashes) {
      // Room in the queue is checked before the share, so a hash that fails both counts as full
      // only. With a share of 100, 98 already queued, 5 hashes and room in the queue, 2 are queued
      // and 3 counted as past.
      if (ex.remoteNeeds->full()) {
        ++full;
      } else if (queued >= ex.needsPerAddress) {
        ++past;
      } else {
        ex.remoteNeeds->addLastNoWait({remote, hash});
        ++queued;
      }
    }
  }
  if (full > 0) incCounter(totalSyncEntriesDropped(), {"remote_needs"}, static_cast<double>(full));
  if (past == 0) return;
  incCounter(totalSyncEntriesDropped(), {"remote_needs_address"}, static_cast<double>(past));
  if (ex.refusalsLogged.first("remote_needs_address " + address))
    RAVO_INFO("Dropping needs beyond an address's share of the remote needs queue",
              (address, address), (remote, shortLog(remote)), (per_address, ex.needsPerAddress),
              (total, RemoteNeedsCapacity));
}

}  // namespace

// Works on a copy, so the received payload stays as it was. Returns nullopt when either topic list
// has no overlap with this node's.
std::optional<RangesData> preProcessPayload(const SyncExchange& ex, const RangesData& payload) {
  RangesData copy = payload;
  if (!narrow(copy.pubsubTopics, ex.pubsubTopics)) return std::nullopt;
  if (!narrow(copy.contentTopics, ex.contentTopics)) return std::nullopt;
  SyncTimeRange window = calculateTimeRange(ex.wallClock(), ex.relayJitter, ex.syncRange);
  for (auto& range : copy.ranges) {
    if (range.type == RangeType::Skip) continue;
    if (range.bounds.b.time >= window.start) break;
    range.type = RangeType::Skip;
  }
  return copy;
}

// Runs one session over an open stream, for the side that was dialled and, after its opening
// payload, for the side that dialled. A settled payload in either direction ends it normally.
// Failures come back as text, while a cancellation during a read or a write resets the stream and
// is thrown on.
Future<Result<void, std::string>> processRequest(Rc<SyncExchange> ex, Rc<Connection> conn) {
  const PeerId remote = conn->peerId;
  const std::string address = sourceAddressOf(*conn);
  int64_t roundTrips = 0, diffs = 0;
  auto session = ex->wanted->beginSession(remote, address);
  // Ends the wanted set's session however this one ends, cancellation included.
  struct SessionEnd {
    SyncExchange& ex;
    WantedSet::Session session;
    ~SessionEnd() { ex.wanted->endSession(session, ex.monotonicClock()); }
  } ending{*ex, session};

  pushDropping(*ex->localWants, remote);
  auto fail = [&](std::string text) -> Future<Result<void, std::string>> {
    co_await closeWithin(*ex, conn, address);
    co_return err(std::move(text));
  };
  for (;;) {
    // Made anew each turn, so its bytes are given back when the turn ends. It is declared before
    // `reading`, which writes to it through a reference and must be gone first.
    PayloadCharge charge;
    charge.account = ex->replies->sourceAccount.get();
    auto reading =
        wait(readPayload(conn, ex->maxPayloadBytes, address, charge), ex->readTimeout);
    co_await awaitFinished(reading);
    if (reading.cancelled()) {
      co_await resetStream(conn);
      throw CancelledError();
    }
    if (reading.failed())
      co_return co_await fail(remoteText(remote) + " connection read error: " +
                              errorMsg(reading.error()));
    if (reading.value().isErr()) {
      co_await resetStream(conn);
      co_return err(remoteText(remote) + " payload refused: its address holds its share");
    }
    Bytes message = std::move(reading.value().value());
    incCounter(totalBytesExchanged(), {"reconciliation", "receive"},
               static_cast<double>(message.size()));
    auto decoded = deltaDecode(message);
    if (decoded.isErr())
      co_return co_await fail(remoteText(remote) + " payload decoding error: " + decoded.error());
    ++roundTrips;
    const RangesData& received = decoded.value();
    RAVO_TRACE("sync payload received", (local, shortLog(ex->localPeer)),
               (remote, shortLog(remote)), (payload, received));
    // Checked before the round trip limit, so a closing payload is accepted even past it: with a
    // limit of, say, 10, the 11th payload ends the session normally if it is settled and fails it
    // otherwise.
    if (settled(received)) break;
    if (roundTrips > ex->maxRoundTrips)
      co_return co_await fail(remoteText(remote) + " round trip limit reached");

    // Both stay empty when the topics do not overlap: an empty message then goes out, and the
    // answer, having no ranges, counts as settled and ends the loop below.
    RangesData answer;
    Bytes encoded;
    auto narrowed = preProcessPayload(*ex, received);
    if (narrowed) {
      RAVO_TRACE("pre-processed payload", (local, shortLog(ex->localPeer)),
                 (remote, shortLog(remote)), (payload, *narrowed));
      std::vector<RavoMessageHash> hashToSend, hashToRecv;
      SyncWants wants;
      auto processed = ex->storage->processPayload(*narrowed, hashToSend, hashToRecv, &wants);
      if (processed.isErr())
        co_return co_await fail(remoteText(remote) + " payload decoding error: " +
                                processed.error());
      answer = std::move(processed.value());
      RAVO_TRACE("sync payload processed", (hash_to_send, hashToSend.size()),
                 (hash_to_recv, hashToRecv.size()));
      // Wants are recorded before the answer is sent, so the wanted set already holds those it had
      // room for when the peer reacts to the answer.
      size_t forAddress = 0;
      if (size_t dropped = ex->wanted->record(session, wants, ex->monotonicClock(), &forAddress)) {
        // `dropped` is the total and includes `forAddress`: with 7 dropped and 5 of them past the
        // share, 2 count under wanted_set and 5 under wanted_set_address, so no entry is counted
        // twice.
        if (dropped > forAddress)
          incCounter(totalSyncEntriesDropped(), {"wanted_set"},
                     static_cast<double>(dropped - forAddress));
        if (forAddress > 0) {
          incCounter(totalSyncEntriesDropped(), {"wanted_set_address"},
                     static_cast<double>(forAddress));
          if (ex->refusalsLogged.first("wanted_set_address " + address))
            RAVO_INFO("Dropping wants beyond an address's share of the wanted set",
                      (address, address), (remote, shortLog(remote)),
                      (per_address, WantedSet::DefaultPerAddress),
                      (total, WantedSet::DefaultCapacity));
        }
      }
      // The answer carries this node's full topic lists, not the narrowed ones; a peer running
      // this code narrows them against its own again.
      answer.pubsubTopics.assign(ex->pubsubTopics.begin(), ex->pubsubTopics.end());
      answer.contentTopics.assign(ex->contentTopics.begin(), ex->contentTopics.end());
      queueNeeds(*ex, remote, address, hashToSend);
      diffs += static_cast<int64_t>(hashToSend.size() + hashToRecv.size());
      encoded = deltaEncode(answer);
    }
    incCounter(totalBytesExchanged(), {"reconciliation", "sent"},
               static_cast<double>(encoded.size()));
    // writeAnswer sets this through a pointer into this frame, so the write has to be finished
    // before the flag is read or goes away. Still false at the deadline, it means the wait for
    // room used up the time; true means the peer did not take the bytes.
    bool roomTaken = false;
    auto writing =
        wait(writeAnswer(ex, conn, address, std::move(encoded), &roomTaken), ex->answerTimeout);
    co_await awaitFinished(writing);
    if (writing.cancelled()) {
      co_await resetStream(conn);
      throw CancelledError();
    }
    if (writing.failed() && isAsyncTimeout(writing.error())) {
      // Closing would leave the answer queued behind the peer's window.
      co_await resetStream(conn);
      refused(*ex, roomTaken ? "answer_timeout" : "answer_room", address, remote);
      // runSession recognises this failure by the AnswerNotTaken text inside the message; with
      // other wording it would be counted again as a session error.
      co_return err(remoteText(remote) + std::string(AnswerNotTaken) +
                    toString(ex->answerTimeout));
    }
    if (writing.failed())
      co_return co_await fail(remoteText(remote) + " connection write error: " +
                              errorMsg(writing.error()));
    RAVO_TRACE("sync payload sent", (local, shortLog(ex->localPeer)), (remote, shortLog(remote)),
               (payload, answer));
    // An answer with only Skip ranges, or none, leaves the peer nothing to compare, so no further
    // payload is awaited.
    if (settled(answer)) break;
  }
  pushDropping(*ex->localWants, remote);
  // Failed sessions return earlier and do not reach the histograms.
  observeHistogram(reconciliationRoundtrips(), {}, static_cast<double>(roundTrips));
  observeHistogram(reconciliationDifferences(), {}, static_cast<double>(diffs));
  co_await closeWithin(*ex, conn, address);
  co_return ok();
}

// ---- the service ----

SyncClock SyncClock::system() {
  return {getNowInNanosecondTime, now, sleepAsync};
}

namespace {

// Used for the storage to be filled and for the empty one create falls back on, so both have the
// same settings.
std::unique_ptr<SeqStorage> newStorage() {
  return std::make_unique<SeqStorage>(50000, 100, 8);
}

// The archive's messages of the window, page by page.
Future<Result<std::unique_ptr<SeqStorage>, std::string>> initFillStorage(Rc<ArchivePort> archive,
                                                                          Duration syncRange,
                                                                          node::Timestamp now) {
  if (!archive) co_return err(std::string("ravo archive unavailable"));
  ArchiveQuery query;
  query.includeData = true;
  // Both ends come from one `now`, so the queried window stays the same for all pages however long
  // the filling takes.
  query.startTime = ok(now - syncRange.nanos());
  query.endTime = ok(now);
  query.pageSize = 100;
  query.direction = PagingDirection::FORWARD;
  RAVO_DEBUG("initial storage filling started");
  auto storage = newStorage();
  for (;;) {
    // An error on a later page also drops what earlier pages gave: the half-filled storage goes
    // away with this frame.
    ArchiveResult page = co_await archive->findMessages(query);
    if (page.isErr())
      co_return err("archive retrival failed: " + toString(page.error()));
    const ArchiveResponse& r = page.value();
    // Stops at the shortest of the three lists, which are read by the same index. The query asks
    // for the data because the time stamp and the content topic come from the message itself.
    for (size_t i = 0; i < r.hashes.size() && i < r.messages.size() && i < r.topics.size(); ++i)
      (void)storage->insert({r.messages[i].timestamp, r.hashes[i]}, r.topics[i],
                            r.messages[i].contentTopic);
    if (r.cursor.isErr()) break;
    query.cursor = r.cursor;
  }
  RAVO_DEBUG("initial storage filling done", (elements, storage->length()));
  co_return ok(std::move(storage));
}

}  // namespace

// Reads the archive first, so the handler is set only once the storage is in place. A failed fill
// is logged and tolerated; the service then knows only messages that arrive later. The queues, the
// wanted set and the reply budget must not be null, since sessions use them unchecked.
Future<Rc<SyncReconciliation>> SyncReconciliation::create(
    Settings settings, Rc<ArchivePort> archive, SyncPeers peers, SyncClock clock,
    Rc<SyncIdsQueue> ids, Rc<AsyncQueue<PeerId>> localWants,
    Rc<AsyncQueue<std::pair<PeerId, RavoMessageHash>>> remoteNeeds, Rc<WantedSet> wanted,
    PeerId localPeer, Rc<ReplyBudget> replies) {
  RAVO_LOG_TOPICS("ravo node");
  auto filled = co_await initFillStorage(archive, settings.syncRange, clock.wall());
  Rc<SyncReconciliation> self(new SyncReconciliation());
  auto ex = makeRc<SyncExchange>();
  if (filled.isErr()) {
    RAVO_WARN("will not sync messages before this point in time", (error, filled.error()));
    ex->storage = newStorage();
  } else {
    ex->storage = std::move(filled.value());
  }
  ex->pubsubTopics.insert(settings.pubsubTopics.begin(), settings.pubsubTopics.end());
  ex->contentTopics.insert(settings.contentTopics.begin(), settings.contentTopics.end());
  ex->localWants = std::move(localWants);
  ex->remoteNeeds = std::move(remoteNeeds);
  ex->wanted = std::move(wanted);
  ex->syncRange = settings.syncRange;
  ex->relayJitter = settings.relayJitter;
  ex->wallClock = clock.wall;
  ex->monotonicClock = clock.monotonic;
  ex->localPeer = std::move(localPeer);
  ex->replies = std::move(replies);
  self->exchange_ = ex;
  self->syncInterval_ = settings.syncInterval;
  self->peers_ = std::move(peers);
  self->clock_ = std::move(clock);
  self->ids_ = std::move(ids);
  self->codecs = {std::string(SyncReconciliationCodec)};
  // The handler gets a bare pointer, as an Rc to the service inside its own handler would be a
  // cycle that keeps it from being freed.
  SyncReconciliation* raw = self.get();
  // The switch holds the protocol while it serves, and the session holds it.
  self->setHandler([raw](Rc<Connection> conn, std::string) { return raw->serveInbound(conn); });
  RAVO_INFO("Store Reconciliation protocol initialized", (sync_range, toString(settings.syncRange)),
            (sync_interval, toString(settings.syncInterval)),
            (relay_jitter, toString(settings.relayJitter)));
  co_return self;
}

// Takes a whole message: ephemeral ones are left out of the storage, and the id is computed here
// from topic and message. Ids that arrive ready-made through the queue go straight to the overload
// below.
void SyncReconciliation::messageIngress(const PubsubTopic& pubsubTopic, const RavoMessage& message) {
  RAVO_TRACE("message ingress", (pubsub_topic, pubsubTopic), (msg, toString(message)));
  if (message.ephemeral) return;
  messageIngress(SyncID{message.timestamp, computeMessageHash(pubsubTopic, message)}, pubsubTopic,
                 message.contentTopic);
}

void SyncReconciliation::messageIngress(const SyncID& id, const PubsubTopic& pubsubTopic,
                                        const ContentTopic& contentTopic) {
  auto inserted = exchange_->storage->insert(id, pubsubTopic, contentTopic);
  if (inserted.isErr())
    RAVO_ERROR("failed to insert new message", (msg_hash, toHex(id.hash.data)),
               (error, inserted.error()));
}

namespace {

// A session's failure is counted, and logged at Error for the first of its
// kind from each address: a line for each would let the peers that cause them
// write the log. Only its cancellation ends the task otherwise. `slot` is
// held until the session ends.
Future<void, Raises<>> runSession(Rc<SyncExchange> ex, Rc<Connection> conn,
                                  [[maybe_unused]] InboundSlots::Slot slot) {
  RAVO_LOG_TOPICS("ravo node");
  const std::string address = sourceAddressOf(*conn);
  auto session = processRequest(ex, conn);
  co_await awaitFinished(session);
  if (session.cancelled()) throw CancelledError();
  if (session.failed()) {
    incCounter(totalSyncErrors(), {"reconciliation", "handler"});
    if (ex->refusalsLogged.first("handler " + address))
      RAVO_ERROR("exception in reconciliation handler", (address, address),
                 (error, errorMsg(session.error())),
                 (further, "from this address counted in total_sync_errors"));
    else
      RAVO_DEBUG("exception in reconciliation handler", (address, address),
                 (error, errorMsg(session.error())));
  } else if (session.value().isErr() &&
             session.value().error().find(AnswerNotTaken) != std::string::npos) {
    // Matched before the general case, because `refused` has already counted this one.
    RAVO_DEBUG("request processing error", (error, session.value().error()));
  } else if (session.value().isErr()) {
    incCounter(totalSyncErrors(), {"reconciliation", "session"});
    if (ex->refusalsLogged.first("session " + address))
      RAVO_ERROR("request processing error", (address, address), (error, session.value().error()),
                 (further, "from this address counted in total_sync_errors"));
    else
      RAVO_DEBUG("request processing error", (address, address), (error, session.value().error()));
  }
}

}  // namespace

// Serves one stream that a peer opened. The slot is taken before a payload is read. Without one
// the stream is closed at once; with one, the slot moves into the session, which gives it back on
// ending, whether normally, by failure or by cancellation.
Future<void> SyncReconciliation::serveInbound(Rc<Connection> conn) {
  Rc<SyncReconciliation> self(this);
  const std::string address = sourceAddressOf(*conn);
  auto acquired = inbound_->acquire(conn->peerId, address);
  if (!acquired.slot) {
    refused(*exchange_, acquired.refused, address, conn->peerId);
    co_await closeWithin(*exchange_, conn, address);
    co_return;
  }
  auto session = runSession(exchange_, conn, std::move(*acquired.slot));
  // The service owns the session, so that its stop ends it; the stream's
  // handler waits for it, since the stream is closed once the handler returns.
  sessions_->add(session);
  co_await awaitFinished(session);
}

// Opens a session with the given peer, or with one that peers_ selects. It sends one fingerprint
// over the whole window and leaves the rest to processRequest, which reads the peer's answer as
// its first payload. A missing peer, a failed dial, a failed write and a failed session all come
// back as error text.
Future<Result<void, std::string>> SyncReconciliation::storeSynchronization(
    std::optional<PeerId> peer) {
  Rc<SyncReconciliation> self(this);
  if (!peer) peer = peers_.select();
  if (!peer) co_return err(std::string("no suitable peer found for sync"));
  auto dialed = co_await peers_.dial(*peer);
  if (!dialed) co_return err("fail to dial remote " + toString(*peer));
  Rc<Connection> conn = *dialed;
  RAVO_DEBUG("sync session initialized", (local, shortLog(exchange_->localPeer)),
             (remote, shortLog(conn->peerId)));
  SyncTimeRange window =
      calculateTimeRange(clock_.wall(), exchange_->relayJitter, exchange_->syncRange);
  RangesData opening;
  opening.pubsubTopics.assign(exchange_->pubsubTopics.begin(), exchange_->pubsubTopics.end());
  opening.contentTopics.assign(exchange_->contentTopics.begin(), exchange_->contentTopics.end());
  // Both ends are included, so the upper bound carries the largest hash: an id stamped exactly
  // window.end sorts at or below it whatever its hash, and falls into the range.
  SyncBounds whole{{window.start, {}}, {window.end, RavoMessageHash{FullFingerprint}}};
  opening.ranges = {{whole, RangeType::Fingerprint}};
  opening.fingerprints = {exchange_->storage->computeFingerprint(whole, opening.pubsubTopics,
                                                                 opening.contentTopics)};
  Bytes bytes = deltaEncode(opening);
  incCounter(totalBytesExchanged(), {"reconciliation", "sent"}, static_cast<double>(bytes.size()));
  const std::string address = sourceAddressOf(*conn);
  auto writing = wait(conn->writeLp(std::move(bytes)), exchange_->answerTimeout);
  co_await awaitFinished(writing);
  if (writing.cancelled()) {
    co_await resetStream(conn);
    throw CancelledError();
  }
  if (writing.failed()) {
    // Only a timeout is reset and counted as refused, since the opening payload may still be
    // waiting for the peer to take it. After other failures a half-close is tried.
    if (isAsyncTimeout(writing.error())) {
      co_await resetStream(conn);
      refused(*exchange_, "answer_timeout", address, conn->peerId);
    } else {
      co_await closeWithin(*exchange_, conn, address);
    }
    std::string text =
        remoteText(conn->peerId) + " connection write error: " + errorMsg(writing.error());
    RAVO_DEBUG("sync session failed", (local, shortLog(exchange_->localPeer)),
               (remote, shortLog(conn->peerId)), (err, text));
    co_return err("sync request error: " + text);
  }
  RAVO_TRACE("sync payload sent", (local, shortLog(exchange_->localPeer)),
             (remote, shortLog(conn->peerId)), (payload, opening));
  // Runs inside this call and is not added to sessions_; for the periodic sync, cancellation
  // reaches it through loops_.
  auto session = co_await processRequest(exchange_, conn);
  if (session.isErr()) {
    RAVO_DEBUG("sync session failed", (local, shortLog(exchange_->localPeer)),
               (remote, shortLog(conn->peerId)), (err, session.error()));
    co_return err("sync request error: " + session.error());
  }
  co_return ok();
}

Future<void> SyncReconciliation::periodicSync() {
  Rc<SyncReconciliation> self(this);
  RAVO_DEBUG("periodic sync initialized", (interval, toString(syncInterval_)));
  for (;;) {
    // Sleeps first and counts the interval from the end of the last sync, so two syncs of this
    // loop do not overlap.
    co_await clock_.sleep(syncInterval_);
    RAVO_DEBUG("periodic sync started");
    auto result = co_await storeSynchronization(std::nullopt);
    if (result.isErr())
      RAVO_DEBUG("periodic sync failed", (err, result.error()));
    else
      RAVO_DEBUG("periodic sync done");
  }
}

Future<void> SyncReconciliation::periodicPrune() {
  Rc<SyncReconciliation> self(this);
  RAVO_DEBUG("periodic prune initialized", (interval, toString(syncInterval_)));
  // The extra half interval sets pruning off from syncing: with an interval of 300 s the first
  // prune comes at 150 + 300 = 450 s, between the syncs that start at 300 s and, if the first was
  // brief, about 600 s.
  co_await clock_.sleep(Duration::fromNanos(syncInterval_.nanos() / 2));
  for (;;) {
    co_await clock_.sleep(syncInterval_);
    RAVO_DEBUG("periodic prune started");
    int64_t pruned = exchange_->storage->prune(clock_.wall() - exchange_->syncRange.nanos());
    setGauge(totalMessagesCached(), {}, static_cast<double>(exchange_->storage->length()));
    RAVO_DEBUG("periodic prune done", (elements_pruned, pruned));
  }
}

Future<void> SyncReconciliation::idsReceiverLoop() {
  Rc<SyncReconciliation> self(this);
  for (;;) {
    auto [id, pubsub, content] = co_await ids_->popFirst();
    messageIngress(id, pubsub, content);
  }
}

namespace {

// A loop ends only by cancellation; any other end is logged.
Future<void, Raises<>> owned(Future<void> loop, const char* name) {
  co_await awaitFinished(loop);
  // Cancellation is thrown on, so that the task ends as cancelled; a failure stops here, and the
  // loop is not started again.
  if (loop.cancelled()) throw CancelledError();
  if (loop.failed()) RAVO_ERROR("store sync loop failed", (loop, name), (error, errorMsg(loop.error())));
}

}  // namespace

Future<void> SyncReconciliation::startSync() {
  // A second start without a stop would run the loops twice, with two readers on the ids queue.
  if (running_) co_return;
  running_ = true;
  // With an interval of zero or less neither periodic loop runs, as they would sleep for no time
  // between turns; the ids queue and inbound sessions are still served.
  if (syncInterval_.nanos() > 0) {
    loops_->add(owned(periodicSync(), "periodic sync"));
    loops_->add(owned(periodicPrune(), "periodic prune"));
  }
  loops_->add(owned(idsReceiverLoop(), "ids receiver"));
  RAVO_INFO("Store Sync Reconciliation protocol started");
}

// The loops go first, since a periodic sync runs its session inside its loop; the inbound sessions
// follow. Both waits let the tasks unwind before the stop is logged. Clearing running_ lets
// startSync run again.
Future<void> SyncReconciliation::stopWait() {
  Rc<SyncReconciliation> self(this);
  running_ = false;
  co_await loops_->cancelAndWaitAll();
  co_await sessions_->cancelAndWaitAll();
  RAVO_INFO("Store Sync Reconciliation protocol stopped");
}

}  // namespace ravo

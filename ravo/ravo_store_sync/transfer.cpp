#include "ravo/ravo_store_sync/transfer.h"

#include "dravent/asyncfutures.h"
#include "dravent/errors.h"
#include "foundation/quillspire/log.h"
#include "libp2p/muxers/muxer.h"
#include "ravo/ravo_store_sync/codec.h"
#include "ravo/ravo_store_sync/protocols_metrics.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo transfer");

Rc<SyncTransfer> SyncTransfer::create(Links links) {
  RAVO_LOG_TOPICS("ravo node");
  Rc<SyncTransfer> self(new SyncTransfer());
  self->links_ = std::move(links);
  self->codecs = {std::string(SyncTransferCodec)};
  SyncTransfer* raw = self.get();
  self->setHandler([raw](Rc<Connection> conn, std::string) { return raw->serveInbound(conn); });
  RAVO_INFO("Store Transfer protocol initialized");
  return self;
}

Future<void> SyncTransfer::serveInbound(Rc<Connection> conn) {
  Rc<SyncTransfer> self(this);
  auto slot = inbound_->acquire(conn->peerId);
  if (!slot) {
    RAVO_DEBUG("transfer stream refused", (remote, shortLog(conn->peerId)));
    co_await conn->close();
    co_return;
  }
  auto session = receive(conn, std::move(*slot));
  // Owned by the service so that its stop ends it; the stream is closed once
  // the handler returns, so the handler waits too.
  sessions_->add(session);
  co_await awaitFinished(session);
}

Future<const char*> SyncTransfer::refusal(PeerId from, PubsubTopic topic, RavoMessage msg,
                                          SyncID id, size_t bytes, std::string* why) {
  Rc<SyncTransfer> self(this);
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
  }
  if (links_.stored && links_.stored(id)) co_return "stored";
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
  bool cancelled = false;
  for (;;) {
    auto reading = wait(conn->readLp(MaxRecordBytes), links_.readTimeout);
    co_await awaitFinished(reading);
    if (reading.cancelled()) cancelled = true;
    if (!reading.completed()) break;
    Bytes body = std::move(reading.value());
    incCounter(totalBytesExchanged(), {"transfer", "receive"}, static_cast<double>(body.size()));
    auto decoded = decodeRavoMessageAndTopic(body);
    if (decoded.isErr()) {
      RAVO_ERROR("decoding error", (error, toString(decoded.error())));
      continue;
    }
    incCounter(totalTransferMessagesExchanged(), {"receive"});
    RavoMessageAndTopic record = std::move(decoded.value());
    RavoMessageHash hash = computeMessageHash(record.pubsub, record.message);
    SyncID id{record.message.timestamp, hash};
    std::string why;
    auto refusing = refusal(remote, record.pubsub, record.message, id, body.size(), &why);
    co_await awaitFinished(refusing);
    if (refusing.cancelled()) {
      cancelled = true;
      break;
    }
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
      RAVO_ERROR("syncMessageIngress failed", (remote_peer_id, shortLog(remote)),
                 (error, errorMsg(ingress.error())));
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
      bool archived = found.completed() && found.value().isOk() && !found.value().value().hashes.empty();
      if (!archived) {
        RAVO_ERROR("failed to archive message", (error, ingress.value().error()));
        continue;
      }
      RAVO_DEBUG("message already archived", (msg_hash, toHex(hash.data)),
                 (error, ingress.value().error()));
    }
    auto queued = links_.ids->addLast({id, record.pubsub, record.message.contentTopic});
    co_await awaitFinished(queued);
    if (queued.cancelled()) {
      cancelled = true;
      break;
    }
  }
  if (cancelled) {
    co_await resetStream(conn);
    throw CancelledError();
  }
  co_await conn->close();
  RAVO_DEBUG("transfer session ended", (local, shortLog(links_.localPeer)),
             (remote, shortLog(remote)));
}

Future<void> SyncTransfer::sendOne(PeerId peer, RavoMessageHash hash) {
  Rc<SyncTransfer> self(this);
  const Moment at = links_.monotonicClock();
  if (auto dead = deadUntil_.find(peer); dead != deadUntil_.end()) {
    if (at < dead->second) co_return;
    deadUntil_.erase(dead);
  }
  auto out = outSessions_.find(peer);
  if (out == outSessions_.end() || out->second->closed() || out->second->isClosedRemotely) {
    RAVO_DEBUG("opening transfer connection to remote peer", (my_peer_id, shortLog(links_.localPeer)),
               (remote_peer_id, shortLog(peer)));
    auto dialed = co_await links_.dial(peer);
    if (!dialed) {
      RAVO_ERROR("failed to establish transfer connection",
                 (error, "fail to dial remote " + toString(peer)));
      deadUntil_[peer] = links_.monotonicClock() + DeadPeerPause;
      co_return;
    }
    RAVO_DEBUG("transfer session initialized", (local, shortLog(links_.localPeer)),
               (remote, shortLog((*dialed)->peerId)));
    if (out != outSessions_.end()) {
      Rc<Connection> old = out->second;
      outSessions_.erase(out);
      co_await old->close();
    }
    out = outSessions_.insert_or_assign(peer, *dialed).first;
  }
  Rc<Connection> conn = out->second;
  ArchiveQuery query;
  query.includeData = true;
  query.hashes = {hash};
  ArchiveResult found = co_await links_.archive->findMessages(query);
  if (found.isErr()) {
    RAVO_ERROR("failed to query archive", (error, toString(found.error())));
    co_return;
  }
  if (found.value().messages.empty() || found.value().topics.empty()) {
    RAVO_ERROR("failed to fetch message from db");
    co_return;
  }
  RavoMessageAndTopic record{found.value().topics[0], found.value().messages[0]};
  RAVO_TRACE("sending transfer message", (my_peer_id, shortLog(links_.localPeer)),
             (remote_peer_id, shortLog(peer)), (msg, toString(record.message)));
  Bytes bytes = encode(record).buffer;
  incCounter(totalBytesExchanged(), {"transfer", "sent"}, static_cast<double>(bytes.size()));
  auto writing = conn->writeLp(std::move(bytes));
  co_await awaitFinished(writing);
  if (writing.cancelled()) throw CancelledError();
  if (writing.failed()) {
    if (auto it = outSessions_.find(peer); it != outSessions_.end() && it->second == conn)
      outSessions_.erase(it);
    co_await conn->close();
    RAVO_ERROR("failed to send message",
               (error, "remote " + toString(conn->peerId) + " connection write error: " +
                           errorMsg(writing.error())));
    co_return;
  }
  incCounter(totalTransferMessagesExchanged(), {"sent"});
}

Future<void> SyncTransfer::needsReceiverLoop() {
  Rc<SyncTransfer> self(this);
  for (;;) {
    auto [peer, hash] = co_await links_.remoteNeeds->popFirst();
    co_await sendOne(peer, hash);
  }
}

Future<void> SyncTransfer::wantsReceiverLoop() {
  Rc<SyncTransfer> self(this);
  for (;;) (void)co_await links_.localWants->popFirst();
}

namespace {

Future<void, Raises<>> ownedLoop(Future<void> loop, const char* name) {
  co_await awaitFinished(loop);
  if (loop.cancelled()) throw CancelledError();
  if (loop.failed()) RAVO_ERROR("store sync loop failed", (loop, name), (error, errorMsg(loop.error())));
}

}  // namespace

Future<void> SyncTransfer::startSync() {
  if (running_) co_return;
  running_ = true;
  loops_->add(ownedLoop(wantsReceiverLoop(), "wants receiver"));
  loops_->add(ownedLoop(needsReceiverLoop(), "needs receiver"));
  RAVO_INFO("Store Sync Transfer protocol started");
}

Future<void> SyncTransfer::stopWait() {
  Rc<SyncTransfer> self(this);
  running_ = false;
  co_await loops_->cancelAndWaitAll();
  co_await sessions_->cancelAndWaitAll();
  auto out = std::move(outSessions_);
  outSessions_.clear();
  for (auto& [_, conn] : out) co_await conn->close();
  RAVO_INFO("Store Sync Transfer protocol stopped");
}

}  // namespace ravo

#include "ravo/ravo_store_sync/reconciliation.h"

#include <algorithm>

#include "dravent/asyncfutures.h"
#include "dravent/errors.h"
#include "foundation/quillspire/log.h"
#include "libp2p/muxers/muxer.h"
#include "ravo/ravo_store_sync/codec.h"
#include "ravo/ravo_store_sync/protocols_metrics.h"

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
  if (queue.full())
    incCounter(totalSyncEntriesDropped(), {"local_wants"});
  else
    queue.addLastNoWait(peer);
}

}  // namespace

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

Future<Result<void, std::string>> processRequest(Rc<SyncExchange> ex, Rc<Connection> conn) {
  const PeerId remote = conn->peerId;
  int64_t roundTrips = 0, diffs = 0;
  auto session = ex->wanted->beginSession(remote);
  // Ends the wanted set's session however this one ends, cancellation included.
  struct SessionEnd {
    SyncExchange& ex;
    WantedSet::Session session;
    ~SessionEnd() { ex.wanted->endSession(session, ex.monotonicClock()); }
  } ending{*ex, session};

  pushDropping(*ex->localWants, remote);
  auto fail = [&](std::string text) -> Future<Result<void, std::string>> {
    co_await conn->close();
    co_return err(std::move(text));
  };
  for (;;) {
    auto reading = wait(conn->readLp(ex->maxPayloadBytes), ex->readTimeout);
    co_await awaitFinished(reading);
    if (reading.cancelled()) {
      co_await resetStream(conn);
      throw CancelledError();
    }
    if (reading.failed())
      co_return co_await fail(remoteText(remote) + " connection read error: " +
                              errorMsg(reading.error()));
    Bytes message = std::move(reading.value());
    incCounter(totalBytesExchanged(), {"reconciliation", "receive"},
               static_cast<double>(message.size()));
    auto decoded = deltaDecode(message);
    if (decoded.isErr())
      co_return co_await fail(remoteText(remote) + " payload decoding error: " + decoded.error());
    ++roundTrips;
    const RangesData& received = decoded.value();
    RAVO_TRACE("sync payload received", (local, shortLog(ex->localPeer)),
               (remote, shortLog(remote)), (payload, toString(received)));
    if (settled(received)) break;
    if (roundTrips > ex->maxRoundTrips)
      co_return co_await fail(remoteText(remote) + " round trip limit reached");

    RangesData answer;
    Bytes encoded;
    auto narrowed = preProcessPayload(*ex, received);
    if (narrowed) {
      RAVO_TRACE("pre-processed payload", (local, shortLog(ex->localPeer)),
                 (remote, shortLog(remote)), (payload, toString(*narrowed)));
      std::vector<RavoMessageHash> hashToSend, hashToRecv;
      SyncWants wants;
      auto processed = ex->storage->processPayload(*narrowed, hashToSend, hashToRecv, &wants);
      if (processed.isErr())
        co_return co_await fail(remoteText(remote) + " payload decoding error: " +
                                processed.error());
      answer = std::move(processed.value());
      RAVO_TRACE("sync payload processed", (hash_to_send, hashToSend.size()),
                 (hash_to_recv, hashToRecv.size()));
      if (size_t dropped = ex->wanted->record(session, wants, ex->monotonicClock()))
        incCounter(totalSyncEntriesDropped(), {"wanted_set"}, static_cast<double>(dropped));
      answer.pubsubTopics.assign(ex->pubsubTopics.begin(), ex->pubsubTopics.end());
      answer.contentTopics.assign(ex->contentTopics.begin(), ex->contentTopics.end());
      size_t dropped = 0;
      for (const auto& hash : hashToSend) {
        if (ex->remoteNeeds->full())
          ++dropped;
        else
          ex->remoteNeeds->addLastNoWait({remote, hash});
      }
      if (dropped > 0)
        incCounter(totalSyncEntriesDropped(), {"remote_needs"}, static_cast<double>(dropped));
      diffs += static_cast<int64_t>(hashToSend.size() + hashToRecv.size());
      encoded = deltaEncode(answer);
    }
    incCounter(totalBytesExchanged(), {"reconciliation", "sent"},
               static_cast<double>(encoded.size()));
    auto writing = conn->writeLp(std::move(encoded));
    co_await awaitFinished(writing);
    if (writing.cancelled()) {
      co_await resetStream(conn);
      throw CancelledError();
    }
    if (writing.failed())
      co_return co_await fail(remoteText(remote) + " connection write error: " +
                              errorMsg(writing.error()));
    RAVO_TRACE("sync payload sent", (local, shortLog(ex->localPeer)), (remote, shortLog(remote)),
               (payload, toString(answer)));
    if (settled(answer)) break;
  }
  pushDropping(*ex->localWants, remote);
  observeHistogram(reconciliationRoundtrips(), {}, static_cast<double>(roundTrips));
  observeHistogram(reconciliationDifferences(), {}, static_cast<double>(diffs));
  co_await conn->close();
  co_return ok();
}

}  // namespace ravo

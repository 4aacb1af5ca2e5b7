// The reconciliation exchange of "/jiv/ravo/reconciliation/1.0.0": both ends
// of a stream run `processRequest`, reading a range payload, answering it from
// the sync storage and writing the answer, until one side has nothing left to
// compare. Every hash the peer lacks is queued, with the peer, on the remote
// needs queue for the transfer service; what this node lacks is recorded in
// the wanted set, from which transfer accepts the peer's pushes.
//
// What a peer can make a session hold is bounded: a payload of at most
// `maxPayloadBytes` (16 MiB, about 400,000 listed identifiers), `readTimeout`
// (30 s) per read, `maxRoundTrips` (64) payloads, and the two queues'
// own bounds: an entry that finds its queue full is dropped and counted in
// `total_sync_entries_dropped`.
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
#include <utility>

#include "dravent/asyncsync.h"
#include "dravent/futures.h"
#include "dravent/timer.h"
#include "libp2p/stream/connection.h"
#include "ravo/ravo_store_sync/storage/storage.h"
#include "ravo/ravo_store_sync/wanted_set.h"

namespace ravo {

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

  int64_t maxPayloadBytes = 16 * 1024 * 1024;
  Duration readTimeout = seconds(30);
  int64_t maxRoundTrips = 64;
};

// `payload` narrowed to the topics both sides share and with the ranges that
// end before the window turned into Skip; nullopt when no topic is shared.
std::optional<RangesData> preProcessPayload(const SyncExchange& ex, const RangesData& payload);

// One session on `conn`, which it closes on every path. Read, decode and
// write failures become "remote <id> connection read error: …", "… payload
// decoding error: …", "… connection write error: …", and a session past its
// round trips "remote <id> round trip limit reached"; only cancellation
// escapes as a failure.
Future<Result<void, std::string>> processRequest(Rc<SyncExchange> ex, Rc<Connection> conn);

}  // namespace ravo

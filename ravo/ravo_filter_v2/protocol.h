// `RavoFilter`: the filter service. Light clients subscribe, unsubscribe and
// ping on the subscribe protocol (one request and at most one response per
// stream, every request first passing the per-peer rate limiter), and every
// relayed message handed to `handleMessage` is pushed on the push protocol to
// the peers subscribed to its (pubsub topic, content topic), at most once per
// message within the cache lifetime. A maintenance loop drops, one pause after
// the end of each pass, the subscribers the peer store no longer lists with
// the push protocol, and lets the table expire the rest.
//
// What a peer can make the service hold is bounded: at most `maxFilterPeers`
// subscribers of `maxFilterCriteriaPerPeer` criteria and the table's bytes per
// peer, with the subscribers admitted from one source address holding at most
// the table's per-address share of places and bytes (peer ids are free; see
// subscriptions.h), topics no longer than `maxTopicBytes`, requests of at most
// `MaxFilterRequestSize` bytes read by the deadline of the request exchange
// (ravo/common/request_reply.h) on at most 10 streams at a time, answers that
// echo a request id of at most `MaxFilterRequestIdBytes`, and fan-outs that
// end, with their pushes cancelled and a cut push stream reset, at the push
// limit.
//
// Each push holds its own copy of the message until the subscriber's
// connection has taken it: a subscriber that stops reading would otherwise
// hold a copy of every message relayed to it within the push limit, and its
// host one for each of its subscribers, counted nowhere. The pushes not yet
// taken are bounded per subscriber, per source address of the subscriber's
// connection and in all (`FilterPushLimits`, in pushes and bytes); a message
// whose push finds its subscriber's room full is not pushed to that
// subscriber, which a light client makes good from the store, counted in
// "ravo_filter_errors" as "push_room_full" and logged once per subscriber.
// The pushes of an address are charged to the switch's `SourceAccount` too,
// and one its address has no room for there is not pushed either.
//
// A subscriber that has gone is not pushed to. A push that finds no
// connection to its subscriber suspends it until it has one again: later
// pushes pass it by, without a dial. A push stream its connection does not
// give suspends it until it is back: by another connection, by a request of
// its own, or by a push stream that opens, which the next push asks that
// connection for once `FilterPushStreamRetry` has passed since the failed
// opening began. A laptop or phone that slept past the opening's time-out
// wakes on the connection it kept and tells of it by nothing else; the pause
// keeps one that refuses the push protocol from being asked with every
// message. "pushToPeer failed" is written once per subscriber in a window
// (`FilterPushFailedLogWindow`). Suspended, not dropped: a departed key
// keeps its place in the table until its subscription expires, so that one
// host cannot cycle fresh keys through the places as fast as messages
// arrive, each a new line. Before, every
// relayed message wrote a line for every departed subscriber of its topic.
// "ravo_filter_subscriptions" counts, at each maintenance pass, the
// subscribers that are neither suspended nor without a connection.
//
// The pushes to one subscriber take their push stream in turns, in the
// order their messages came: one at a time finds the open stream, or opens
// it while the others wait, and queues its frame on it. Otherwise a burst
// of messages before the first stream opened has each push open a stream of
// its own, and a light client refuses a protocol's streams past a few dozen.
// Pushes that waited through an opening that failed go unpushed with it;
// what waits is bounded by the push room.
//
// What a peer can make it log: a request is logged by its sizes, never its
// topics or id, and at debug level; a refused request once per source address
// (per peer without one) and refusal text. Every request is counted in
// "ravo_filter_requests" by type, and what a bound refuses in
// "ravo_filter_errors" by bound. A refused 1.6 MB topic would otherwise write
// its 1.6 MB to the log, request after request. A relayed message that no
// subscription matches, most messages of a network, is logged once per pubsub
// and content topic in a window (`FilterUnmatchedLogWindow`), the content
// topic cut short, and at most `FilterUnmatchedLinesPerWindow` such lines in
// a window in all; the next line tells how many were left out. One line per
// message wrote more log than the relay received.
//
// Belongs to the node's loop; keeps the peer manager alive. `stop` (run by the
// switch when it stops) cancels and awaits the maintenance loop and the
// fan-outs still running.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dravent/asyncsync.h"
#include "dravent/taskset.h"
#include "foundation/metrics.h"
#include "foundation/once_per_peer.h"
#include "libp2p/protocols/pubsub/held_room.h"
#include "libp2p/protocols/pubsub/timedcache.h"
#include "libp2p/stream/lpstream.h"
#include "ravo/common/rate_limit/per_peer_limiter.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/node/ports/filter_ports.h"
#include "ravo/ravo_filter_v2/rpc.h"
#include "ravo/ravo_filter_v2/subscriptions.h"

namespace ravo {

// The pushes not yet taken by their subscribers.
struct FilterPushLimits {
  // Half an address's share, so that a subscriber that stops reading leaves
  // room for another of its host (of the 16 an address may hold): several
  // seconds of its topics for one that is only slow.
  static constexpr int64_t DefaultPerSubscriber = 512;
  static constexpr int64_t DefaultBytesPerSubscriber = 4 * 1024 * 1024;
  // An eighth of the whole: the four addresses of one host hold at most half
  // of it and leave the other half to everyone else.
  static constexpr int64_t DefaultPerAddress = 1024;
  static constexpr int64_t DefaultBytesPerAddress = 8 * 1024 * 1024;
  static constexpr int64_t DefaultTotal = 8 * DefaultPerAddress;
  static constexpr int64_t DefaultBytesTotal = 8 * DefaultBytesPerAddress;
  // The hashes of the messages pushed within the cache lifetime, one per
  // relayed message that had a subscriber: as many as the relay's seen cache
  // keeps (about 50 MiB). A flood on a followed topic would otherwise leave a
  // hash for each of its messages; past the bound the hash that expires first
  // goes, and a duplicate of that message may be pushed once more.
  static constexpr int64_t DefaultPushedHashes = int64_t{1} << 19;
  int64_t perSubscriber = DefaultPerSubscriber;
  int64_t bytesPerSubscriber = DefaultBytesPerSubscriber;
  int64_t perAddress = DefaultPerAddress;
  int64_t bytesPerAddress = DefaultBytesPerAddress;
  int64_t total = DefaultTotal;
  int64_t bytesTotal = DefaultBytesTotal;
  int64_t pushedHashes = DefaultPushedHashes;
};

// The two timings of the service; the node always runs the defaults.
struct FilterTimings {
  // One limit for the whole fan-out of a message.
  Duration pushTimeout = seconds(20);
  // From the end of one maintenance pass to the start of the next.
  Duration maintenancePause = seconds(60);
};

inline constexpr std::string_view FilterRateLimitText =
    "filter request rejected due rate limit exceeded";

// The relay's largest message by default: no topic longer than it travels in
// a relayed message.
inline constexpr int64_t DefaultMaxFilterTopicBytes = 150 * 1024;

// The answer echoes the request's id, so an id as long as a whole request
// would make every answer as large, held on each of a peer's streams until
// taken. Clients send 20 hexadecimal digits or a UUID; a longer id is refused
// (400, with the id "N/A" as the rate limit's refusal has it).
inline constexpr size_t MaxFilterRequestIdBytes = 1024;

// How long a (pubsub topic, content topic) whose unmatched message was logged
// stays quiet, the topics remembered for it, and the lines of unmatched
// messages in one window in all, whatever their topics.
inline constexpr std::chrono::seconds FilterUnmatchedLogWindow{60};
inline constexpr size_t FilterUnmatchedLogTopics = 1024;
inline constexpr size_t FilterUnmatchedLinesPerWindow = 64;

// How long a subscriber whose push found it gone stays unlogged.
inline constexpr std::chrono::seconds FilterPushFailedLogWindow{60};

// From the start of a push stream opening that failed to the next one asked
// of the same connection. Below the opening's time-out (10 s): an opening
// that ran out of time leaves its subscriber pushable at once, and one that
// was refused is asked again at most this often.
inline constexpr Duration FilterPushStreamRetry = seconds(5);

class RavoFilter : public RavoFilterPort {
 public:
  static Rc<RavoFilter> create(
      Rc<PeerManager> peerManager, Duration subscriptionTimeout, uint32_t maxFilterPeers,
      uint32_t maxFilterCriteriaPerPeer, Duration messageCacheTTL,
      std::optional<RateLimitSetting> rateLimitSetting, FilterTimings timings = {},
      MonoClock clock = [] { return now(); });

  FilterSubscriptions subscriptions;
  Rc<PeerManager> peerManager;
  // Hash texts of the messages pushed recently, at most the push limits'
  // `pushedHashes`.
  TimedCache<std::string> messageCache;
  PerPeerRateLimiter peerRequestRateLimiter;
  // A subscribe or unsubscribe naming a longer topic is refused (400) before
  // the table is touched: no message the node relays could match it. The
  // node sets its relay's largest message.
  int64_t maxTopicBytes = DefaultMaxFilterTopicBytes;

  // Marks the service started and launches the maintenance loop (its first
  // pass runs at once).
  Future<void, CancelOnly> start() override;
  Future<void> startFilter() override;
  // Cancels and awaits the maintenance loop and every running fan-out.
  Future<void, Raises<>> stop() override;

  // Pushes to the message's subscribers; ends when every push has ended, or
  // at the push limit with the unfinished ones cancelled. Never fails.
  Future<void> handleMessage(PubsubTopic pubsubTopic, RavoMessage message) override;
  std::vector<FilterSubscriber> subscribers() const override;

  // The answer to one decoded request of `peer`, which came from the source
  // address `source` (`sourceAddressOf`; empty: counted against no address);
  // the table operations suspend nowhere, so neither does this.
  FilterSubscribeResponse handleSubscribeRequest(const PeerId& peer,
                                                 const FilterSubscribeRequest& request,
                                                 const std::string& source = {});
  FilterSubscribeResult subscribe(const PeerId& peer, const std::optional<PubsubTopic>& pubsubTopic,
                                  const std::vector<ContentTopic>& contentTopics,
                                  const std::string& source = {});
  FilterSubscribeResult unsubscribe(const PeerId& peer,
                                    const std::optional<PubsubTopic>& pubsubTopic,
                                    const std::vector<ContentTopic>& contentTopics);
  FilterSubscribeResult unsubscribeAll(const PeerId& peer);
  FilterSubscribeResult pingSubscriber(const PeerId& peer);

  // One maintenance pass.
  Future<void, CancelOnly> maintainSubscriptions();

  // Fan-outs and loops not yet ended, pushes in flight (tests, teardown).
  size_t runningTasks() const { return tasks_.running(); }
  size_t pushesInFlight() const { return pushesInFlight_; }
  // What the pushes not yet taken hold, of one source address and in all.
  HeldRoom::Held pushesHeldFrom(const std::string& source) const {
    return pushesByAddress_.of(source);
  }
  HeldRoom::Held pushesHeld() const { return pushesByAddress_.total(); }
  // Set before the first push.
  void setPushLimits(const FilterPushLimits& limits);

  RavoFilter(Duration subscriptionTimeout, uint32_t maxFilterPeers,
             uint32_t maxFilterCriteriaPerPeer, Duration messageCacheTTL,
             std::optional<RateLimitSetting> rateLimitSetting, FilterTimings timings,
             MonoClock clock);

 private:
  void initProtocolHandler();
  // The reply to one request read from a stream; none for bytes that are no
  // request.
  Opt<Reply> answer(const PeerId& peer, const Bytes& bytes);
  // The source address of the peer's connection; `NoIpSource` once the peer
  // has none, so that a request whose connection went away still counts
  // against an address.
  std::string sourceOf(const PeerId& peer) const;
  // Logs a refused request, once per source (peer) and refusal text.
  void logRefusal(const PeerId& peer, const std::string& source,
                  const FilterSubscribeRequest& request, const FilterSubscribeError& error);
  Future<void, Raises<>> periodicSubscriptionsMaintenance();
  Future<void, Raises<>> pushToPeers(std::shared_ptr<const std::vector<PeerId>> peers,
                                     MessagePush push);
  // The room of a push of `bytes` to `peer`, none when its subscriber's, its
  // address's or the whole room is full (counted, logged once per peer).
  std::optional<std::pair<HeldClaim, HeldClaim>> pushRoom(const PeerId& peer, int64_t bytes);
  // What a push found of a subscriber that has gone: no connection, or no
  // push stream on the connection `on` from an opening begun at `asked`.
  enum class Departure : uint8_t { NoConnection, NoStream };
  struct Departed {
    Departure found;
    std::optional<Oid> on;
    Moment asked;
  };
  bool connected(const PeerId& peer) const;
  // The connection a push stream to the peer is asked of.
  std::optional<Oid> connectionOf(const PeerId& peer) const;
  // Whether a connected subscriber that departed is back: on a connection
  // after having none, or on another than the one that gave no push stream.
  bool isBack(const PeerId& peer, const Departed& departed) const;
  // Whether a push may go to the subscriber now (see the header): a
  // connected one not suspended. Suspends one found without a connection;
  // forgets the departure of one back.
  bool pushable(const PeerId& peer);
  // Suspends a subscriber still in the table, writing "pushToPeer failed"
  // once in its window.
  void depart(const PeerId& peer, Departed departed, const std::string& error);
  // Forgets the suspensions of peers the table no longer holds.
  void forgetDeparted();
  Future<Result<void, std::string>, CancelOnly> pushToPeer(PeerId peer,
                                                           std::shared_ptr<const Bytes> bytes,
                                                           std::pair<HeldClaim, HeldClaim> room);

  FilterTimings timings_;
  Duration messageCacheTTL_;
  MonoClock clock_;
  TaskSet tasks_;
  size_t pushesInFlight_ = 0;
  // The push protocol's outgoing bytes, resolved once: every push adds to it.
  CounterSeries pushedBytes_;
  OncePerPeer refusalsLogged_;
  // The pushes not yet taken, by the source address of their subscriber's
  // connection and in all; and by subscriber (one share per peer id).
  HeldRoom pushesByAddress_;
  HeldRoom pushesBySubscriber_;
  // What the pushes of each address hold is charged there too (the switch's,
  // through the peer manager; none without one).
  Rc<SourceAccount> sourceAccount_;
  OncePerPeer pushRoomLogged_;
  // The subscribers suspended, all of them in the table.
  std::unordered_map<PeerId, Departed> departed_;
  // The turns of the pushes to one subscriber at its push stream (see the
  // header), kept while a push of it runs; `failed` counts the openings that
  // failed, so that a push that waited through one knows it.
  struct StreamTurns {
    Rc<AsyncLock> lock = newAsyncLock();
    uint64_t failed = 0;
    size_t pushes = 0;
  };
  std::unordered_map<PeerId, StreamTurns> streamTurns_;
  OncePerPeerInWindow pushFailedLogged_{FilterPushFailedLogWindow};
  // Logs a message no subscription matched, as the header says.
  void logUnmatched(const PubsubTopic& pubsubTopic, const ContentTopic& contentTopic,
                    const std::string& msgHash);
  // Keyed by the digest of the two topics, so that long topics cost the table
  // no more than short ones.
  OncePerPeerInWindow unmatchedLogged_{FilterUnmatchedLogWindow, FilterUnmatchedLogTopics};
  OncePerPeerInWindow::Clock::time_point unmatchedWindow_{};
  size_t unmatchedLines_ = 0;
  size_t unmatchedLeftOut_ = 0;
  bool stopping_ = false;
  // The maintenance loop runs (between `start` and `stop`).
  bool maintaining_ = false;
};

}  // namespace ravo

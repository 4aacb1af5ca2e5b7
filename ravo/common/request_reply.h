// The exchange every light service runs on each inbound stream (store
// queries, filter subscriptions, lightpush of both versions, peer exchange,
// metadata): one request, at most one reply, the close.
//   1. The service's admission, before anything is read: a refused stream gets
//      the service's refusal, its request unread.
//   2. One length-prefixed request of at most the service's bound, read by an
//      absolute deadline, `requestTimeout` after the stream's hand-over. A
//      frame announced larger than a small reply (64 KiB) first waits for
//      room for its bytes in the node's reply budget
//      (ravo/common/reply_budget.h), within the same deadline and at most
//      `replyTimeout`, before any of them is read: requests, like replies,
//      are held only within their address's room. Nothing else is reserved
//      before the request has come, so a stream that writes nothing holds
//      nothing of the budget.
//   3. For a service whose replies may be large (store pages), the room its
//      handling builds the reply in (`largeReplyRoom`, the bound of a page as
//      its archive cuts it, a few MiB whatever the largest message size),
//      waited for at most `replyTimeout`, in place of the request's.
//   4. The service's handling: its codec and its work, giving a reply or none.
//      A service whose replies may be large (`handleLarge`) builds its reply
//      within the exchange's room (`ReplyBuild`) and makes the room what the
//      reply holds as it grows, so that what the node holds for the reply
//      stays close to what it charges.
//   5. The reply's room: the room held (the reply's, or the large request's)
//      made the reply's size, or, for an exchange that holds none, room for
//      it waited for at most `replyTimeout`. A built reply that its address
//      has no share of the account left for (it holds its share in other
//      rooms) is dropped and its stream reset; its room, charging nothing,
//      is kept for `replyTimeout` after, as long as an unread reply could
//      have held it, so that such a host cannot have the node build page
//      after page only to drop each.
//   6. The reply, written by `replyTimeout` after its write began; its room
//      is given back once the muxer has taken its last byte.
//   7. The close with `closeWithEOF`, whose wait for the peer's end lasts at
//      most `replyTimeout`.
// A service gives its admission, its handling and its log lines as
// `RequestReplySteps`; reading, bounds, deadlines, the reply's room, service
// metrics, closing and cancellation are done here, the same way for all of
// them.
//
// What a peer can make a service hold through one stream: the bytes that have
// arrived of a frame of at most 64 KiB, or, for a larger one, a place among
// the waiters with what the muxer has taken, then, holding room for the
// frame, its bytes that have arrived; all for at most `requestTimeout`. Then,
// for a service whose replies may be large, a place among the waiters with
// its request read, for at most `replyTimeout`. Then the reply, built and
// held within the room its address may hold of the node's budget, for at
// most `replyTimeout` more. A peer that sends its
// request a byte now and then, or not at all, has its stream reset at the
// deadline and gets no reply; the connection's idle timeout would not end
// such a stream, since each byte restarts it. Likewise a peer that does not
// take its reply (grants no window, or a few bytes now and then) has its
// stream reset at the reply's deadline, and one that never ends the stream at
// the close's; the muxer, which counts one write as at most a third of its
// send limit, would keep a whole reply queued until then. The switch lets one
// peer hold 10 streams of a protocol at a time.
//
// A peer whose reply (or large request) finds no room in time, or finds its
// address's waiters for room at their bound (the budget's
// `ReplyWaitersPerAddress` and `ReplyWaitersTotal`), has its stream reset
// without a reply (a large request's bytes unread past its length). With the
// budget's shares and order, a peer from an address that holds nothing finds
// room at once unless eight other addresses hold theirs, and otherwise gets
// the next room given back, so a well-behaved peer waits at most about one
// `replyTimeout` while other addresses flood, and gets its full reply; a
// small reply (metadata, peer exchange, filter, lightpush) waits only on its
// own address's share.
//
// Metrics, labelled with the protocol id, for a service with an admission:
// "ravo_service_requests" (state "served" or "rejected"); for each request read,
// "ravo_service_request_handling_duration_seconds" (from the admission to the
// end of the handling, in whole milliseconds); as the service asks,
// "ravo_service_network_bytes" "in" (the request's bytes) and "out" (a reply's
// bytes once written). For every service, the reply budget's metrics, and
// "ravo_service_reply_timeouts" by step ("room", "write", "close") for each
// stream reset at a reply deadline, logged once per source address; the
// service's own `sent` is not told of a write its deadline ended.
//
// Cancellation (the service's switch stopping): the stream is reset and the
// exchange ends cancelled, wherever it was; nothing is logged or counted for
// it.
//
// Belongs to the node's loop. The steps' callables are called on it and may
// refer to their service without owning it: the service holds itself for as
// long as it serves a stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dravent/futures.h"
#include "dravent/timer.h"
#include "foundation/bytes.h"
#include "foundation/results.h"
#include "libp2p/peerid.h"
#include "libp2p/protocols/protocol.h"
#include "libp2p/source_address.h"
#include "libp2p/stream/connection.h"
#include "ravo/common/reply_budget.h"

namespace ravo {

// A client writes its request at once after the stream's negotiation, and
// requests are small (queries, subscriptions, one message): ten seconds is
// ample for them, and as long as a peer that sends nothing holds a stream.
inline constexpr Duration DefaultRequestTimeout = seconds(10);
// A reply's waits: for room, for its peer to take it, for the peer's end. A
// store page of the largest messages (about 8 MB, `storePageRoom`) is taken
// in this time at 2 Mbit/s.
inline constexpr Duration DefaultReplyTimeout = seconds(30);

// What an exchange runs under: its service's deadlines and the budget its
// replies take their room from (never null).
struct ExchangeLimits {
  Duration requestTimeout = DefaultRequestTimeout;
  Duration replyTimeout = DefaultReplyTimeout;
  Rc<ReplyBudget> replyBudget;
};

// A reply to write, and what follows its write.
struct Reply {
  Bytes bytes;
  // Told how the write went (the failure's text); when empty, the steps' `sent`.
  std::function<void(const Result<void, std::string>& sent)> sent;
  // `bytes` begin with their length prefix, the frame built in place
  // (`takeFrame`), and are written as they are.
  bool framed = false;
};

// The room of the reply a service's handling builds (a store page), which the
// handling charges as the reply grows: the exchange's own room, taken once
// the request has been read (`largeReplyRoom`) and charged to the account as
// nothing until the reply holds something. Belongs to the exchange, which
// takes the built reply into the same room; the handling holds it while it
// runs.
class ReplyBuild : public RcObject {
 public:
  explicit ReplyBuild(ReplyRoom room) : room(std::move(room)) {}

  // Makes the room what the reply holds now, `bytes`, in the budget and the
  // account. False when its address has no share of the account left for it
  // (counted and logged by the account): the handling drops what it built,
  // and the stream is reset as for a built reply so refused.
  bool hold(int64_t bytes);

  // For the exchange: the room, and whether the reply was dropped.
  ReplyRoom room;
  bool dropped = false;
};

struct RequestReplySteps {
  // The protocol id; the label of the service metrics.
  std::string codec;
  int64_t maxRequestBytes = 0;
  // For a service whose replies may be large (store pages): the room its
  // handling builds a reply in, taken once the request has been read. 0: a
  // reply's room is taken once it is built.
  int64_t largeReplyRoom = 0;
  bool countBytesIn = false;
  bool countBytesOut = false;
  // Whether the stream's request is served, asked before anything is read. A
  // service without one serves every stream and keeps no service metrics.
  std::function<bool(const Connection& conn)> admit;
  // The answer to a refused stream; logs the refusal.
  std::function<Reply(const PeerId& peer)> refuse;
  // A request that could not be read, with the failure's text ("Timeout
  // exceeded!" at the deadline): logs and counts it, and may answer it, except
  // at the deadline, when the stream is reset without a word.
  std::function<Opt<Reply>(const PeerId& peer, const std::string& error)> readFailed;
  // The service's codec and work: the answer to the request's bytes, or none.
  std::function<Future<Opt<Reply>>(PeerId peer, Bytes request)> handle;
  // The same, for a service that shares its work between its clients' source
  // addresses: told the stream's (`sourceAddressOf`) too, and the stream, so
  // that work not begun when it closes is withdrawn. Used instead of `handle`
  // when set.
  std::function<Future<Opt<Reply>>(RequestSource from, Bytes request)> handleFrom;
  // The same, for a service whose replies may be large (`largeReplyRoom`):
  // given too the room of the reply it builds, which it charges as the reply
  // grows. Used instead of the two above when set.
  std::function<Future<Opt<Reply>>(RequestSource from, Bytes request, Rc<ReplyBuild> room)>
      handleLarge;
  // A recoverable failure of the handling's future, with its text; may be
  // left empty by a service whose handling cannot fail (then no reply).
  std::function<Opt<Reply>(const PeerId& peer, const std::string& error)> handlingFailed;
  // What follows the write of a reply that has no `sent` of its own.
  std::function<void(const PeerId& peer, const Result<void, std::string>& sent)> sent;
};

// One stream served with `steps`; the future ends cancelled only when it is
// cancelled, and never fails.
Future<void> serveRequest(Rc<Connection> conn, std::shared_ptr<const RequestReplySteps> steps,
                          ExchangeLimits limits);

// The base of the light services: their deadlines and reply budget, which the
// node sets when it mounts them (a service mounted otherwise has a budget of
// its own), and the handler that serves their streams.
class RequestReplyService : public LPProtocol {
 public:
  Duration requestTimeout = DefaultRequestTimeout;
  Duration replyTimeout = DefaultReplyTimeout;
  // Never null.
  Rc<ReplyBudget> replyBudget = makeRc<ReplyBudget>();

 protected:
  // Installs the handler that serves each negotiated stream with `steps`,
  // holding the service meanwhile.
  void serveRequestsWith(RequestReplySteps steps);
};

}  // namespace ravo

// The exchange every light service runs on each inbound stream (store
// queries, filter subscriptions, lightpush of both versions, peer exchange,
// metadata): one request, at most one reply, the close.
//   1. The service's admission, before anything is read: a refused stream gets
//      the service's refusal, its request unread.
//   2. For a service whose replies are large (`maxReplyBytes`), that much room
//      in the node's reply budget (ravo/common/reply_budget.h), waited for at
//      most `replyTimeout`, before the request is read, so that the handling
//      builds nothing without room and a request waiting is held only by the
//      muxer, which takes no more of a stream than its window (256,000 bytes
//      with yamux) until it is read.
//   3. One length-prefixed request of at most the service's bound, read by an
//      absolute deadline, `requestTimeout` after the stream's hand-over (or
//      after its room was found). For a service whose replies are small, a
//      frame announced larger than a small reply (64 KiB) first waits for
//      room for its bytes in the same budget, within the same deadline and at
//      most `replyTimeout`, before any of them is read: requests, like
//      replies, are held only within their address's room.
//   4. The service's handling: its codec and its work, giving a reply or none.
//   5. The reply's room: the reserved room (the reply's, or the request's)
//      made the reply's size, or, for an exchange that reserved none, room
//      for it waited for at most `replyTimeout`. A built reply that its
//      address has no share of the account left for (it holds its share in
//      other rooms) is dropped and its stream reset; its room, charging
//      nothing, is kept for `replyTimeout` after, as long as an unread reply
//      could have held it, so that such a host cannot have the node build
//      page after page only to drop each.
//   6. The reply, written by `replyTimeout` after its write began; its room
//      is given back once the muxer has taken its last byte.
//   7. The close with `closeWithEOF`, whose wait for the peer's end lasts at
//      most `replyTimeout`.
// A service gives its admission, its handling and its log lines as
// `RequestReplySteps`; reading, bounds, deadlines, the reply's room, service
// metrics, closing and cancellation are done here, the same way for all of
// them.
//
// What a peer can make a service hold through one stream: for a service whose
// replies are large, first a place among the budget's waiters, with what the
// muxer has taken of the request, for at most `replyTimeout`; then, holding
// its room, the bytes of one frame of at most the bound that have arrived (the
// framed read allocates no more), for at most `requestTimeout`. For a service
// whose replies are small: the bytes that have arrived of a frame of at most
// 64 KiB, or, for a larger one, a place among the waiters with what the muxer
// has taken, then, holding room for the frame, its bytes that have arrived;
// all for at most `requestTimeout`. Then the reply, within the room its address
// may hold of the node's budget, for at most `replyTimeout` more. A peer that
// sends its request a byte now and then, or not at all, has its stream reset at
// the deadline and gets no reply; the connection's idle timeout would not end
// such a stream, since each byte restarts it. Likewise a peer that does not
// take its reply (grants no window, or a few bytes now and then) has its stream
// reset at the reply's deadline, and one that never ends the stream at the
// close's; the muxer, which counts one write as at most a third of its send
// limit, would keep a whole reply queued until then. The switch lets one peer
// hold 10 streams of a protocol at a time.
//
// A peer whose reply (or large request) finds no room in time, or finds its
// address's waiters for room at their bound (the budget's `ReplyWaitersPerAddress`
// and `ReplyWaitersTotal`), has its stream reset without a reply (a large
// reply's request unread, a large request's bytes unread past its length). With the budget's shares and order, a peer
// from an address that holds nothing finds room at once unless eight other
// addresses hold theirs, and otherwise gets the next room given back, so a
// well-behaved peer waits at most about one `replyTimeout` while other
// addresses flood, and gets its full reply; a small reply (metadata, peer
// exchange, filter, lightpush) waits only on its own address's share. Their
// requests of at most 64 KiB reserve nothing; a larger one (a lightpush of a
// large message) waits as a large reply does.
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
// full store page (about 15 MB) is taken in this time at 4 Mbit/s.
inline constexpr Duration DefaultReplyTimeout = seconds(30);

// A reply to write, and what follows its write.
struct Reply {
  Bytes bytes;
  // Told how the write went (the failure's text); when empty, the steps' `sent`.
  std::function<void(const Result<void, std::string>& sent)> sent;
};

struct RequestReplySteps {
  // The protocol id; the label of the service metrics.
  std::string codec;
  int64_t maxRequestBytes = 0;
  // The most a reply may take, for a service whose replies are large:
  // reserved before the request is read, so that nothing is read or built
  // without room for it. 0: the reply's own size, reserved once it is built.
  int64_t maxReplyBytes = 0;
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
  // A recoverable failure of the handling's future, with its text; may be
  // left empty by a service whose handling cannot fail (then no reply).
  std::function<Opt<Reply>(const PeerId& peer, const std::string& error)> handlingFailed;
  // What follows the write of a reply that has no `sent` of its own.
  std::function<void(const PeerId& peer, const Result<void, std::string>& sent)> sent;
};

// What an exchange runs under: its service's deadlines and the budget its
// replies take their room from (never null).
struct ExchangeLimits {
  Duration requestTimeout = DefaultRequestTimeout;
  Duration replyTimeout = DefaultReplyTimeout;
  Rc<ReplyBudget> replyBudget;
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

#include "ravo/common/request_reply.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "dravent/asyncfutures.h"
#include "dravent/asyncmacro.h"
#include "dravent/errors.h"
#include "foundation/errors.h"
#include "libp2p/muxers/muxer.h"
#include "libp2p/source_address.h"
#include "ravo/common/rate_limit/service_metrics.h"

namespace ravo {

namespace {

// Room for `bytes` within the reply deadline, of which `held` (all when
// negative) are charged to the account at once; none when the deadline
// passed, which is counted and logged, or when the waiters' bounds refused
// it, which the budget counts and logs.
Future<Opt<ReplyRoom>, CancelOnly> reserveRoom(ExchangeLimits limits, std::string source,
                                               std::string codec, int64_t bytes,
                                               int64_t held = -1) {
  auto reserving =
      wait(limits.replyBudget->reserve(source, bytes, codec, ReplyBudget::Wait::refusable, held),
           limits.replyTimeout);
  co_await awaitFinished(reserving);
  if (reserving.cancelled()) throw CancelledError();
  if (reserving.failed()) {
    limits.replyBudget->timedOut(ReplyStep::room, source, codec, limits.replyTimeout);
    co_return none();
  }
  if (!reserving.value().held()) co_return none();
  co_return ok(std::move(reserving.value()));
}

// Where a finished `reserveRoom` leaves the exchange: holding its room, or
// cancelled, or to be reset for want of room.
void takeRoom(Future<Opt<ReplyRoom>, CancelOnly>& reserving, ReplyRoom& room, bool& cancelled,
              bool& reset) {
  if (reserving.cancelled())
    cancelled = true;
  else if (reserving.value().isOk())
    room = std::move(reserving.value().value());
  else
    reset = true;
}

// What is left until `by`, never nothing: a zero limit would leave the
// operation it bounds running.
Duration until(Moment by) {
  return std::max(by - now(), nanoseconds(1));
}

// The request, read by `readBy`: its length, then, for a frame larger than a
// small reply, room for the frame in `room`, then its bytes. Without that
// room the node would take every frame as it arrives, and a host that opens
// streams under fresh ids and never ends their frames would make it hold a
// frame of the largest size on each of them until the deadline, counted
// nowhere. The room found is the reply's after. Fails as the read does;
// none when no room was found in time (counted and logged), the stream to be
// reset.
Future<Opt<Bytes>> readRequest(Rc<Connection> conn, int64_t maxBytes, ExchangeLimits limits,
                               std::string source, std::string codec, Moment readBy,
                               ReplyRoom& room) {
  auto announcing = wait(conn->readLpLength(maxBytes), until(readBy));
  co_await awaitFinished(announcing);
  if (announcing.cancelled()) throw CancelledError();
  if (announcing.failed()) std::rethrow_exception(announcing.error());
  const uint64_t length = announcing.value();
  if (length > static_cast<uint64_t>(limits.replyBudget->smallReply)) {
    limits.replyTimeout = std::min(limits.replyTimeout, until(readBy));
    auto reserving = reserveRoom(limits, source, codec, static_cast<int64_t>(length));
    co_await awaitFinished(reserving);
    if (reserving.cancelled()) throw CancelledError();
    if (reserving.value().isErr()) co_return none();
    room = std::move(reserving.value().value());
  }
  auto reading = wait(conn->readLpPayload(length), until(readBy));
  co_await awaitFinished(reading);
  if (reading.cancelled()) throw CancelledError();
  if (reading.failed()) std::rethrow_exception(reading.error());
  co_return ok(std::move(reading.value()));
}

// The bytes of a reply's payload, its length prefix aside.
size_t payloadSize(const Reply& reply) {
  if (!reply.framed) return reply.bytes.size();
  size_t prefix = 0;
  while (prefix < reply.bytes.size() && (reply.bytes[prefix] & 0x80) != 0) ++prefix;
  return reply.bytes.size() - std::min(prefix + 1, reply.bytes.size());
}

}  // namespace

bool ReplyBuild::hold(int64_t bytes) {
  if (room.resize(bytes)) return true;
  dropped = true;
  return false;
}

Future<void> serveRequest(Rc<Connection> conn, std::shared_ptr<const RequestReplySteps> steps,
                          ExchangeLimits limits) {
  const PeerId peer = conn->peerId;
  const std::string& codec = steps->codec;
  const std::string source = sourceAddressOf(*conn);
  ReplyBudget& budget = *limits.replyBudget;
  const bool metered = static_cast<bool>(steps->admit);
  Opt<Reply> reply;
  ReplyRoom room;
  // A stream whose exchange cannot end in order (a deadline passed, or the
  // service stops) is reset rather than closed: waiting for the peer's end
  // would hand the peer the stream again.
  bool reset = false;
  bool cancelled = false;
  // The built reply was refused for its address's share of the account.
  bool dropped = false;
  if (metered && !steps->admit(*conn)) {
    incCounter(serviceRequests(), {codec, "rejected"});
    reply = ok(steps->refuse(peer));
  } else {
    const Moment start = now();
    if (metered) incCounter(serviceRequests(), {codec, "served"});
    auto reading = readRequest(conn, steps->maxRequestBytes, limits, source, codec,
                               now() + limits.requestTimeout, room);
    co_await awaitFinished(reading);
    if (reading.cancelled()) {
      cancelled = true;
    } else if (reading.failed()) {
      auto answer = steps->readFailed(peer, errorMsg(reading.error()));
      if (isAsyncTimeout(reading.error()))
        reset = true;
      else
        reply = std::move(answer);
    } else if (reading.value().isErr()) {
      reset = true;
    } else {
      Bytes request = std::move(reading.value().value());
      if (steps->countBytesIn)
        incCounter(serviceNetworkBytes(), {codec, "in"}, static_cast<double>(request.size()));
      if (steps->largeReplyRoom > 0) {
        // The reply's room replaces the request's once it comes; the request's
        // bytes stay charged meanwhile.
        auto reserving = reserveRoom(limits, source, codec, steps->largeReplyRoom, 0);
        co_await awaitFinished(reserving);
        ReplyRoom requestRoom = std::move(room);
        takeRoom(reserving, room, cancelled, reset);
      }
      if (!cancelled && !reset) {
        RequestSource from{peer, source, conn};
        Rc<ReplyBuild> build;
        Future<Opt<Reply>> handling;
        if (steps->handleLarge) {
          build = makeRc<ReplyBuild>(std::move(room));
          handling = steps->handleLarge(std::move(from), std::move(request), build);
        } else if (steps->handleFrom) {
          handling = steps->handleFrom(std::move(from), std::move(request));
        } else {
          handling = steps->handle(peer, std::move(request));
        }
        co_await awaitFinished(handling);
        if (build) {
          room = std::move(build->room);
          reset = dropped = build->dropped;
        }
        if (handling.cancelled()) {
          cancelled = true;
        } else {
          if (handling.completed())
            reply = std::move(handling.value());
          else if (steps->handlingFailed)
            reply = steps->handlingFailed(peer, errorMsg(handling.error()));
          if (metered)
            observeHistogram(serviceRequestHandlingDuration(), {codec},
                             static_cast<double>(milliseconds(now() - start)) / 1000.0);
        }
      }
    }
  }
  if (!cancelled && !reset && reply.isOk()) {
    Reply answer = std::move(reply.value());
    reply = none();
    const size_t size = answer.bytes.size();
    const size_t payload = payloadSize(answer);
    if (room.held()) {
      dropped = !room.resize(static_cast<int64_t>(size));
      reset = dropped;
    } else {
      auto reserving = reserveRoom(limits, source, codec, static_cast<int64_t>(size));
      co_await awaitFinished(reserving);
      takeRoom(reserving, room, cancelled, reset);
    }
    if (!cancelled && !reset) {
      auto writing = wait(answer.framed ? conn->write(std::move(answer.bytes))
                                        : conn->writeLp(std::move(answer.bytes)),
                          limits.replyTimeout);
      co_await awaitFinished(writing);
      if (writing.cancelled()) {
        cancelled = true;
      } else if (writing.failed() && isAsyncTimeout(writing.error())) {
        reset = true;
        budget.timedOut(ReplyStep::write, source, codec, limits.replyTimeout);
      } else {
        Result<void, std::string> sent = ok();
        if (writing.failed()) sent = err(errorMsg(writing.error()));
        if (sent.isOk() && steps->countBytesOut)
          incCounter(serviceNetworkBytes(), {codec, "out"}, static_cast<double>(payload));
        if (answer.sent)
          answer.sent(sent);
        else if (steps->sent)
          steps->sent(peer, sent);
      }
    }
  }
  if (cancelled || reset) {
    // The reply leaves the muxer's queue with the reset, and its room after.
    co_await resetStream(conn);
    if (dropped && !cancelled) {
      auto resting = sleepAsync(limits.replyTimeout);
      co_await awaitFinished(resting);
      if (resting.cancelled()) cancelled = true;
    }
    room.release();
  } else {
    room.release();
    // `closeWithEOF` ends normally when its wait for the peer's end is cut
    // short, so the deadline is told by the clock.
    const Moment closeBy = now() + limits.replyTimeout;
    auto closing = wait(conn->closeWithEOF(), limits.replyTimeout);
    co_await awaitFinished(closing);
    if (closing.cancelled()) {
      cancelled = true;
      co_await resetStream(conn);
    } else if (closing.failed() || now() >= closeBy) {
      budget.timedOut(ReplyStep::close, source, codec, limits.replyTimeout);
      co_await resetStream(conn);
    }
  }
  if (cancelled) throw CancelledError();
}

namespace {

Future<void> serveHeld(Rc<RequestReplyService> service, Rc<Connection> conn,
                       std::shared_ptr<const RequestReplySteps> steps) {
  auto serving = serveRequest(
      std::move(conn), std::move(steps),
      ExchangeLimits{service->requestTimeout, service->replyTimeout, service->replyBudget});
  co_await serving;
}

}  // namespace

void RequestReplyService::serveRequestsWith(RequestReplySteps steps) {
  auto shared = std::make_shared<const RequestReplySteps>(std::move(steps));
  // Unowned here: the handler runs only while multistream holds the protocol,
  // and each exchange holds the service until it ends.
  setHandler([this, shared](Rc<Connection> conn, std::string) {
    return serveHeld(Rc<RequestReplyService>(this), std::move(conn), shared);
  });
}

}  // namespace ravo

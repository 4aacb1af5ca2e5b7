#include "ravo/common/request_reply.h"

#include <exception>
#include <utility>

#include "dravent/asyncfutures.h"
#include "dravent/asyncmacro.h"
#include "dravent/errors.h"
#include "foundation/errors.h"
#include "libp2p/muxers/muxer.h"
#include "ravo/common/rate_limit/service_metrics.h"

namespace ravo {

Future<void> serveRequest(Rc<Connection> conn, std::shared_ptr<const RequestReplySteps> steps,
                          Duration requestTimeout) {
  const PeerId peer = conn->peerId;
  const std::string& codec = steps->codec;
  const bool metered = static_cast<bool>(steps->admit);
  Opt<Reply> reply;
  // A stream whose exchange cannot end in order (the deadline passed, or the
  // service stops) is reset rather than closed: waiting for the peer's end
  // would hand the peer the stream again.
  bool reset = false;
  bool cancelled = false;
  if (metered && !steps->admit(*conn)) {
    incCounter(serviceRequests(), {codec, "rejected"});
    reply = ok(steps->refuse(peer));
  } else {
    const Moment start = now();
    if (metered) incCounter(serviceRequests(), {codec, "served"});
    auto reading = wait(conn->readLp(steps->maxRequestBytes), requestTimeout);
    co_await awaitFinished(reading);
    if (reading.cancelled()) {
      cancelled = true;
    } else if (reading.failed()) {
      auto answer = steps->readFailed(peer, errorMsg(reading.error()));
      if (isAsyncTimeout(reading.error()))
        reset = true;
      else
        reply = std::move(answer);
    } else {
      Bytes request = std::move(reading.value());
      if (steps->countBytesIn)
        incCounter(serviceNetworkBytes(), {codec, "in"}, static_cast<double>(request.size()));
      auto handling = steps->handle(peer, std::move(request));
      co_await awaitFinished(handling);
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
  if (!cancelled && !reset && reply.isOk()) {
    Reply answer = std::move(reply.value());
    const size_t size = answer.bytes.size();
    auto writing = conn->writeLp(std::move(answer.bytes));
    co_await awaitFinished(writing);
    if (writing.cancelled()) {
      cancelled = true;
    } else {
      Result<void, std::string> sent = ok();
      if (writing.failed()) sent = err(errorMsg(writing.error()));
      if (sent.isOk() && steps->countBytesOut)
        incCounter(serviceNetworkBytes(), {codec, "out"}, static_cast<double>(size));
      if (answer.sent)
        answer.sent(sent);
      else if (steps->sent)
        steps->sent(peer, sent);
    }
  }
  if (cancelled || reset) {
    co_await resetStream(conn);
  } else {
    co_await conn->closeWithEOF();
  }
  if (cancelled) throw CancelledError();
}

namespace {

Future<void> serveHeld(Rc<RequestReplyService> service, Rc<Connection> conn,
                       std::shared_ptr<const RequestReplySteps> steps) {
  auto serving = serveRequest(std::move(conn), std::move(steps), service->requestTimeout);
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

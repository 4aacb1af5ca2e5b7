/*
 * Sends one length-prefixed request on a stream, reads one length-prefixed reply and ends the
 * stream, all against a single deadline. Writing and reading run as one future that records its
 * current step, so a failure can tell which half it struck. Failures come back as values, while
 * cancellation is thrown.
 */
#include "ravo/common/request_reply_client.h"

#include <algorithm>
#include <memory>

#include "dravent/asyncfutures.h"
#include "dravent/errors.h"
#include "foundation/errors.h"
#include "foundation/quillspire/log.h"
#include "libp2p/muxers/muxer.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo client");

namespace {

Future<Bytes> writeThenRead(Rc<Connection> conn, Bytes request, int64_t maxReply,
                            std::shared_ptr<ExchangeStep> step) {
  co_await conn->writeLp(std::move(request));
  *step = ExchangeStep::Read;
  co_return co_await conn->readLp(maxReply);
}

// Our end, then the peer's, for at most `limit`; a peer that does not end its
// side by then has the stream reset.
Future<void, Raises<>> closeWithin(Rc<Connection> conn, Duration limit) {
  auto closing = conn->closeWithEOF();
  if (!co_await withTimeout(closing, limit)) co_await resetStream(conn);
}

}  // namespace

bool ExchangeFailure::timedOut() const {
  return isAsyncTimeout(error);
}

Future<ExchangeResult, Raises<CancelledError>> exchangeRequest(Rc<Connection> conn, Bytes request,
                                                               int64_t maxReply, Duration limit) {
  const Moment deadline = now() + limit;
  // A zero limit would leave the step running unwatched.
  auto left = [&] { return std::max(deadline - now(), nanoseconds(1)); };
  // Shared with the future that writes and reads, which advances it to Read once the write has
  // finished.
  auto step = std::make_shared<ExchangeStep>(ExchangeStep::Write);
  auto exchanging = wait(writeThenRead(conn, std::move(request), maxReply, step), left());
  co_await awaitFinished(exchanging);
  if (exchanging.cancelled()) {
    co_await conn->close();
    throw CancelledError();
  }
  if (exchanging.failed()) {
    ExchangeFailure failure{*step, exchanging.error()};
    // After a timeout nothing is left of the deadline to wait for the peer's end, so the stream is
    // reset at once.
    if (failure.timedOut())
      co_await resetStream(conn);
    else
      co_await closeWithin(conn, left());
    co_return err(std::move(failure));
  }
  Bytes reply = std::move(exchanging.value());
  // With a limit of 10 s and a reply after 4 s, the close gets at most 6 s; the reply is returned
  // even if that ends in a reset.
  co_await closeWithin(conn, left());
  co_return ok(std::move(reply));
}

void ReplyTimeouts::note(const PeerId& peer, Duration limit) {
  incCounter(counter_, {type_});
  if (logged_.first(toString(peer)))
    RAVO_INFO("Peer did not reply in time", (peer, shortLog(peer)), (protocol, codec_),
              (limit, toString(limit)));
}

}  // namespace ravo

/*
 * Builds push results, and the two halves of a lightpush stream that both protocol versions use.
 * On the service side `lightpushSteps` bundles callbacks that admit, refuse, handle and log, and
 * whoever runs the exchange calls them as the stream proceeds. On the client side
 * `exchangeLightpushFrames` runs one exchange and sorts its failures into error texts, which it
 * returns, and exceptions, which it lets through. The callbacks share the caller's limiter and
 * failure records by reference, so log suppression carries over from one stream to the next.
 */
#include "ravo/ravo_lightpush/common.h"

#include <exception>
#include <utility>

#include "dravent/asyncmacro.h"
#include "dravent/timer.h"
#include "foundation/errors.h"
#include "foundation/quillspire/log.h"
#include "ravo/common/frame_limits.h"
#include "ravo/common/request_reply_client.h"
#include "ravo/ravo_relay/protocol.h"

namespace ravo {

PushResult lightpushSuccessResult(uint32_t relayPeerCount) {
  return ok(relayPeerCount);
}

PushResult lighpushErrorResult(uint32_t code, std::string desc) {
  return err(ErrorStatus{code, ok(std::move(desc))});
}

PushResult lightpushResultInternalError(std::string desc) {
  return lighpushErrorResult(500, std::move(desc));
}

PushResult lightpushResultBadRequest(std::string desc) {
  return lighpushErrorResult(400, std::move(desc));
}

PushResult lightpushResultServiceUnavailable(std::string desc) {
  return lighpushErrorResult(503, std::move(desc));
}

// The codes differ by whose problem it is: 420 for an empty topic or a repeated message, 505 when
// there is nobody to publish to, 500 for the rest. `CannotGenerateMessageId` leaves the switch for
// the last return, and so would a value outside the listed cases.
PushResult mapPubishingErrorToPushResult(PublishOutcome outcome) {
  switch (outcome) {
    case PublishOutcome::NoTopicSpecified:
      return lighpushErrorResult(420, "Empty topic, skipping publish");
    case PublishOutcome::DuplicateMessage:
      return lighpushErrorResult(420, "Dropping already-seen message");
    case PublishOutcome::NoPeersToPublish:
      return lighpushErrorResult(505, "No peers for topic, skipping publish");
    case PublishOutcome::CannotGenerateMessageId:
      break;
  }
  return lighpushErrorResult(500, "Error generating message id, skipping publish");
}

namespace {

// Answers with a result and not an exception, so the service replies with a normal 500 response
// instead of going through its failed-handling step.
Future<PushResult> nilPush(RequestSource, PubsubTopic, RavoMessage) {
  co_return lightpushResultInternalError("no ravo relay found");
}

Future<LegacyPushResult> legacyNilPush(RequestSource, PubsubTopic, RavoMessage) {
  co_return err(std::string("no ravo relay found"));
}

}  // namespace

PushMessageHandler getNilPushHandler() {
  return nilPush;
}

LegacyPushMessageHandler getLegacyNilPushHandler() {
  return legacyNilPush;
}

namespace {

enum class StreamStep : uint8_t { Read, Handle, Write };

// Each version logs under its own topic and texts; the first failure of each
// client address and step in a window.
void logStreamFailure(bool legacy, StreamFailureRecords& failures, StreamStep step,
                      const PeerId& peer, const std::string& error) {
  // `addressOf` may still be unset, and calling an empty `std::function` throws. The empty address
  // used instead makes all peers share one record per step.
  const std::string address = failures.addressOf ? failures.addressOf(peer) : std::string();
  // The key is the step's number, a space and the address, so a read failure ("0 ...") does not
  // silence a later write failure ("2 ...") of the same client. The version is not part of the
  // key: two services sharing one `failures` would silence each other.
  if (!failures.logged.first(std::to_string(static_cast<int>(step)) + " " + address)) return;
  if (!legacy) {
    RAVO_LOG_TOPICS("ravo lightpush");
    if (step == StreamStep::Read)
      RAVO_ERROR("lightpush read stream failed", (error, error), (address, address));
    if (step == StreamStep::Handle)
      RAVO_ERROR("lightpush failed handleRequest", (error, error), (address, address));
    if (step == StreamStep::Write)
      RAVO_ERROR("lightpush write stream failed", (error, error), (address, address));
    return;
  }
  RAVO_LOG_TOPICS("ravo lightpush legacy");
  if (step == StreamStep::Read)
    RAVO_ERROR("lightpush legacy read stream failed", (error, error), (address, address));
  if (step == StreamStep::Handle)
    RAVO_ERROR("lightpush legacy handleRequest failed", (error, error), (address, address));
  if (step == StreamStep::Write)
    RAVO_ERROR("lightpush legacy write stream failed", (error, error), (address, address));
}

void logRejected(bool legacy, const PeerId& peer, const RequestRateLimiter& limiter) {
  if (!legacy) {
    RAVO_LOG_TOPICS("ravo lightpush");
    RAVO_DEBUG("lightpush request rejected due rate limit exceeded", (peerId, shortLog(peer)),
               (limit, limitText(limiter.setting())));
    return;
  }
  RAVO_LOG_TOPICS("ravo lightpush legacy");
  RAVO_DEBUG("lightpush request rejected due rate limit exceeded", (peerId, shortLog(peer)),
             (limit, limitText(limiter.setting())));
}

// A failed `handling` throws at the await and so fails this future too, which leaves the failure
// to the `handlingFailed` step. The future is taken by value because the coroutine can outlive the
// call that made it.
Future<Opt<Reply>> replyOf(Future<Bytes> handling) {
  auto reply = co_await handling;
  co_return ok(Reply{std::move(reply), {}});
}

}  // namespace

RequestReplySteps lightpushSteps(bool legacy, RequestRateLimiter& limiter,
                                 StreamFailureRecords& failures, int64_t maxRequestBytes,
                                 Bytes rejection, LightpushRequestHandler handle,
                                 Opt<Bytes> replyWhenHandlingFails) {
  RequestReplySteps steps;
  steps.codec = std::string(legacy ? RavoLegacyLightPushCodec : RavoLightPushCodec);
  steps.maxRequestBytes = maxRequestBytes;
  steps.countBytesIn = true;
  // `codec` is copied out of `steps`, so the protocol id must be set before this line. The limiter
  // is held by reference, since its budget has to be shared by all streams.
  steps.admit = [&limiter, codec = steps.codec](const Connection& conn) {
    return limiter.checkUsage(codec, conn);
  };
  // The refusal is encoded once by the caller and copied for each refused request, so turning a
  // client away costs no encoding.
  steps.refuse = [legacy, &limiter, rejection = std::move(rejection)](const PeerId& peer) {
    logRejected(legacy, peer, limiter);
    return Reply{rejection, {}};
  };
  steps.readFailed = [legacy, &failures](const PeerId& peer, const std::string& error) -> Opt<Reply> {
    logStreamFailure(legacy, failures, StreamStep::Read, peer, error);
    return none();
  };
  steps.handleFrom = [handle = std::move(handle)](RequestSource from, Bytes request) {
    return replyOf(handle(std::move(from), std::move(request)));
  };
  // With no prepared reply the stream ends unanswered after the log record; otherwise each failure
  // gets a copy of the same bytes.
  steps.handlingFailed = [legacy, &failures,
                          replyWhenHandlingFails = std::move(replyWhenHandlingFails)](
                             const PeerId& peer, const std::string& error) -> Opt<Reply> {
    logStreamFailure(legacy, failures, StreamStep::Handle, peer, error);
    if (replyWhenHandlingFails.isErr()) return none();
    return ok(Reply{replyWhenHandlingFails.value(), {}});
  };
  steps.sent = [legacy, &failures](const PeerId& peer, const Result<void, std::string>& sent) {
    if (sent.isErr()) logStreamFailure(legacy, failures, StreamStep::Write, peer, sent.error());
  };
  return steps;
}

Future<Result<Bytes, std::string>> exchangeLightpushFrames(Rc<Connection> conn, Bytes request,
                                                           Duration limit,
                                                           ReplyTimeouts& timeouts) {
  // Copied first, because `conn` is moved into the exchange and the timeout branch still needs the
  // peer.
  const PeerId peer = conn->peerId;
  auto exchanged = co_await exchangeRequest(std::move(conn), std::move(request),
                                            LightpushResponseFrameLimit, limit);
  if (exchanged.isOk()) co_return ok(std::move(exchanged.value()));
  const ExchangeFailure& failure = exchanged.error();
  // Checked before the step is looked at, so a deadline is reported as a timeout whether it struck
  // while writing or while reading.
  if (failure.timedOut()) {
    timeouts.note(peer, limit);
    co_return err(errorMsg(failure.error));
  }
  // A service that ends its side before the reply told us something; any other
  // stream failure is the operation's.
  Opt<std::string> remoteClosed;
  // Only a close met while reading becomes an error text. The same exception during another step
  // is rethrown below.
  if (failure.step == ExchangeStep::Read) {
    try {
      // Rethrowing is the way to learn the type behind an exception pointer. The catch-all
      // swallows other types only for the moment: `remoteClosed` stays empty, and the original
      // exception is raised again after the block.
      std::rethrow_exception(failure.error);
    } catch (const LPStreamRemoteClosedError& e) {
      remoteClosed = some(std::string(e.what()));
    } catch (...) {
    }
  }
  // Thrown inside a coroutine, this fails the returned future; it does not reach the caller at the
  // call itself.
  if (remoteClosed.isErr()) std::rethrow_exception(failure.error);
  co_return err(std::move(remoteClosed.value()));
}

}  // namespace ravo

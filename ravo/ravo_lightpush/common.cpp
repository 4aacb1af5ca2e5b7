#include "ravo/ravo_lightpush/common.h"

#include <exception>
#include <utility>

#include "dravent/asyncmacro.h"
#include "dravent/timer.h"
#include "foundation/errors.h"
#include "foundation/quillspire/log.h"
#include "ravo/common/frame_limits.h"
#include "ravo/common/rate_limit/service_metrics.h"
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

std::optional<RateLimitSetting> limiterSetting(const Opt<RateLimitSetting>& setting) {
  if (setting.isErr()) return std::nullopt;
  return setting.value();
}

std::string limitText(const std::optional<RateLimitSetting>& setting) {
  if (!setting) return "none";
  return std::to_string(setting->volume) + "/" + toString(setting->period);
}

namespace {

Future<PushResult> nilPush(PeerId, PubsubTopic, RavoMessage) {
  co_return lightpushResultInternalError("no ravo relay found");
}

Future<LegacyPushResult> legacyNilPush(PeerId, PubsubTopic, RavoMessage) {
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

// Each version logs under its own topic and texts.
void logStreamFailure(bool legacy, StreamStep step, const std::string& error) {
  if (!legacy) {
    RAVO_LOG_TOPICS("ravo lightpush");
    if (step == StreamStep::Read) RAVO_ERROR("lightpush read stream failed", (error, error));
    if (step == StreamStep::Handle) RAVO_ERROR("lightpush failed handleRequest", (error, error));
    if (step == StreamStep::Write) RAVO_ERROR("lightpush write stream failed", (error, error));
    return;
  }
  RAVO_LOG_TOPICS("ravo lightpush legacy");
  if (step == StreamStep::Read) RAVO_ERROR("lightpush legacy read stream failed", (error, error));
  if (step == StreamStep::Handle)
    RAVO_ERROR("lightpush legacy handleRequest failed", (error, error));
  if (step == StreamStep::Write) RAVO_ERROR("lightpush legacy write stream failed", (error, error));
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

std::string_view codecOf(const LightpushStreamRules& rules) {
  return rules.legacy ? RavoLegacyLightPushCodec : RavoLightPushCodec;
}

// The reply to write, or none.
Future<Opt<Bytes>> answerStream(Rc<Connection> conn, RequestRateLimiter& limiter,
                                int64_t maxRequestBytes, Bytes rejection,
                                LightpushRequestHandler handle, LightpushStreamRules rules) {
  auto served = checkUsageLimit(limiter, codecOf(rules), conn->peerId);
  if (!served) {
    logRejected(rules.legacy, conn->peerId, limiter);
    co_return ok(std::move(rejection));
  }
  auto reading = conn->readLp(maxRequestBytes);
  co_await awaitFinished(reading);
  if (reading.cancelled()) throw CancelledError();
  if (reading.failed()) {
    logStreamFailure(rules.legacy, StreamStep::Read, errorMsg(reading.error()));
    co_return none();
  }
  Bytes bytes = std::move(reading.value());
  incCounter(serviceNetworkBytes(), {codecOf(rules), "in"}, static_cast<double>(bytes.size()));
  auto handling = handle(conn->peerId, std::move(bytes));
  co_await awaitFinished(handling);
  if (handling.cancelled()) throw CancelledError();
  if (handling.failed()) {
    logStreamFailure(rules.legacy, StreamStep::Handle, errorMsg(handling.error()));
    co_return rules.replyWhenHandlingFails;
  }
  co_return ok(handling.value());
}

}  // namespace

Future<void> serveLightpushStream(Rc<Connection> conn, RequestRateLimiter& limiter,
                                  int64_t maxRequestBytes, Bytes rejection,
                                  LightpushRequestHandler handle, LightpushStreamRules rules) {
  auto answering =
      answerStream(conn, limiter, maxRequestBytes, std::move(rejection), std::move(handle), rules);
  co_await awaitFinished(answering);
  bool cancelled = answering.cancelled();
  if (answering.completed() && answering.value().isOk()) {
    auto writing = conn->writeLp(answering.value().value());
    co_await awaitFinished(writing);
    if (writing.failed())
      logStreamFailure(rules.legacy, StreamStep::Write, errorMsg(writing.error()));
    cancelled = cancelled || writing.cancelled();
  }
  auto closing = conn->closeWithEOF();
  co_await closing;
  if (cancelled) throw CancelledError();
}

Future<Result<Bytes, std::string>> exchangeLightpushFrames(Rc<Connection> conn, Bytes request) {
  Opt<Result<Bytes, std::string>> result;
  std::exception_ptr failed;
  bool cancelled = false;
  auto writing = conn->writeLp(std::move(request));
  co_await awaitFinished(writing);
  if (writing.completed()) {
    auto reading = conn->readLp(LightpushResponseFrameLimit);
    co_await awaitFinished(reading);
    if (reading.completed()) {
      result = ok(Result<Bytes, std::string>(ok(reading.value())));
    } else if (reading.failed()) {
      try {
        std::rethrow_exception(reading.error());
      } catch (const LPStreamRemoteClosedError& e) {
        result = ok(Result<Bytes, std::string>(err(std::string(e.what()))));
      } catch (...) {
        failed = std::current_exception();
      }
    } else {
      cancelled = true;
    }
  } else if (writing.failed()) {
    failed = writing.error();
  } else {
    cancelled = true;
  }
  auto closing = conn->closeWithEOF();
  co_await closing;
  if (cancelled) throw CancelledError();
  if (failed) std::rethrow_exception(failed);
  co_return std::move(result.value());
}

}  // namespace ravo

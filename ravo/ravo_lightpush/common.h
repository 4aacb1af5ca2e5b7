// The lightpush vocabulary of both versions: the protocol ids, the current
// version's push result (`RavoLightPushResult`: the relay peer count, or an
// `ErrorStatus`) with its constructors, the legacy version's text result, the
// push handlers a service runs for every accepted request, the nil handlers of
// a node without relay, and the stream steps both versions take alike: a
// service's request exchange, a client's one exchange.
//
// Plain values and callables; the handlers and the stream steps run on the
// node's loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dravent/futures.h"
#include "foundation/once_per_peer.h"
#include "foundation/results.h"
#include "libp2p/peerid.h"
#include "libp2p/source_address.h"
#include "libp2p/stream/connection.h"
#include "ravo/common/rate_limit/request_limiter.h"
#include "ravo/common/rate_limit/setting.h"
#include "ravo/common/request_reply.h"
#include "ravo/common/request_reply_client.h"
#include "ravo/ravo_core/message/codec.h"

namespace ravo {

enum class PublishOutcome : uint8_t;

inline constexpr std::string_view RavoLightPushCodec = "/jiv/ravo/lightpush/3.0.0";
inline constexpr std::string_view RavoLegacyLightPushCodec = "/jiv/ravo/lightpush/2.0.0-beta1";

struct ErrorStatus {
  uint32_t code = 0;
  Opt<std::string> desc;
  friend bool operator==(const ErrorStatus&, const ErrorStatus&) = default;
};

// How long a client address whose refused push was logged stays quiet for
// that refusal, in both versions.
inline constexpr std::chrono::seconds LightpushRefusalLogWindow{60};

// The description of a 429 answer: the client may ask again later.
inline constexpr std::string_view TooManyRequestsText = "Request rejected due to too many requests";

using RavoLightPushResult = Result<uint32_t, ErrorStatus>;
using PushResult = RavoLightPushResult;
// Empty, or why not.
using LegacyPushResult = Result<std::string, std::string>;

// A push handler is a plain callable returning a future; the service calls it
// with the requester (its peer and source address; an empty address for the
// node's own requests), the settled topic and the message.
using PushMessageHandler = std::function<Future<PushResult>(
    RequestSource client, PubsubTopic pubsubTopic, RavoMessage message)>;
using LegacyPushMessageHandler = std::function<Future<LegacyPushResult>(
    RequestSource client, PubsubTopic pubsubTopic, RavoMessage message)>;

PushResult lightpushSuccessResult(uint32_t relayPeerCount);
// A failed result with the code and the text as description, also an empty one.
PushResult lighpushErrorResult(uint32_t code, std::string desc);
PushResult lightpushResultInternalError(std::string desc);
PushResult lightpushResultBadRequest(std::string desc);
PushResult lightpushResultServiceUnavailable(std::string desc);
// The relay's reason for publishing to nobody, as a service answers it.
PushResult mapPubishingErrorToPushResult(PublishOutcome outcome);

// Every push answered 500 "no ravo relay found" (the legacy one: that error text).
PushMessageHandler getNilPushHandler();
LegacyPushMessageHandler getLegacyNilPushHandler();

// The encoded reply to one request's bytes; may fail.
using LightpushRequestHandler =
    std::function<Future<Bytes>(RequestSource requester, Bytes request)>;

// Which failures of a service's streams (a read, a handling, a write) are
// written: the first of each client address and kind in a window
// (`LightpushRefusalLogWindow`), as refusals are; a flood of truncated
// requests would otherwise write a record for each. `addressOf` gives the
// client address of a peer (its connection's `sourceAddressOf`).
struct StreamFailureRecords {
  std::function<std::string(const PeerId&)> addressOf;
  OncePerPeerInWindow logged{LightpushRefusalLogWindow};
};

// The request exchange (ravo/common/request_reply.h) of either version's
// service: a token of `limiter` before anything is read (refused: `rejection`
// is written unread), one frame of at most `maxRequestBytes` (longer, or any
// read failure: logged, no reply), `handle` for the reply (a failed future:
// logged, and answered with `replyWhenHandlingFails` when there is one), then
// the write. Stream failures are logged as `failures` has it. The version
// gives the protocol id, the log topic and the log texts. The caller keeps
// `limiter` and `failures` alive as long as the steps.
RequestReplySteps lightpushSteps(bool legacy, RequestRateLimiter& limiter,
                                 StreamFailureRecords& failures, int64_t maxRequestBytes,
                                 Bytes rejection, LightpushRequestHandler handle,
                                 Opt<Bytes> replyWhenHandlingFails);

// One client exchange (`exchangeRequest`): writes `request` as a frame and
// reads one reply frame of at most 64 KiB, all within `limit`. A remote close
// before the reply is the error text, and so is the deadline ("Timeout
// exceeded!"), told to `timeouts` first; any other stream failure (a reset,
// the bound, a cancellation) fails the future. The stream is ended before
// either. The caller keeps `timeouts` alive until the future ends.
Future<Result<Bytes, std::string>> exchangeLightpushFrames(Rc<Connection> conn, Bytes request,
                                                           Duration limit, ReplyTimeouts& timeouts);

}  // namespace ravo

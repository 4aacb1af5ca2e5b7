#include "library/ravo_thread_requests/requests/protocols/lightpush_request.h"

#include "foundation/quillspire/log.h"
#include "foundation/quillspire/output.h"
#include "library/ravo_thread_requests/dispatch.h"
#include "ravo/node/ravo_node.h"
#include "ravo/ravo_core/message/digest.h"
#include "ravo/ravo_core/time.h"
#include "ravo/ravo_lightpush/common.h"

namespace ravo::library {

namespace {

RequestResult failed(std::string text) {
  RAVO_ERROR("PUBLISH failed", (error, text));
  return err(std::move(text));
}

// The service's own text, made valid UTF-8.
std::string refusalText(const ErrorStatus& status) {
  if (status.desc.isOk() && !status.desc.value().empty())
    return replaceInvalidUtf8(status.desc.value());
  return "lightpush refused with status " + std::to_string(status.code);
}

}  // namespace

Future<RequestResult> process(LightpushRequest& req, NodeSlot& slot) {
  if (!slot.ravo) co_return err(std::string(kNodeNotInitialized));
  Rc<RavoNode> node = slot.ravo->node;
  if (!node->ravoLightpushClient)
    co_return failed("LightpushRequest ravo.node.ravoLightpushClient is nil");

  // Stamped here, so the answer is the hash of the message that goes out.
  RavoMessage message = std::move(req.message);
  if (message.timestamp == 0) message.timestamp = getNowInNanosecondTime();
  const std::string hash = to0xHex(computeMessageHash(req.pubsubTopic, message));
  constexpr std::string_view kTimedOut = "lightpush publish timed out";

  if (auto peer = node->peerManager->selectPeer(std::string(RavoLightPushCodec))) {
    auto pushing =
        node->ravoLightpushClient->publish(ok(req.pubsubTopic), std::move(message), *peer);
    auto within = finishedWithin(pushing, req.limit);
    if (!co_await within) co_return failed(std::string(kTimedOut));
    auto pushed = co_await pushing;
    if (pushed.isErr()) co_return failed(refusalText(pushed.error()));
    co_return ok(hash);
  }
  if (node->ravoLegacyLightpushClient) {
    if (auto peer = node->peerManager->selectPeer(std::string(RavoLegacyLightPushCodec))) {
      auto pushing =
          node->ravoLegacyLightpushClient->publish(req.pubsubTopic, std::move(message), *peer);
      auto within = finishedWithin(pushing, req.limit);
      if (!co_await within) co_return failed(std::string(kTimedOut));
      auto pushed = co_await pushing;
      if (pushed.isErr()) co_return failed(replaceInvalidUtf8(pushed.error()));
      co_return ok(hash);
    }
  }
  co_return failed("failed to lightpublish message, no suitable remote peers");
}

}  // namespace ravo::library

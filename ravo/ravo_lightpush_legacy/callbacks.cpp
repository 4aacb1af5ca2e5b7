/*
 * Adapts the shared relay push to the legacy result, which carries a text and no status code or
 * peer count.
 */
#include "ravo/ravo_lightpush_legacy/callbacks.h"

#include <utility>

namespace ravo {

namespace {

Future<LegacyPushResult> legacyRelayPush(Rc<RavoRelay> relay, Rc<RlnRelayPort> rln,
                                         RequestSource client, PubsubTopic topic,
                                         RavoMessage message) {
  auto pushing = relayPush(std::move(relay), std::move(rln), std::move(client), std::move(topic),
                           std::move(message));
  auto pushed = co_await pushing;
  if (pushed.isOk()) co_return ok(std::string());
  const auto& failure = pushed.error();
  // A failed publish gets one fixed text whatever its own text was; other failures keep theirs.
  co_return err(failure.publishFailed ? std::string("not_published_to_any_peer") : failure.text);
}

}  // namespace

LegacyPushMessageHandler getLegacyRelayPushHandler(Rc<RavoRelay> relay, Rc<RlnRelayPort> rln) {
  // The handler may be called many times, so it keeps its own references and gives each push a
  // copy of them.
  return [relay, rln](RequestSource client, PubsubTopic topic, RavoMessage message) {
    return legacyRelayPush(relay, rln, std::move(client), std::move(topic), std::move(message));
  };
}

}  // namespace ravo

#include "ravo/ravo_lightpush/common.h"

#include <utility>

namespace ravo {

PushResult lighpushErrorResult(uint32_t code, std::string desc) {
  return err(ErrorStatus{code, ok(std::move(desc))});
}

PushMessageHandler getNilPushHandler() {
  return [](PeerId, PubsubTopic, RavoMessage) -> Future<PushResult> {
    co_return lighpushErrorResult(500, "no ravo relay found");
  };
}

LegacyPushMessageHandler getLegacyNilPushHandler() {
  return [](PeerId, PubsubTopic, RavoMessage) -> Future<LegacyPushResult> {
    co_return err(std::string("no ravo relay found"));
  };
}

}  // namespace ravo

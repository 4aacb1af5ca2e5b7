/*
 * Fills four entries of the factory table with callables that build the services and clients of
 * both lightpush versions. Nothing is constructed here: each object is made when its entry is
 * called, and is handed out as its port type.
 */
#include "ravo/ravo_lightpush/factories.h"

#include <utility>

#include "ravo/ravo_lightpush/client.h"
#include "ravo/ravo_lightpush/protocol.h"
#include "ravo/ravo_lightpush_legacy/client.h"
#include "ravo/ravo_lightpush_legacy/protocol.h"

namespace ravo {

void addLightPushFactories(ProtocolFactories& factories, int64_t maxMessageSize) {
  // The size is captured by value because the entry is called after this function has returned.
  // The client entries below take no size, as the bound on a reply is fixed.
  factories.lightpush = [maxMessageSize](Rc<PeerManager> pm, HmacDrbgRef rng,
                                         PushMessageHandler handler, Opt<Sharding> sharding,
                                         Opt<RateLimitSetting> limit) -> Rc<RavoLightPushPort> {
    return RavoLightPush::create(std::move(pm), std::move(rng), std::move(handler),
                                 std::move(sharding), std::move(limit), maxMessageSize);
  };
  // Takes no sharding argument, unlike the current version's entry.
  factories.legacyLightpush =
      [maxMessageSize](Rc<PeerManager> pm, HmacDrbgRef rng, LegacyPushMessageHandler handler,
                       Opt<RateLimitSetting> limit) -> Rc<RavoLegacyLightPushPort> {
    return RavoLegacyLightPush::create(std::move(pm), std::move(rng), std::move(handler),
                                       std::move(limit), maxMessageSize);
  };
  factories.lightpushClient = [](Rc<PeerManager> pm,
                                 HmacDrbgRef rng) -> Rc<RavoLightPushClientPort> {
    return RavoLightPushClient::create(std::move(pm), std::move(rng));
  };
  factories.legacyLightpushClient = [](Rc<PeerManager> pm,
                                       HmacDrbgRef rng) -> Rc<RavoLegacyLightPushClientPort> {
    return RavoLegacyLightPushClient::create(std::move(pm), std::move(rng));
  };
}

}  // namespace ravo

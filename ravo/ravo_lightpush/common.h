// The lightpush vocabulary of both versions: the protocol ids, the current
// version's push result (`PushResult`: the relay peer count, or an
// `ErrorStatus`), the legacy version's text result, the push handlers a service
// runs for every accepted request, and the nil handlers of a node without relay.
//
// Plain values and callables; the handlers run on the node's loop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "dravent/futures.h"
#include "foundation/results.h"
#include "libp2p/peerid.h"
#include "ravo/ravo_core/message/codec.h"

namespace ravo {

inline constexpr std::string_view RavoLightPushCodec = "/jiv/ravo/lightpush/3.0.0";
inline constexpr std::string_view RavoLegacyLightPushCodec = "/jiv/ravo/lightpush/2.0.0-beta1";

struct ErrorStatus {
  uint32_t code = 0;
  Opt<std::string> desc;
  friend bool operator==(const ErrorStatus&, const ErrorStatus&) = default;
};

using PushResult = Result<uint32_t, ErrorStatus>;
using LegacyPushResult = Result<std::string, std::string>;

using PushMessageHandler =
    std::function<Future<PushResult>(PeerId peer, PubsubTopic pubsubTopic, RavoMessage message)>;
using LegacyPushMessageHandler = std::function<Future<LegacyPushResult>(
    PeerId peer, PubsubTopic pubsubTopic, RavoMessage message)>;

// A failed result with the code and the text as description.
PushResult lighpushErrorResult(uint32_t code, std::string desc);

// Every push answered 500 "no ravo relay found" (the legacy one: that error text).
PushMessageHandler getNilPushHandler();
LegacyPushMessageHandler getLegacyNilPushHandler();

}  // namespace ravo

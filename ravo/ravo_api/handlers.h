// The two callbacks the REST layer hands to other components: the relay topic
// handler that files a followed topic's messages in a message cache, and the
// discovery handler that finds one service peer through discv5 for an
// endpoint that knows none.
//
// Both belong to the node's loop. The topic handler keeps its cache alive and
// the discovery handler its discv5 port; neither keeps anything between
// calls, so concurrent lookups of one handler are independent.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "dravent/asyncfutures.h"
#include "foundation/results.h"
#include "ravo/factory/ports/discv5_port.h"
#include "ravo/ravo_api/message_cache.h"
#include "ravo/ravo_core/peers.h"
#include "ravo/ravo_enr/capabilities.h"
#include "ravo/ravo_relay/protocol.h"

namespace ravo {

// A found service peer, none when no record offers the service, or an error
// text; the future fails when the lookup itself failed.
using DiscoveryResult = Result<std::optional<RemotePeerInfoRef>, std::string>;
using DiscoveryHandler = std::function<Future<DiscoveryResult>()>;

inline constexpr Duration DiscoveryLookupTimeout = seconds(60);

// Stores every message it is given in the cache; completes at once.
RavoRelayHandler messageCacheHandler(Rc<MessageCache> cache);

// One random lookup, at most `DiscoveryLookupTimeout` ("discovery process
// timed out!", the lookup cancelled); the first record announcing `cap`, as
// its peer or as the conversion's error text.
DiscoveryHandler defaultDiscoveryHandler(Rc<Discv5Port> discv5, Capabilities cap,
                                         Duration limit = DiscoveryLookupTimeout);

// None without a discv5 service.
std::optional<DiscoveryHandler> discoveryHandlerOf(const Rc<Discv5Port>& discv5, Capabilities cap);

}  // namespace ravo

// GET "/store/v3/messages": one page of message history through the store
// query protocol, as JSON (types.h). The query parameters become a
// `StoreQueryRequest`; without "peerAddr" a node running the store service
// answers from its own archive, through the service's self-request and
// without a time limit; otherwise the named peer, the peer manager's store
// peer or the one discovery finds is asked through the node's store client,
// for at most `StoreQueryTimeout`. A failure of the store client comes back
// as a 200 page carrying its status code, except a peer's 429.
//
// The parameters arrive percent-decoded once by the HTTP layer, names in any
// case, repeated ones joined with ","; topics and hashes are decoded a second
// time. The parsers are pure functions. The route runs on the node's loop and
// keeps the node and the discovery callable alive for the router's life;
// cancelling a request cancels what it waits for.
#pragma once

#include <optional>
#include <string>

#include "ravo/factory/ports/discv5_port.h"
#include "ravo/node/ravo_node.h"
#include "ravo/ravo_api/handlers.h"
#include "ravo/ravo_store/common.h"
#include "vantor/route.h"

namespace ravo::rest {

inline constexpr Duration StoreQueryTimeout = seconds(5);

// y, yes, true, 1, on and their opposites, case and "_" ignored; false when
// absent; "include data parsing error: cannot interpret as a bool: " and the
// text otherwise.
Result<bool, std::string> parseIncludeData(const Opt<std::string>& text);
// An integer as `readQueryInteger` reads it ("time parsing error: " and the
// reason otherwise); 0 and below are absent.
Result<Opt<node::Timestamp>, std::string> parseTime(const Opt<std::string>& text);

// The request of the nine parameters other than "peerAddr", checked in this
// order: FORWARD unless "ascending" is given and is not "true", a negative
// page size taken as unsigned, no page size when absent, an empty request id.
Result<StoreQueryRequest, std::string> createStoreQuery(
    const Opt<std::string>& includeData, const Opt<std::string>& pubsubTopic,
    const Opt<std::string>& contentTopics, const Opt<std::string>& startTime,
    const Opt<std::string>& endTime, const Opt<std::string>& hashes, const Opt<std::string>& cursor,
    const Opt<std::string>& ascending, const Opt<std::string>& pageSize);

// The route's answer to one request's query parameters.
Future<RestApiResponse> restStoreV3MessagesGetHandler(Rc<RavoNode> node,
                                                      std::optional<DiscoveryHandler> discovery,
                                                      HttpTable queryParams,
                                                      Duration limit = StoreQueryTimeout);

void installStoreApiHandlers(RestRouter& router, Rc<RavoNode> node,
                             std::optional<DiscoveryHandler> discovery);

// The v3 route, then the legacy one, with discovery of store peers when the
// node runs discv5.
void installStoreFamily(RestRouter& router, Rc<RavoNode> node, Rc<Discv5Port> discv5);

}  // namespace ravo::rest

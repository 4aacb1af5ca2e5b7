// GET "/store/v1/messages": one page of message history through the legacy
// store protocol, as JSON (types.h). The query parameters become a
// `HistoryQuery`; without "peerAddr" a node serving the legacy store answers
// from its own archive, through its service's self-request and without a time
// limit; otherwise the named peer, the peer manager's legacy store peer or
// the one discovery finds is asked through the node's legacy store client,
// for at most 5 s.
//
// The parameters arrive percent-decoded once by the HTTP layer, names in any
// case, repeated ones joined with ",". Topics and the digest are decoded a
// second time. The digest's second decoding keeps "+" and reads a blank as
// "+" (no base64 text holds a blank), so a cursor's "data" sent back raw,
// encoded once or encoded twice reads the same.
//
// The parsers are pure functions. The route runs on the node's loop and keeps
// the node and the discovery callable alive for the router's life.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "ravo/node/ravo_node.h"
#include "ravo/ravo_api/handlers.h"
#include "ravo/ravo_store_legacy/common.h"
#include "vantor/route.h"

namespace ravo::legacy_store {

inline constexpr Duration RestHistoryQueryTimeout = seconds(5);

// A cursor's digest.
using MessageDigest = decltype(HistoryCursor::digest);

// An optional sign, digits with "_" skipped between them, nothing after:
// "Problem parsing time [" + reason + "]" otherwise; 0 and below are absent.
Result<Opt<node::Timestamp>, std::string> parseTime(const Opt<std::string>& text);
// Decoded a second time, then base64: a short value is zero-filled, bytes past
// 32 are dropped; the decoder's "Incorrect base64 string" otherwise.
Result<Opt<MessageDigest>, std::string> parseMsgDigest(const Opt<std::string>& text);
// The sender time, the store time, then the digest; a cursor only when the
// topic and all three are present.
Result<Opt<HistoryCursor>, std::string> parseCursor(const Opt<std::string>& pubsubTopic,
                                                    const Opt<std::string>& senderTime,
                                                    const Opt<std::string>& storeTime,
                                                    const Opt<std::string>& digest);
// The query of the nine parameters other than "peerAddr", in that order: page
// size 20 and FORWARD by default, "ascending" FORWARD only for "true", a
// negative page size taken as unsigned, and an empty request id.
Result<HistoryQuery, std::string> createHistoryQuery(
    const Opt<std::string>& pubsubTopic, const Opt<std::string>& contentTopics,
    const Opt<std::string>& senderTime, const Opt<std::string>& storeTime,
    const Opt<std::string>& digest, const Opt<std::string>& startTime,
    const Opt<std::string>& endTime, const Opt<std::string>& pageSize,
    const Opt<std::string>& ascending);

// The route's answer to one request's query parameters.
Future<RestApiResponse> restStoreV1MessagesGetHandler(Rc<RavoNode> node,
                                                      std::optional<DiscoveryHandler> discovery,
                                                      HttpTable queryParams);

void installStoreApiHandlers(RestRouter& router, Rc<RavoNode> node,
                             std::optional<DiscoveryHandler> discovery);

}  // namespace ravo::legacy_store

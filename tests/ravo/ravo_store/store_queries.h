// Queries of the store tests that a hostile host writes by hand: a forward
// page of `PageSize` messages of `Topic`, for the store protocol or the legacy
// one, and the largest such query each service reads; the message a relayed
// flood stores; the scale knobs the attacks read from the environment; and the
// replies a service has ended at a deadline.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/metrics_support.h"
#include "ravo/common/frame_limits.h"
#include "ravo/common/rate_limit/service_metrics.h"
#include "ravo/ravo_core/time.h"
#include "ravo/ravo_store/protocol.h"
#include "ravo/ravo_store/rpc_codec.h"
#include "ravo/ravo_store_legacy/protocol.h"
#include "ravo/ravo_store_legacy/rpc_codec.h"

namespace ravo::testing {

inline constexpr size_t PageSize = 100;
inline const std::string Topic = "/ravo/2/rs/1/0";

inline Bytes currentQuery(std::string requestId = "hostile") {
  StoreQueryRequest r;
  r.requestId = std::move(requestId);
  r.includeData = true;
  r.pubsubTopic = ok(Topic);
  r.paginationForward = PagingDirection::FORWARD;
  r.paginationLimit = ok(uint64_t{PageSize});
  return encode(r).buffer;
}

inline Bytes legacyQuery(std::string requestId = "hostile") {
  legacy_store::HistoryRPC rpc;
  rpc.requestId = std::move(requestId);
  legacy_store::HistoryQueryRPC q;
  q.pubsubTopic = some(Topic);
  legacy_store::PagingInfoRPC paging;
  paging.pageSize = some(uint64_t{PageSize});
  paging.direction = some(PagingDirection::FORWARD);
  q.pagingInfo = some(paging);
  rpc.query = some(q);
  return legacy_store::encode(rpc).buffer;
}

inline Bytes queryOf(std::string_view codec, std::string requestId = "hostile") {
  return codec == RavoStoreCodec ? currentQuery(std::move(requestId))
                                 : legacyQuery(std::move(requestId));
}

// The largest request the service of `codec` reads: a query whose id fills
// its frame.
inline Bytes largestQuery(std::string_view codec) {
  const int64_t limit = codec == RavoStoreCodec ? MaxRpcRequestSize : MaxLegacyStoreRequestSize;
  const int64_t bare = static_cast<int64_t>(queryOf(codec, "").size());
  // The id's length takes three bytes instead of one.
  return queryOf(codec, std::string(static_cast<size_t>(limit - bare - 3), 'x'));
}

// A message of `contentTopic` stamped now, as the relay floods of the store
// tests store them: 50 bytes of payload that begin "relayed " and `i`.
inline RavoMessage relayedMessage(const std::string& contentTopic, int64_t i) {
  RavoMessage m;
  m.contentTopic = contentTopic;
  m.timestamp = getNowInNanosecondTime();
  m.payload = toBytes("relayed " + std::to_string(i));
  m.payload.resize(50, 0x5a);
  return m;
}

// A scale knob read from the environment: its value, or `fallback`.
inline size_t scale(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<size_t>(std::stoul(v)) : fallback;
}

// The replies of the service of `codec` that ended at the deadline of
// `step` ("room" or "write") since the process started.
inline double timeoutsOf(std::string_view codec, const char* step) {
  return metricSample(serviceReplyTimeouts(), {std::string(codec), step});
}

}  // namespace ravo::testing

// Queries of the store tests that a hostile host writes by hand: a forward
// page of `PageSize` messages of `Topic`, for the store protocol or the legacy
// one, and the largest such query each service reads; the message a relayed
// flood stores; the scale knobs the attacks read from the environment; the
// replies a service has ended at a deadline; and pages read as they arrive
// (`readPage`), their messages counted and let go of, so that what the test's
// process holds for a page of large messages is the node's and not its
// reader's.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/errors.h"
#include "foundation/metrics_support.h"
#include "libp2p/stream/connection.h"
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

inline Bytes legacyQuery(std::string requestId = "hostile",
                         Opt<legacy_store::PagingIndexRPC> cursor = none()) {
  legacy_store::HistoryRPC rpc;
  rpc.requestId = std::move(requestId);
  legacy_store::HistoryQueryRPC q;
  q.pubsubTopic = some(Topic);
  legacy_store::PagingInfoRPC paging;
  paging.pageSize = some(uint64_t{PageSize});
  paging.cursor = std::move(cursor);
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

// The forward query of `PageSize` messages of `Topic` of the service of
// `codec` that goes on from `cursor` (as `readPage` found it; none: from the
// start).
inline Bytes queryFrom(std::string_view codec, const Opt<Bytes>& cursor) {
  if (codec == RavoStoreCodec) {
    StoreQueryRequest r;
    r.requestId = "reader";
    r.includeData = true;
    r.pubsubTopic = ok(Topic);
    r.paginationForward = PagingDirection::FORWARD;
    r.paginationLimit = ok(uint64_t{PageSize});
    if (cursor.isOk()) r.paginationCursor = ok(RavoMessageHash::fromBytes(cursor.value()));
    return encode(r).buffer;
  }
  Opt<legacy_store::PagingIndexRPC> at;
  if (cursor.isOk()) {
    auto paging = legacy_store::decodePagingInfoRPC(cursor.value());
    if (paging.isOk()) at = paging.value().cursor;
  }
  return legacyQuery("reader", std::move(at));
}

// What a page read by `readPage` held: its status (the legacy error code),
// its messages and their entries' bytes, and where the next page begins
// (the hash of the store's cursor; the legacy store's paging record), none
// on the last page.
struct PageRead {
  uint64_t status = 0;
  size_t messages = 0;
  int64_t messageBytes = 0;
  int64_t frameBytes = 0;
  Opt<Bytes> cursor;
};

namespace page_reading {

inline uint64_t varintBytes(uint64_t v) {
  uint64_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Reads `n` bytes into `out`, or past them when `out` is null, a piece at a
// time.
inline Future<void> take(Rc<Connection> s, uint64_t n, Bytes* out) {
  Bytes piece(static_cast<size_t>(std::min<uint64_t>(n, 64 * 1024)));
  while (n > 0) {
    const auto k = static_cast<int64_t>(std::min<uint64_t>(n, piece.size()));
    co_await s->readExactly(piece.data(), k);
    if (out) out->insert(out->end(), piece.begin(), piece.begin() + k);
    n -= static_cast<uint64_t>(k);
  }
}

// The fields of a message of `length` bytes: the store's response, the
// legacy `HistoryRPC`, or its response (field 3).
enum class Level : uint8_t { response, legacyRpc, legacyResponse };

inline Future<void> fields(Rc<Connection> s, uint64_t length, Level level, PageRead& page) {
  uint64_t used = 0;
  while (used < length) {
    const uint64_t key = co_await s->readVarint();
    used += varintBytes(key);
    const uint64_t field = key >> 3;
    if ((key & 7) == 0) {
      const uint64_t value = co_await s->readVarint();
      used += varintBytes(value);
      if ((level == Level::response && field == 10) ||
          (level == Level::legacyResponse && field == 4))
        page.status = value;
      continue;
    }
    if ((key & 7) != 2) throw ValueError("a page field of an unexpected wire type");
    const uint64_t n = co_await s->readVarint();
    used += varintBytes(n) + n;
    if (level == Level::legacyRpc && field == 3) {
      co_await fields(s, n, Level::legacyResponse, page);
    } else if ((level == Level::response && field == 20) ||
               (level == Level::legacyResponse && field == 2)) {
      ++page.messages;
      page.messageBytes += static_cast<int64_t>(n);
      co_await take(s, n, nullptr);
    } else if ((level == Level::response && field == 51) ||
               (level == Level::legacyResponse && field == 3)) {
      page.cursor = ok(Bytes{});
      co_await take(s, n, &page.cursor.value());
    } else {
      co_await take(s, n, nullptr);
    }
  }
}

}  // namespace page_reading

// One page of the service of `codec`, read from `s` as it arrives.
inline Future<PageRead> readPage(Rc<Connection> s, std::string_view codec) {
  PageRead page;
  const uint64_t length = co_await s->readVarint();
  page.frameBytes = static_cast<int64_t>(length);
  co_await page_reading::fields(
      s, length,
      codec == RavoStoreCodec ? page_reading::Level::response : page_reading::Level::legacyRpc,
      page);
  co_return page;
}

}  // namespace ravo::testing

// The legacy store query vocabulary ("/jiv/ravo/store/2.0.0-beta4"): the
// history query with its cursor, the answer, the error with the same kinds and
// words as the current store's, the handler a legacy service answers with, and
// the cursor check that a service applies before touching its archive.
//
// Plain values; copies are independent and usable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/quillspire/properties.h"
#include "ravo/ravo_store/common.h"
#include "ravo/ravo_store_legacy/rpc.h"

namespace ravo::legacy_store {

inline constexpr std::string_view RavoLegacyStoreCodec = "/jiv/ravo/store/2.0.0-beta4";

struct HistoryCursor {
  PubsubTopic pubsubTopic;
  node::Timestamp senderTime = 0;
  node::Timestamp storeTime = 0;
  std::array<uint8_t, 32> digest{};
  friend bool operator==(const HistoryCursor&, const HistoryCursor&) = default;
};

struct HistoryQuery {
  Opt<PubsubTopic> pubsubTopic;
  std::vector<ContentTopic> contentTopics;
  Opt<HistoryCursor> cursor;
  Opt<node::Timestamp> startTime;
  Opt<node::Timestamp> endTime;
  uint64_t pageSize = 0;
  PagingDirection direction = PagingDirection::BACKWARD;
  std::string requestId;
  friend bool operator==(const HistoryQuery&, const HistoryQuery&) = default;
};

struct HistoryResponse {
  std::vector<RavoMessage> messages;
  Opt<HistoryCursor> cursor;
  friend bool operator==(const HistoryResponse&, const HistoryResponse&) = default;
};

using HistoryErrorKind = ErrorCode;
// The same shape and text form as `StoreError`.
using HistoryError = StoreError;

using HistoryResult = Result<HistoryResponse, HistoryError>;
using HistoryQueryHandler = std::function<Future<HistoryResult>(HistoryQuery)>;

// Between the records and the wire. A cursor's store time travels as the
// receiver time. A query without cursor, page size or direction (0 and
// BACKWARD) travels without paging; otherwise the paging carries its page size
// and direction, 0 and BACKWARD included. The wire query has no request id.
PagingIndexRPC toRPC(const HistoryCursor& cursor);
HistoryCursor toAPI(const PagingIndexRPC& cursor);
HistoryQueryRPC toRPC(const HistoryQuery& query);
HistoryQuery toAPI(const HistoryQueryRPC& query);
// 429 and 503 travel as themselves, every other kind as INVALID_CURSOR, which
// arrives as BAD_REQUEST "invalid cursor"; NONE arrives as UNKNOWN.
HistoryResponseErrorRPC toRPC(const HistoryError& error);
HistoryError toAPI(HistoryResponseErrorRPC error);
// An error reply carries no messages; a page's paging holds only its cursor.
// The forms taking a value they may consume move its messages over instead of
// copying a whole page.
HistoryResponseRPC toRPC(const HistoryResult& result);
HistoryResponseRPC toRPC(HistoryResult&& result);
HistoryResult toAPI(const HistoryResponseRPC& response);
HistoryResult toAPI(HistoryResponseRPC&& response);

// BAD_REQUEST with "empty pubsubTopic", "invalid senderTime", "invalid
// storeTime" or "empty digest", checked in that order.
Result<void, HistoryError> checkHistCursor(const HistoryCursor& cursor);

// ---- log forms ----

// A record's text form: "(" and its fields in declaration order as name ": "
// value, separated by ", ", then ")". Strings quoted and escaped, a sequence
// "@[...]", an optional "some(...)" or "none(string)" (a topic),
// "none(HistoryCursor)" or "none(CompiledIntTypes)" (a time), the direction by
// name, and the digest as "(data: [...])" of its 32 bytes in decimal.
std::string textForm(const HistoryCursor& cursor);
std::string textForm(const HistoryQuery& query);
// A query as a log property: its text form in text lines, quoted there as
// every text with spaces is; in JSON lines an object of its fields in order,
// each optional as {"val":...,"has":...} (an absent value's "val" is the
// type's zero), the cursor an object with the digest as {"data":[...]}, the
// direction by name.
void logText(OutputStream& out, const HistoryQuery& query, LogTextMode mode);
void logJson(LogJsonWriter& w, const HistoryQuery& query);
// A history error as a log property: its text (`toString`) in text lines, and
// in JSON lines {"kind": its name}, then "cause" (BAD_RESPONSE, BAD_REQUEST)
// or "address" (PEER_DIAL_FAILURE).
struct LoggedHistoryError {
  HistoryError error;
};
void logText(OutputStream& out, const LoggedHistoryError& e, LogTextMode mode);
void logJson(LogJsonWriter& w, const LoggedHistoryError& e);

}  // namespace ravo::legacy_store

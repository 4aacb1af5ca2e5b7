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

#include "ravo/ravo_store/common.h"

namespace ravo::legacy_store {

inline constexpr std::string_view RavoLegacyStoreCodec = "/jiv/ravo/store/2.0.0-beta4";

struct HistoryCursor {
  PubsubTopic pubsubTopic;
  node::Timestamp senderTime = 0;
  node::Timestamp storeTime = 0;
  std::array<uint8_t, 32> digest{};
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
};

struct HistoryResponse {
  std::vector<RavoMessage> messages;
  Opt<HistoryCursor> cursor;
};

using HistoryErrorKind = ErrorCode;
// The same shape and text form as `StoreError`.
using HistoryError = StoreError;

using HistoryResult = Result<HistoryResponse, HistoryError>;
using HistoryQueryHandler = std::function<Future<HistoryResult>(HistoryQuery)>;

// BAD_REQUEST with "empty pubsubTopic", "invalid senderTime", "invalid
// storeTime" or "empty digest", checked in that order.
Result<void, HistoryError> checkHistCursor(const HistoryCursor& cursor);

}  // namespace ravo::legacy_store

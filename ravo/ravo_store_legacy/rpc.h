// The legacy store's wire records ("/jiv/ravo/store/2.0.0-beta4"):
// `HistoryRPC`, the one envelope that travels both ways with a request id and
// a query (client to service) or a response (service to client), and the
// records nested in it. Optional fields are written only when set.
//
// Plain values; copies are independent.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/results.h"
#include "ravo/ravo_core/message/codec.h"
#include "ravo/ravo_store/common.h"

namespace ravo::legacy_store {

enum class HistoryResponseErrorRPC : uint16_t {
  NONE = 0,
  INVALID_CURSOR = 1,
  TOO_MANY_REQUESTS = 429,
  SERVICE_UNAVAILABLE = 503,
};

// The four codes as themselves; any other as INVALID_CURSOR.
HistoryResponseErrorRPC parse(uint32_t code);

struct HistoryContentFilterRPC {
  ContentTopic contentTopic;
  friend bool operator==(const HistoryContentFilterRPC&, const HistoryContentFilterRPC&) = default;
};

struct PagingIndexRPC {
  PubsubTopic pubsubTopic;
  node::Timestamp senderTime = 0;
  node::Timestamp receiverTime = 0;
  std::array<uint8_t, 32> digest{};
  friend bool operator==(const PagingIndexRPC&, const PagingIndexRPC&) = default;
};

struct PagingInfoRPC {
  Opt<uint64_t> pageSize;
  Opt<PagingIndexRPC> cursor;
  Opt<PagingDirection> direction;
  friend bool operator==(const PagingInfoRPC&, const PagingInfoRPC&) = default;
};

struct HistoryQueryRPC {
  std::vector<HistoryContentFilterRPC> contentFilters;
  Opt<PubsubTopic> pubsubTopic;
  Opt<PagingInfoRPC> pagingInfo;
  Opt<node::Timestamp> startTime;
  Opt<node::Timestamp> endTime;
  friend bool operator==(const HistoryQueryRPC&, const HistoryQueryRPC&) = default;
};

struct HistoryResponseRPC {
  std::vector<RavoMessage> messages;
  Opt<PagingInfoRPC> pagingInfo;
  HistoryResponseErrorRPC error = HistoryResponseErrorRPC::NONE;
  friend bool operator==(const HistoryResponseRPC&, const HistoryResponseRPC&) = default;
};

struct HistoryRPC {
  std::string requestId;
  Opt<HistoryQueryRPC> query;
  Opt<HistoryResponseRPC> response;
  friend bool operator==(const HistoryRPC&, const HistoryRPC&) = default;
};

}  // namespace ravo::legacy_store

#include "ravo/ravo_store_legacy/common.h"

#include <algorithm>

namespace ravo::legacy_store {

Result<void, HistoryError> checkHistCursor(const HistoryCursor& cursor) {
  auto bad = [](std::string cause) { return err(HistoryError{ErrorCode::BAD_REQUEST, cause, {}}); };
  if (cursor.pubsubTopic.empty()) return bad("empty pubsubTopic");
  if (cursor.senderTime == 0) return bad("invalid senderTime");
  if (cursor.storeTime == 0) return bad("invalid storeTime");
  if (std::all_of(cursor.digest.begin(), cursor.digest.end(), [](uint8_t b) { return b == 0; }))
    return bad("empty digest");
  return ok();
}

PagingIndexRPC toRPC(const HistoryCursor& cursor) {
  return {cursor.pubsubTopic, cursor.senderTime, cursor.storeTime, cursor.digest};
}

HistoryCursor toAPI(const PagingIndexRPC& cursor) {
  return {cursor.pubsubTopic, cursor.senderTime, cursor.receiverTime, cursor.digest};
}

HistoryQueryRPC toRPC(const HistoryQuery& query) {
  HistoryQueryRPC rpc;
  for (const auto& topic : query.contentTopics) rpc.contentFilters.push_back({topic});
  rpc.pubsubTopic = query.pubsubTopic;
  if (query.cursor.isOk() || query.pageSize != 0 || query.direction != PagingDirection::BACKWARD) {
    PagingInfoRPC paging;
    paging.pageSize = some(query.pageSize);
    if (query.cursor.isOk()) paging.cursor = some(toRPC(query.cursor.value()));
    paging.direction = some(query.direction);
    rpc.pagingInfo = some(std::move(paging));
  }
  rpc.startTime = query.startTime;
  rpc.endTime = query.endTime;
  return rpc;
}

HistoryQuery toAPI(const HistoryQueryRPC& rpc) {
  HistoryQuery query;
  query.pubsubTopic = rpc.pubsubTopic;
  for (const auto& filter : rpc.contentFilters) query.contentTopics.push_back(filter.contentTopic);
  if (rpc.pagingInfo.isOk()) {
    const auto& paging = rpc.pagingInfo.value();
    if (paging.cursor.isOk()) query.cursor = some(toAPI(paging.cursor.value()));
    if (paging.pageSize.isOk()) query.pageSize = paging.pageSize.value();
    if (paging.direction.isOk()) query.direction = paging.direction.value();
  }
  query.startTime = rpc.startTime;
  query.endTime = rpc.endTime;
  return query;
}

HistoryResponseErrorRPC toRPC(const HistoryError& error) {
  switch (error.kind) {
    case ErrorCode::TOO_MANY_REQUESTS:
      return HistoryResponseErrorRPC::TOO_MANY_REQUESTS;
    case ErrorCode::SERVICE_UNAVAILABLE:
      return HistoryResponseErrorRPC::SERVICE_UNAVAILABLE;
    default:
      return HistoryResponseErrorRPC::INVALID_CURSOR;
  }
}

HistoryError toAPI(HistoryResponseErrorRPC error) {
  switch (error) {
    case HistoryResponseErrorRPC::TOO_MANY_REQUESTS:
      return {ErrorCode::TOO_MANY_REQUESTS, {}, {}};
    case HistoryResponseErrorRPC::SERVICE_UNAVAILABLE:
      return {ErrorCode::SERVICE_UNAVAILABLE, {}, {}};
    case HistoryResponseErrorRPC::INVALID_CURSOR:
      return {ErrorCode::BAD_REQUEST, "invalid cursor", {}};
    case HistoryResponseErrorRPC::NONE:
      break;
  }
  return {};
}

HistoryResponseRPC toRPC(const HistoryResult& result) {
  HistoryResponseRPC rpc;
  if (result.isErr()) {
    rpc.error = toRPC(result.error());
    return rpc;
  }
  rpc.messages = result.value().messages;
  if (result.value().cursor.isOk()) {
    PagingInfoRPC paging;
    paging.cursor = some(toRPC(result.value().cursor.value()));
    rpc.pagingInfo = some(std::move(paging));
  }
  return rpc;
}

HistoryResult toAPI(const HistoryResponseRPC& rpc) {
  if (rpc.error != HistoryResponseErrorRPC::NONE) return err(toAPI(rpc.error));
  HistoryResponse response;
  response.messages = rpc.messages;
  if (rpc.pagingInfo.isOk() && rpc.pagingInfo.value().cursor.isOk())
    response.cursor = some(toAPI(rpc.pagingInfo.value().cursor.value()));
  return ok(std::move(response));
}

}  // namespace ravo::legacy_store

/*
 * Converts cursors, queries, pages and errors between the API records and the wire records, checks
 * cursors, and renders queries and errors for the log. A query goes through `toRPC` on the asking
 * side and `toAPI` on the serving side, and the page or error comes back through the same pair of
 * names in the opposite roles. The log half builds text through the nested `write...` helpers, and
 * JSON directly on the writer. The functions share no state.
 */
#include "ravo/ravo_store_legacy/common.h"

#include <algorithm>

namespace ravo::legacy_store {

Result<void, HistoryError> checkHistCursor(const HistoryCursor& cursor) {
  // The first failed check decides the cause: a default cursor is reported as "empty pubsubTopic",
  // and its zero times and digest go unmentioned.
  auto bad = [](std::string cause) { return err(HistoryError{ErrorCode::BAD_REQUEST, cause, {}}); };
  if (cursor.pubsubTopic.empty()) return bad("empty pubsubTopic");
  if (cursor.senderTime == 0) return bad("invalid senderTime");
  if (cursor.storeTime == 0) return bad("invalid storeTime");
  // The digest counts as empty only when all its 32 bytes are zero; one non-zero byte is enough to
  // pass.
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
  // Leaving the paging out loses nothing, because `toAPI` starts from a `HistoryQuery` with the
  // same defaults. A page size of 20 alone is sent as 20 with BACKWARD and no cursor.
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

// The result's `requestId` stays empty; the service fills it from the enclosing `HistoryRPC`.
// Paging fields are taken one by one, so paging that holds only a page size keeps the default
// direction.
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
    // The cause is lost here: BAD_REQUEST with "empty digest" goes out as INVALID_CURSOR and
    // reaches the client as BAD_REQUEST with "invalid cursor".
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
  // NONE ends here, as would a number outside the enumeration. The reply conversion below tests
  // for NONE first, so a successful reply does not come this way.
  return {};
}

HistoryResponseRPC toRPC(const HistoryResult& result) {
  // Copies the result so that the caller's stays whole. The temporary selects the moving overload;
  // passing `result` itself would call this function again without end.
  return toRPC(HistoryResult(result));
}

HistoryResponseRPC toRPC(HistoryResult&& result) {
  HistoryResponseRPC rpc;
  if (result.isErr()) {
    rpc.error = toRPC(result.error());
    return rpc;
  }
  // Only the messages are moved out; the cursor is still intact for the lines below.
  rpc.messages = std::move(result.value().messages);
  if (result.value().cursor.isOk()) {
    PagingInfoRPC paging;
    paging.cursor = some(toRPC(result.value().cursor.value()));
    rpc.pagingInfo = some(std::move(paging));
  }
  return rpc;
}

HistoryResult toAPI(const HistoryResponseRPC& rpc) {
  return toAPI(HistoryResponseRPC(rpc));
}

HistoryResult toAPI(HistoryResponseRPC&& rpc) {
  // An error wins over whatever else the reply carries: messages or a cursor sent along with it
  // are dropped.
  if (rpc.error != HistoryResponseErrorRPC::NONE) return err(toAPI(rpc.error));
  HistoryResponse response;
  response.messages = std::move(rpc.messages);
  // Paging without a cursor reads the same as no paging at all. A page size or direction in a
  // reply is ignored.
  if (rpc.pagingInfo.isOk() && rpc.pagingInfo.value().cursor.isOk())
    response.cursor = some(toAPI(rpc.pagingInfo.value().cursor.value()));
  return ok(std::move(response));
}

}  // namespace ravo::legacy_store

namespace ravo::legacy_store {

namespace {

void writeQuoted(OutputStream& out, std::string_view s) {
  out.write('"');
  writeEscapedString(out, s);
  out.write('"');
}

// The caller passes the whole text for an absent value, since it names a type that T alone does
// not give: an absent time prints as "none(CompiledIntTypes)".
template <class T, class Write>
void writeOpt(OutputStream& out, const Opt<T>& v, std::string_view absent, Write write) {
  if (v.isErr()) return out.write(absent);
  out.write("some(");
  write(v.value());
  out.write(')');
}

void writeCursor(OutputStream& out, const HistoryCursor& c) {
  out.write("(pubsubTopic: ");
  writeQuoted(out, c.pubsubTopic);
  out.write(", senderTime: ");
  writeText(out, c.senderTime);
  out.write(", storeTime: ");
  writeText(out, c.storeTime);
  out.write(", digest: (data: [");
  for (size_t i = 0; i < c.digest.size(); ++i) {
    if (i) out.write(", ");
    // Widened so that the byte is written as a number and not as a character: bytes 0, 10 and 255
    // give "0, 10, 255".
    writeText(out, static_cast<unsigned>(c.digest[i]));
  }
  out.write("]))");
}

// The fields are listed by hand, so a field added to `HistoryQuery` has to be added here and in
// `logJson` to be logged. A default query begins "(pubsubTopic: none(string), contentTopics: @[],
// cursor: none(HistoryCursor)".
void writeQuery(OutputStream& out, const HistoryQuery& q) {
  auto time = [&out](node::Timestamp t) { writeText(out, t); };
  out.write("(pubsubTopic: ");
  writeOpt(out, q.pubsubTopic, "none(string)", [&out](const std::string& t) { writeQuoted(out, t); });
  out.write(", contentTopics: @[");
  for (size_t i = 0; i < q.contentTopics.size(); ++i) {
    if (i) out.write(", ");
    writeQuoted(out, q.contentTopics[i]);
  }
  out.write("], cursor: ");
  writeOpt(out, q.cursor, "none(HistoryCursor)", [&out](const HistoryCursor& c) { writeCursor(out, c); });
  out.write(", startTime: ");
  writeOpt(out, q.startTime, "none(CompiledIntTypes)", time);
  out.write(", endTime: ");
  writeOpt(out, q.endTime, "none(CompiledIntTypes)", time);
  out.write(", pageSize: ");
  writeText(out, q.pageSize);
  out.write(", direction: ");
  out.write(enumName(q.direction));
  out.write(", requestId: ");
  writeQuoted(out, q.requestId);
  out.write(')');
}

// Both keys are written in either case, so the shape is fixed: a time of 5 gives
// {"val":5,"has":true}, an absent one {"val":0,"has":false}. `write` must therefore cope with a
// default T.
template <class T, class Write>
void writeJsonOpt(LogJsonWriter& w, std::string_view name, const Opt<T>& v, Write write) {
  w.writeName(name);
  w.beginObject();
  w.writeName("val");
  write(v.isOk() ? v.value() : T{});
  w.writeMember("has", v.isOk());
  w.endObject();
}

}  // namespace

std::string textForm(const HistoryCursor& cursor) {
  OutputStream out;
  writeCursor(out, cursor);
  return out.getOutput<std::string>();
}

std::string textForm(const HistoryQuery& query) {
  OutputStream out;
  writeQuery(out, query);
  return out.getOutput<std::string>();
}

void logText(OutputStream& out, const HistoryQuery& query, LogTextMode mode) {
  writeTextValue(out, textForm(query), mode);
}

void logJson(LogJsonWriter& w, const HistoryQuery& q) {
  auto value = [&w](const auto& v) { w.writeValue(v); };
  w.beginObject();
  writeJsonOpt(w, "pubsubTopic", q.pubsubTopic, value);
  w.writeMember("contentTopics", q.contentTopics);
  // This also runs for an absent cursor, on a default one, and then writes an empty topic, zero
  // times and 32 zero bytes. Only "has" tells such a cursor from a present one.
  writeJsonOpt(w, "cursor", q.cursor, [&w](const HistoryCursor& c) {
    w.beginObject();
    w.writeMember("pubsubTopic", c.pubsubTopic);
    w.writeMember("senderTime", c.senderTime);
    w.writeMember("storeTime", c.storeTime);
    w.writeName("digest");
    w.beginObject();
    w.writeName("data");
    w.beginArray();
    for (uint8_t b : c.digest) w.writeValue(static_cast<unsigned>(b));
    w.endArray();
    w.endObject();
    w.endObject();
  });
  writeJsonOpt(w, "startTime", q.startTime, value);
  writeJsonOpt(w, "endTime", q.endTime, value);
  w.writeMember("pageSize", q.pageSize);
  w.writeMember("direction", q.direction);
  w.writeMember("requestId", q.requestId);
  w.endObject();
}

// `HistoryError` is an alias of `StoreError`, so an overload on it would take the current store's
// errors too; the wrapper keeps this log form to the legacy ones.
void logText(OutputStream& out, const LoggedHistoryError& e, LogTextMode mode) {
  writeTextValue(out, toString(e.error), mode);
}

void logJson(LogJsonWriter& w, const LoggedHistoryError& e) {
  w.beginObject();
  w.writeMember("kind", e.error.kind);
  // Other kinds write "kind" alone, even when a cause or an address is set.
  if (e.error.kind == ErrorCode::BAD_RESPONSE || e.error.kind == ErrorCode::BAD_REQUEST)
    w.writeMember("cause", e.error.cause);
  else if (e.error.kind == ErrorCode::PEER_DIAL_FAILURE)
    w.writeMember("address", e.error.address);
  w.endObject();
}

}  // namespace ravo::legacy_store

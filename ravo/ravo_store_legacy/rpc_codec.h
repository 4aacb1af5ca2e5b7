// The protobuf forms of the legacy store records, nested without prefixes of
// their own (a frame carries one `HistoryRPC`):
// - `HistoryRPC`: 1 request id (always), 2 query, 3 response (when set);
// - `HistoryQueryRPC`: 2 pubsub topic, 3 content filters (one per entry), 4
//   paging, 5 start and 6 end time (sint64), each when set;
// - `HistoryContentFilterRPC`: 1 content topic (always);
// - `PagingInfoRPC`: 1 page size, 2 cursor, 3 direction (0 or 1), when set;
// - `PagingIndexRPC`: 1 digest (at most 32 bytes, zero-filled), 2 receiver
//   time, 3 sender time (sint64), 4 pubsub topic, all always;
// - `HistoryResponseRPC`: 2 messages (one per message), 3 paging (when set), 4
//   error code (always).
// Decoders never raise and return no partial record: a framing error, a digest
// over 32 bytes or a direction above 1 is `DecodeFailure`; a missing required
// field fails by its name ("request_id", "content_topic", "digest",
// "receiver_time", "sender_time", "pubsub_topic", "error"); a nested record's
// failure comes back unchanged. Of a single field the last occurrence wins;
// repeated fields collect their occurrences as they are met, and nothing is
// reserved from what a peer sent.
//
// Plain functions; usable from any thread.
#pragma once

#include <string>

#include "foundation/bytes.h"
#include "ravo/common/protobuf.h"
#include "ravo/ravo_store_legacy/rpc.h"

namespace ravo::legacy_store {

ProtoBuffer encode(const HistoryContentFilterRPC& rpc);
ProtoBuffer encode(const PagingIndexRPC& rpc);
ProtoBuffer encode(const PagingInfoRPC& rpc);
ProtoBuffer encode(const HistoryQueryRPC& rpc);
ProtoBuffer encode(const HistoryResponseRPC& rpc);
ProtoBuffer encode(const HistoryRPC& rpc);
// The `HistoryRPC` of a reply (`requestId` and `rpc` as its response) with
// its length prefix in front, as a stream carries it: written in place into
// one buffer of `frameBound` reserved at once, each message let go of once it
// is written, so that a page of many MiB is held about once while it is
// encoded.
Bytes encodeFrame(const std::string& requestId, HistoryResponseRPC rpc);
// At least the bytes of that frame.
size_t frameBound(const std::string& requestId, const HistoryResponseRPC& rpc);

ProtobufResult<HistoryContentFilterRPC> decodeHistoryContentFilterRPC(ByteView bytes);
ProtobufResult<PagingIndexRPC> decodePagingIndexRPC(ByteView bytes);
ProtobufResult<PagingInfoRPC> decodePagingInfoRPC(ByteView bytes);
ProtobufResult<HistoryQueryRPC> decodeHistoryQueryRPC(ByteView bytes);
ProtobufResult<HistoryResponseRPC> decodeHistoryResponseRPC(ByteView bytes);
ProtobufResult<HistoryRPC> decodeHistoryRPC(ByteView bytes);

}  // namespace ravo::legacy_store

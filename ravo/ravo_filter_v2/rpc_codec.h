// The protobuf forms of the filter records, without length prefix (framing is
// the streams' `writeLp`/`readLp`).
//
//   request:  1 requestId, 2 type (always written), 10 pubsubTopic (when set),
//             11 contentTopics (one field each, in order)
//   response: 1 requestId, 10 statusCode (always written), 11 statusDesc (when set)
//   push:     1 the message's own encoding, 2 pubsubTopic
//
// Decoders check the framing of the whole buffer first, then the fields in
// ascending number; the first failure is the result and no partial record is
// returned. An absent type is a ping; a type above 3 is `IncorrectBlob`.
//
// Plain functions; usable from any thread.
#pragma once

#include "foundation/bytes.h"
#include "ravo/common/protobuf.h"
#include "ravo/ravo_filter_v2/rpc.h"

namespace ravo {

ProtoBuffer encode(const FilterSubscribeRequest& r);
ProtoBuffer encode(const FilterSubscribeResponse& r);
ProtoBuffer encode(const MessagePush& p);

ProtobufResult<FilterSubscribeRequest> decodeFilterSubscribeRequest(ByteView bytes);
ProtobufResult<FilterSubscribeResponse> decodeFilterSubscribeResponse(ByteView bytes);
// A field 1 that is no valid message fails with that message's own error.
ProtobufResult<MessagePush> decodeMessagePush(ByteView bytes);

}  // namespace ravo

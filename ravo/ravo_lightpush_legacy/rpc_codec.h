// The protobuf forms of the legacy lightpush records, nested without prefixes
// of their own. `PushRPC`: 1 request id (always), 2 request, 3 response (when
// set). `PushRequest`: 1 topic, 2 message (both always). `PushResponse`: 1
// success as 0 or 1 (always), 2 text (when set). Decoding reads field by field
// and fails at the first step that does: a framing error as `DecodeFailure`, a
// missing required field by its name ("request_id", "pubsub_topic", "message",
// "is_success"), a nested record's own failure unchanged.
//
// Plain functions; usable from any thread.
#pragma once

#include "foundation/bytes.h"
#include "ravo/common/protobuf.h"
#include "ravo/ravo_lightpush_legacy/rpc.h"

namespace ravo {

ProtoBuffer encode(const PushRequest& rpc);
ProtoBuffer encode(const PushResponse& rpc);
ProtoBuffer encode(const PushRPC& rpc);
ProtobufResult<PushRequest> decodePushRequest(ByteView bytes);
ProtobufResult<PushResponse> decodePushResponse(ByteView bytes);
ProtobufResult<PushRPC> decodePushRPC(ByteView bytes);

}  // namespace ravo

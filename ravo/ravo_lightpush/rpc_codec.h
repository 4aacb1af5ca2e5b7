// The protobuf forms of the current lightpush records. Request: 1 request id
// (always), 20 pubsub topic (when present, also empty), 21 message (always).
// Response: 1 request id, 10 status code (always), 11 description and 12
// relay peer count (when present). The decoders follow the node's reader
// rules (last occurrence wins, other wire types skipped) and fail on the first
// required field missing, in field order; the message's own decoding error
// comes back unchanged.
//
// Plain functions; usable from any thread.
#pragma once

#include <string>

#include "foundation/bytes.h"
#include "ravo/common/protobuf.h"
#include "ravo/ravo_lightpush/common.h"
#include "ravo/ravo_lightpush/rpc.h"

namespace ravo {

ProtoBuffer encode(const LightpushRequest& rpc);
ProtoBuffer encode(const LightpushResponse& rpc);
ProtobufResult<LightpushRequest> decodeLightpushRequest(ByteView bytes);
ProtobufResult<LightpushResponse> decodeLightpushResponse(ByteView bytes);

// Success with the relay peer count (0 when none came), or the status code and
// the description as received.
bool isSuccess(const LightpushResponse& response);
PushResult toPushResult(const LightpushResponse& response);

// The form a decoding failure takes in a reply: (kind: MissingRequiredField,
// field: "message"), (kind: DecodeFailure, error: VarintDecode).
std::string objectText(const ProtobufError& e);

}  // namespace ravo

// The protobuf form of the metadata record, which both sides of the exchange
// send (a request and its answer are the same record).
//
// The writer sends every shard twice, once per repeated entry (field 2) and
// once in the packed list (field 3), so that peers reading either form find
// them. The reader prefers the packed list, then a packed field 2, then the
// plain field-2 entries; numbers are read as 64-bit values and keep their low
// 32 bits, so a peer that sends a wider value is not refused. A field-2 entry
// of a fixed wire type carries no varint shard and is skipped.
//
// Plain functions; usable from any thread.
#pragma once

#include <cstdint>

#include "foundation/bytes.h"
#include "libp2p/protobuf/minprotobuf.h"
#include "ravo/common/frame_limits.h"
#include "ravo/ravo_metadata/metadata_port.h"

namespace ravo {

using RavoMetadataRequest = RavoMetadataResponse;

Bytes encode(const RavoMetadataResponse& record);
// Any malformed field anywhere fails the whole record; nothing partial comes
// back.
ProtoResult<RavoMetadataResponse> decodeMetadata(ByteView bytes);

}  // namespace ravo

// The wire forms of store synchronisation: the delta-encoded range payload that
// reconciliation peers exchange (`deltaEncode`, `deltaDecode`) and the protobuf
// transfer record (`encode`, `decodeRavoMessageAndTopic`). Framing belongs to
// the protocols.
//
// Payload: a payload without ranges is the single byte 0x00, whatever its
// topics, and 0 or 1 bytes decode as the empty payload. Otherwise: the pubsub
// and content topic lists (a varint count, then per topic a varint length and
// its bytes), the first range's lower-bound time, then per range the time
// difference D of its upper bound from the previous one (from that first time
// for the first range), when D = 0 a prefix of the upper bound's hash (a length
// byte n, then n bytes: one byte past the bytes it shares with the first range's
// lower-bound hash), the range type and what the type owns (a 32-byte
// fingerprint; or an item set: a varint count, each element as a time
// difference and its hash, then the reconciled byte). Varints are LEB128; the
// decoder looks at no more than 9 bytes for one, and one that does not end
// inside that window reads as 0 and consumes nothing. A single byte after the
// last range is not read.
//
// Decoded lower bounds are (the previous upper-bound time, zero hash), and
// decoded upper-bound hashes are the sent prefix followed by zeros. The decoder
// never wraps a time ("Time overflow"), refuses an item set whose elements do
// not strictly ascend or lie outside their range's times ("Cannot decode item
// set"), and grows its lists only as their bytes are read, whatever count a
// peer announced. Since a Skip range costs 2 bytes on the wire and about 88 in
// memory, and an empty topic 1 byte and 32, it also refuses a payload of more
// than `MaxPayloadRanges` ranges ("Too many ranges") or `MaxPayloadTopics`
// topics in a list ("Too many topics"), so that what one payload makes this
// node hold stays near its own size. An honest payload of the largest window
// one frame can list holds a small part of either.
//
// Plain functions; usable from any thread.
#pragma once

#include <string>

#include "foundation/bytes.h"
#include "foundation/results.h"
#include "ravo/common/protobuf.h"
#include "ravo/ravo_store_sync/common.h"

namespace ravo {

// The longest payload frame, about 400,000 listed identifiers.
inline constexpr int64_t MaxPayloadBytes = 16 * 1024 * 1024;
// The most identifiers one payload of that length lists (41 bytes each).
inline constexpr size_t MaxListedIds = MaxPayloadBytes / 41;
inline constexpr size_t MaxPayloadRanges = 131'072;
inline constexpr size_t MaxPayloadTopics = 65'536;

// The producers guarantee non-negative times, non-decreasing upper bounds,
// ascending item sets and one fingerprint or item set per range of that type.
Bytes deltaEncode(const RangesData& payload);
Result<RangesData, std::string> deltaDecode(ByteView bytes);

// Field 1 the pubsub topic, field 2 the message's own protobuf form.
ProtoBuffer encode(const RavoMessageAndTopic& record);
// "MissingRequiredField pubsub" or "… msg", a reader error, or the message's
// own error; never a partial record.
ProtobufResult<RavoMessageAndTopic> decodeRavoMessageAndTopic(ByteView bytes);

}  // namespace ravo

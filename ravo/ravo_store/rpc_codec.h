// The protobuf form of the store query records, and the JSON text the C
// interface and the REST API hand out for a response.
//
// Requests write fields 1, 2 and 52 always (an empty request id too); the
// response's 1, 10 and 11 likewise. Hashes go out as exactly 32 bytes and come
// back padded or cut to 32, never refused for their length: peers send both.
// A key-value entry carries its message and topic only as a pair. Decoders
// check the framing of the whole buffer first, so a malformed buffer is always
// its reader error; they return a `ProtobufError`, never a partial record, and
// refuse a paging direction above 1 as `IncorrectBlob`.
//
// Plain functions; usable from any thread.
#pragma once

#include <string>

#include "foundation/bytes.h"
#include "ravo/common/protobuf.h"
#include "ravo/ravo_store/common.h"

namespace ravo {

ProtoBuffer encode(const StoreQueryRequest& request);
ProtoBuffer encode(const StoreQueryResponse& response);
ProtoBuffer encode(const RavoMessageKeyValue& entry);
// `encode` of the response with its length prefix in front, as a stream
// carries it: written in place into one buffer of `frameBound` reserved at
// once, each entry let go of once it is written, so that a page of many MiB
// is held about once while it is encoded.
Bytes encodeFrame(StoreQueryResponse response);
// At least the bytes of the response's frame: what its entries hold and the
// fields around them.
size_t frameBound(const StoreQueryResponse& response);

ProtobufResult<StoreQueryRequest> decodeStoreQueryRequest(ByteView bytes);
ProtobufResult<StoreQueryResponse> decodeStoreQueryResponse(ByteView bytes);
ProtobufResult<RavoMessageKeyValue> decodeRavoMessageKeyValue(ByteView bytes);

// "(kind: MissingRequiredField, field: \"request_id\")" or
// "(kind: DecodeFailure, error: IncorrectBlob)": what a refused request is told.
std::string genericText(const ProtobufError& e);

// The hex forms: hashes and the cursor as "0x" and 64 lower-case digits, every
// other member unchanged, entries in order.
struct RavoMessageKeyValueHex {
  std::string messageHash;
  Opt<RavoMessage> message;
  Opt<PubsubTopic> pubsubTopic;
};

struct StoreQueryResponseHex {
  std::string requestId;
  uint32_t statusCode = 0;
  std::string statusDesc;
  std::vector<RavoMessageKeyValueHex> messages;
  Opt<std::string> paginationCursor;
};

RavoMessageKeyValueHex toHex(const RavoMessageKeyValue& entry);
StoreQueryResponseHex toHex(const StoreQueryResponse& response);

// One compact JSON object: requestId, statusCode, statusDesc, messages (each
// with messageHash, message or null, pubsubTopic or null; byte fields as
// arrays of numbers), paginationCursor or null. Always valid JSON: a text that
// is not UTF-8 has each ill-formed sequence written as U+FFFD.
std::string toJson(const StoreQueryResponseHex& response);

}  // namespace ravo

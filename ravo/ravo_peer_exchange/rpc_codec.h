// The peer-exchange messages and their protobuf form. One exchange is one
// stream: the requester writes one framed `PeerExchangeRpc` carrying its
// request, the service one carrying its response; both members always travel,
// and zero values are written, not skipped.
//
// The record bytes of an entry pass through untouched: the codec never parses
// them, the receiver checks them.
//
// Plain values and functions; usable from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/bytes.h"
#include "ravo/common/frame_limits.h"
#include "ravo/common/protobuf.h"
#include "ravo/ravo_peer_exchange/common.h"

namespace ravo {

struct PeerExchangeRequest {
  uint64_t numPeers = 0;
};

struct PeerExchangeRpc {
  PeerExchangeRequest request;
  PeerExchangeResponse response;
};

// 200, 400, 429 and 503 by name; every other number, also the ones only ever
// made locally (401, 599), is `UNKNOWN`.
PeerExchangeResponseStatusCode parse(uint32_t code);

PeerExchangeRpc makeRequest(uint64_t numPeers);
PeerExchangeRpc makeResponse(std::vector<PeerExchangePeerInfo> peerInfos);
PeerExchangeRpc makeErrorResponse(PeerExchangeResponseStatusCode code, Opt<std::string> desc);

ProtoBuffer encode(const PeerExchangeRequest& request);
ProtoBuffer encode(const PeerExchangePeerInfo& info);
ProtoBuffer encode(const PeerExchangeResponse& response);
Bytes encode(const PeerExchangeRpc& rpc);

ProtobufResult<PeerExchangeRequest> decodeRequest(ByteView bytes);
ProtobufResult<PeerExchangePeerInfo> decodePeerInfo(ByteView bytes);
// Without field 10 the status says whether entries came: `SUCCESS` with at
// least one, `SERVICE_UNAVAILABLE` without.
ProtobufResult<PeerExchangeResponse> decodeResponse(ByteView bytes);
// The request member is required ("request"); the response one is not.
ProtobufResult<PeerExchangeRpc> decodeRpc(ByteView bytes);

// The error's record form, as an answer's description carries it:
// "(kind: MissingRequiredField, field: \"request\")" or
// "(kind: DecodeFailure, error: VarintDecode)".
std::string recordText(const ProtobufError& e);

}  // namespace ravo

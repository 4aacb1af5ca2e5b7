/*
 * Builds, encodes and decodes the peer-exchange messages. Encoding works from the inside out: each
 * nested message gets its own finished buffer, which the enclosing one writes as a field. Decoding
 * takes the same nesting apart from the outside in, so the field numbers on both sides must stay
 * equal. A decoder returns the first error it meets, and with it no part of the message.
 */
#include "ravo/ravo_peer_exchange/rpc_codec.h"

#include <utility>

namespace ravo {

PeerExchangeResponseStatusCode parse(uint32_t code) {
  using C = PeerExchangeResponseStatusCode;
  switch (code) {
    case 200:
      return C::SUCCESS;
    case 400:
      return C::BAD_REQUEST;
    case 429:
      return C::TOO_MANY_REQUESTS;
    case 503:
      return C::SERVICE_UNAVAILABLE;
    // An unlisted number is no decode error: a response with status 418 still decodes with its
    // entries and carries `UNKNOWN`.
    default:
      return C::UNKNOWN;
  }
}

PeerExchangeRpc makeRequest(uint64_t numPeers) {
  PeerExchangeRpc rpc;
  rpc.request.numPeers = numPeers;
  return rpc;
}

PeerExchangeRpc makeResponse(std::vector<PeerExchangePeerInfo> peerInfos) {
  PeerExchangeRpc rpc;
  rpc.response.peerInfos = std::move(peerInfos);
  rpc.response.status.status_code = PeerExchangeResponseStatusCode::SUCCESS;
  return rpc;
}

PeerExchangeRpc makeErrorResponse(PeerExchangeResponseStatusCode code, Opt<std::string> desc) {
  PeerExchangeRpc rpc;
  rpc.response.status = PeerExchangeResponseStatus{code, std::move(desc)};
  return rpc;
}

ProtoBuffer encode(const PeerExchangeRequest& request) {
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 1, request.numPeers);
  finish(pb);
  return pb;
}

ProtoBuffer encode(const PeerExchangePeerInfo& info) {
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 1, ByteView(info.enr));
  finish(pb);
  return pb;
}

ProtoBuffer encode(const PeerExchangeResponse& response) {
  ProtoBuffer pb = initProtoBuffer();
  // One field 1 for each entry; an empty list writes none.
  for (const auto& info : response.peerInfos) write(pb, 1, encode(info));
  write(pb, 10, static_cast<uint32_t>(response.status.status_code));
  // Left out when unset, so that the decoder can tell a missing description from an empty one.
  if (response.status.status_desc.isOk())
    write(pb, 11, std::string_view(response.status.status_desc.value()));
  finish(pb);
  return pb;
}

Bytes encode(const PeerExchangeRpc& rpc) {
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 1, encode(rpc.request));
  write(pb, 2, encode(rpc.response));
  finish(pb);
  // The move is spelled out because a member of a local is not moved by a plain return.
  return std::move(pb.buffer);
}

ProtobufResult<PeerExchangeRequest> decodeRequest(ByteView bytes) {
  const ProtoBuffer pb = initProtoBuffer(bytes);
  PeerExchangeRequest out;
  // Only a malformed field is an error; a missing one leaves `numPeers` at 0.
  auto got = getField(pb, 1, out.numPeers);
  if (got.isErr()) return err(toProtobufError(got.error()));
  return ok(out);
}

ProtobufResult<PeerExchangePeerInfo> decodePeerInfo(ByteView bytes) {
  const ProtoBuffer pb = initProtoBuffer(bytes);
  PeerExchangePeerInfo out;
  auto got = getField(pb, 1, out.enr);
  if (got.isErr()) return err(toProtobufError(got.error()));
  return ok(std::move(out));
}

ProtobufResult<PeerExchangeResponse> decodeResponse(ByteView bytes) {
  const ProtoBuffer pb = initProtoBuffer(bytes);
  PeerExchangeResponse out;
  std::vector<Bytes> entries;
  auto got = getRepeatedField(pb, 1, entries);
  if (got.isErr()) return err(toProtobufError(got.error()));
  for (const Bytes& entry : entries) {
    auto info = decodePeerInfo(entry);
    if (info.isErr()) return err(info.error());
    out.peerInfos.push_back(std::move(info.value()));
  }
  uint32_t code = 0;
  auto status = getField(pb, 10, code);
  if (status.isErr()) return err(toProtobufError(status.error()));
  // Presence decides, not the value: an absent field leaves `code` at 0, which `parse` would turn
  // into `UNKNOWN`.
  if (status.value())
    out.status.status_code = parse(code);
  else
    out.status.status_code = out.peerInfos.empty()
                                 ? PeerExchangeResponseStatusCode::SERVICE_UNAVAILABLE
                                 : PeerExchangeResponseStatusCode::SUCCESS;
  std::string desc;
  auto described = getField(pb, 11, desc);
  if (described.isErr()) return err(toProtobufError(described.error()));
  if (described.value()) out.status.status_desc = ok(std::move(desc));
  return ok(std::move(out));
}

ProtobufResult<PeerExchangeRpc> decodeRpc(ByteView bytes) {
  const ProtoBuffer pb = initProtoBuffer(bytes);
  PeerExchangeRpc out;
  Bytes request;
  auto hasRequest = getField(pb, 1, request);
  if (hasRequest.isErr()) return err(toProtobufError(hasRequest.error()));
  // A response passes this too, since `encode` writes its request member even with `numPeers` 0.
  if (!hasRequest.value()) return err(missingRequiredField("request"));
  auto req = decodeRequest(request);
  if (req.isErr()) return err(req.error());
  out.request = req.value();
  Bytes response;
  auto hasResponse = getField(pb, 2, response);
  if (hasResponse.isErr()) return err(toProtobufError(hasResponse.error()));
  // Without field 2 the response keeps its defaults; the status that `decodeResponse` derives from
  // the entries is not applied.
  if (hasResponse.value()) {
    auto resp = decodeResponse(response);
    if (resp.isErr()) return err(resp.error());
    out.response = std::move(resp.value());
  }
  return ok(std::move(out));
}

std::string recordText(const ProtobufError& e) {
  // The kinds carry different members: a decode failure is told by `error`, the others by the name
  // in `field`.
  if (e.kind == ProtobufErrorKind::DecodeFailure)
    return "(kind: DecodeFailure, error: " + std::string(toString(e.error)) + ")";
  return "(kind: " + std::string(toString(e.kind)) + ", field: \"" + e.field + "\")";
}

}  // namespace ravo

// The records of AutoNAT v2 and their protobuf codec. A client asks a server
// on "/libp2p/autonat/2/dial-request" to dial one of its addresses
// (`DialRequest`); the server may first ask for filler bytes
// (`DialDataRequest`, answered by `DialDataResponse`) and answers with a
// `DialResponse`. Every message of that stream is one `AutonatV2Msg`, whose
// payload's field number tells its type. The dial itself is proved on
// "/libp2p/autonat/2/dial-back" over a fresh connection: the server sends the
// client's nonce (`DialBack`) and reads a `DialBackResponse`.
//
// Enumerations keep the low 8 bits of what arrives, unchecked: their users
// decide what a number outside the lists means.
//
// Plain values, usable from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/enums.h"
#include "foundation/results.h"
#include "libp2p/errors.h"
#include "libp2p/multiaddress.h"
#include "libp2p/protobuf/minprotobuf.h"
#include "libp2p/protocols/connectivity/autonat/types.h"

namespace ravo {

inline constexpr std::string_view AutonatV2DialRequestCodec = "/libp2p/autonat/2/dial-request";
inline constexpr std::string_view AutonatV2DialBackCodec = "/libp2p/autonat/2/dial-back";
// The frame limit of an `AutonatV2Msg` and of the dial-back messages.
inline constexpr int64_t AutonatV2MsgLpSize = 1024;

RAVO_ERROR_CLASS(AutonatV2Error, LPError);

namespace autonatv2 {

using Nonce = uint64_t;
// An index into the `addrs` of a `DialRequest` as the server decoded it.
using AddrIdx = uint32_t;

enum class MsgType : uint8_t { DialRequest = 0, DialResponse = 1, DialDataRequest = 2, DialDataResponse = 3 };
enum class ResponseStatus : uint8_t {
  EInternalError = 0,
  ERequestRejected = 100,
  EDialRefused = 101,
  Ok = 200
};
enum class DialStatus : uint8_t { Unused = 0, EDialError = 100, EDialBackError = 101, Ok = 200 };
enum class DialBackStatus : uint8_t { Ok = 0 };
RAVO_ENUM_NAMES(MsgType, DialRequest, DialResponse, DialDataRequest, DialDataResponse)
RAVO_ENUM_NAMES(ResponseStatus, EInternalError, ERequestRejected, EDialRefused, Ok)
RAVO_ENUM_NAMES(DialStatus, Unused, EDialError, EDialBackError, Ok)

struct DialRequest {
  std::vector<MultiAddress> addrs;
  Nonce nonce = 0;
};

struct DialResponse {
  ResponseStatus status = ResponseStatus::EInternalError;
  Opt<AddrIdx> addrIdx;
  Opt<DialStatus> dialStatus;
  friend bool operator==(const DialResponse&, const DialResponse&) = default;
};

struct DialDataRequest {
  AddrIdx addrIdx = 0;
  uint64_t numBytes = 0;
};

struct DialDataResponse {
  Bytes data;
};

// Exactly one payload; its alternative's index is the message type.
struct AutonatV2Msg {
  std::variant<DialRequest, DialResponse, DialDataRequest, DialDataResponse> payload;
  MsgType msgType() const { return static_cast<MsgType>(payload.index()); }
};

struct DialBack {
  Nonce nonce = 0;
};

struct DialBackResponse {
  DialBackStatus status = DialBackStatus::Ok;
};

// The payload's field number: the type's number plus 1.
inline uint64_t protoField(MsgType t) {
  return static_cast<uint64_t>(t) + 1;
}

ProtoBuffer encode(const DialRequest& r);
ProtoBuffer encode(const DialResponse& r);
ProtoBuffer encode(const DialDataRequest& r);
ProtoBuffer encode(const DialDataResponse& r);
ProtoBuffer encode(const AutonatV2Msg& msg);
ProtoBuffer encode(const DialBack& d);
ProtoBuffer encode(const DialBackResponse& r);

// None for any malformed input. The first payload field present, in the
// order 1 to 4, decides; a bad one is not replaced by a later one.
Opt<AutonatV2Msg> decodeAutonatV2Msg(ByteView bytes);
// The length of a `DialDataResponse`'s data, read where it lies: a filler
// frame is counted without copying its bytes. None for every frame that
// `decodeAutonatV2Msg` does not decode as a `DialDataResponse`.
Opt<uint64_t> dialDataLength(ByteView frame);
Opt<DialBack> decodeDialBack(ByteView bytes);
Opt<DialBackResponse> decodeDialBackResponse(ByteView bytes);

}  // namespace autonatv2

// The result of one request, as the client hands it to the service: the
// verdict, the final answer, and the tested address it names (none when the
// answer names none).
struct AutonatV2Response {
  NetworkReachability reachability = NetworkReachability::Unknown;
  autonatv2::DialResponse dialResp;
  Opt<MultiAddress> addrs;
};

}  // namespace ravo

// The vocabulary of AutoNAT v1: what the node has learnt about its
// reachability from outside (`NetworkReachability`, also kept by each
// transport), the callback through which a service reports each change of that
// verdict or of its confidence, and the one request and one answer of
// "/libp2p/autonat/1.0.0" with their protobuf codec.
//
// A Dial names the asker and the addresses it wants dialled back; the answer
// carries a status, an optional text and, on success, the address at which the
// server reached the asker. Each travels as one length-prefixed message of at
// most `AutonatMaxMessageSize` bytes.
//
// Plain values; a handler runs on the loop of the service that calls it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dravent/futures.h"
#include "foundation/bytes.h"
#include "foundation/enums.h"
#include "foundation/results.h"
#include "libp2p/errors.h"
#include "libp2p/multiaddress.h"
#include "libp2p/peerid.h"
#include "libp2p/protobuf/minprotobuf.h"

namespace ravo {

enum class NetworkReachability : uint8_t { Unknown = 0, NotReachable = 1, Reachable = 2 };
RAVO_ENUM_NAMES(NetworkReachability, Unknown, NotReachable, Reachable)

inline bool isReachable(NetworkReachability r) {
  return r == NetworkReachability::Reachable;
}

// Called as an asynchronous call with the new reachability and the confidence
// in it (0 to 1), which is absent until enough answers came in.
using StatusAndConfidenceHandler = std::function<Future<void>(NetworkReachability, Opt<double>)>;

inline constexpr std::string_view AutonatCodec = "/libp2p/autonat/1.0.0";
// The longest message either side reads.
inline constexpr int64_t AutonatMaxMessageSize = 1024;

namespace autonat {

enum class MsgType : uint8_t { Dial = 0, DialResponse = 1 };
RAVO_ENUM_NAMES(MsgType, Dial, DialResponse)

// Exactly these five numbers are valid on the wire.
enum class ResponseStatus : uint16_t {
  Ok = 0,
  DialError = 100,
  DialRefused = 101,
  BadRequest = 200,
  InternalError = 300
};
std::string_view toString(ResponseStatus status);

struct AutonatPeerInfo {
  Opt<PeerId> id;
  std::vector<MultiAddress> addrs;
};

struct AutonatDial {
  Opt<AutonatPeerInfo> peerInfo;
};

struct AutonatDialResponse {
  ResponseStatus status = ResponseStatus::Ok;
  Opt<std::string> text;
  Opt<MultiAddress> ma;
};

struct AutonatMsg {
  MsgType msgType = MsgType::Dial;
  Opt<AutonatDial> dial;
  Opt<AutonatDialResponse> response;
};

// The PeerInfo sub-message.
ProtoBuffer encode(const AutonatPeerInfo& info);
// A whole message of type Dial; its Dial part is written also when empty.
ProtoBuffer encode(const AutonatDial& dial);
// A whole message of type DialResponse; the status is written also for Ok.
ProtoBuffer encode(const AutonatDialResponse& response);

// Absent for malformed input. The parts present are not checked against the
// type: the server and the client each check what they need.
Opt<AutonatMsg> decode(ByteView bytes);

}  // namespace autonat

// A failed exchange: a malformed or unexpected message, a refused request, a
// dial or stream error.
RAVO_ERROR_CLASS(AutonatError, LPError);
// The answering peer could not dial the asker back. Not an `AutonatError`: a
// handler of one does not catch the other.
RAVO_ERROR_CLASS(AutonatUnreachableError, LPError);

}  // namespace ravo

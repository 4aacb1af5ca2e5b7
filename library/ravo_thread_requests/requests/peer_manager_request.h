// The peer management requests: connect, dial, disconnect and the peer lists.
// Built on the caller's thread; processed on the context's worker through the
// node's peer manager and its peer store.
//
// Connects and dials run within the request's `dialTimeout` (zero or less: the
// peer manager's 10 s). A connect that misses a piece fails naming it; a dial
// closes the stream it opened, since nobody would read it; an operation this
// build does not know is refused rather than answered as a success.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "library/ravo_context.h"

namespace ravo::library {

enum class PeerManagementOp : uint8_t {
  CONNECT_TO = 0,
  GET_ALL_PEER_IDS = 1,
  GET_CONNECTED_PEERS_INFO = 2,
  GET_PEER_IDS_BY_PROTOCOL = 3,
  DISCONNECT_PEER_BY_ID = 4,
  DISCONNECT_ALL_PEERS = 5,
  DIAL_PEER = 6,
  DIAL_PEER_BY_ID = 7,
  GET_CONNECTED_PEERS = 8,
};

struct PeerManagementRequest : RequestContent {
  PeerManagementOp operation = PeerManagementOp::CONNECT_TO;
  std::string peerMultiAddr;  // one address or several joined by ","
  std::string peerId;
  std::string protocol;
  Duration dialTimeout = ZeroDuration;  // zero or less: the dialer's default
};

// The pieces of a connect list: split at ",", each stripped of white space,
// the empty ones left out.
std::vector<std::string> connectPieces(std::string_view list);

Future<RequestResult> process(PeerManagementRequest& req, NodeSlot& slot);

}  // namespace ravo::library

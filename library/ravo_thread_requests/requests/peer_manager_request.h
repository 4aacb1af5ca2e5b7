// The peer management requests: connect, dial, disconnect and the peer lists.
// Built on the caller's thread; processed on the context's worker.
#pragma once

#include <cstdint>
#include <string>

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

Future<RequestResult> process(PeerManagementRequest& req, NodeSlot& slot);

}  // namespace ravo::library

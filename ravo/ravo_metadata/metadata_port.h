// `RavoMetadataPort`: what the peer manager needs of the metadata protocol to
// check that a joining peer belongs to the node's cluster. The node core holds
// the metadata protocol object behind this port and hands it to the peer
// manager when it mounts the protocol; the protocol module implements it.
//
// Belongs to the node's loop. The peer manager keeps the port by reference
// count; an implementation keeps nothing of the streams it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravent/futures.h"
#include "dravent/timer.h"
#include "foundation/rc.h"
#include "foundation/results.h"
#include "libp2p/stream/connection.h"

namespace ravo {

inline constexpr std::string_view RavoMetadataCodec = "/jiv/ravo/metadata/1.0.0";

// A peer's answer: its cluster id (absent when it sent none) and its shards.
struct RavoMetadataResponse {
  std::optional<uint32_t> clusterId;
  std::vector<uint32_t> shards;
};

using MetadataResult = Result<RavoMetadataResponse, std::string>;

class RavoMetadataPort : public RcObject {
 public:
  explicit RavoMetadataPort(uint32_t clusterId) : clusterId(clusterId) {}
  ~RavoMetadataPort() override = default;

  // The node's own cluster; shard queries take its low 16 bits.
  uint32_t clusterId;

  // How long the check of a joining peer may take in all, the opening of its
  // stream included: until it ends, the peer's join stays pending and its
  // connection holds a slot, whatever the peer does or leaves undone.
  virtual Duration requestTimeout() const = 0;

  // Sends the node's metadata on the open stream, reads the peer's answer and
  // closes the stream, all by `deadline`. Failures of the exchange are
  // answered as error texts ("close failed: ", "write failed: ", "read
  // failed: ", "decode failed: " and the cause; "read failed: Timeout
  // exceeded!" when no answer came by the deadline); only cancellation, or an
  // error the implementation could not foresee, fails the future.
  virtual Future<MetadataResult> request(Rc<Connection> conn, Moment deadline) = 0;
};

}  // namespace ravo

// `RavoMetadata`: the metadata exchange, with which two connected nodes tell
// each other their cluster and shards. It serves every inbound metadata stream
// (read the peer's record, answer the node's own, close) and offers `request`,
// the opening side, which the peer manager runs on a stream it dialled to learn
// a joining peer's cluster. It compares and keeps nothing: the values pass
// through and are logged.
//
// `request` is bounded by a deadline, which the peer manager sets
// `requestTimeout` after it starts to open the stream: a peer that takes the
// stream, or its negotiation, and never answers would otherwise stay
// connected and unchecked, and the peer manager's handling of its join would
// never end. The service side is the exchange of ravo/common/request_reply.h,
// with the same limit: a peer can make it hold one record of at most
// `MetadataMaxMessageSize` bytes per stream for at most `requestTimeout`, on
// at most 10 streams at a time.
//
// Belongs to the node's loop; the node keeps it by reference count. `getShards`
// is called on that loop whenever a record is built or logged and must stay
// callable as long as the object lives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dravent/futures.h"
#include "dravent/timer.h"
#include "foundation/results.h"
#include "libp2p/protocols/protocol.h"
#include "ravo/common/request_reply.h"
#include "ravo/node/protocol_factories.h"
#include "ravo/ravo_metadata/metadata_port.h"

namespace ravo {

using MetadataShardGetter = std::function<std::vector<uint16_t>()>;

// The limit of both sides, that of every light request.
inline constexpr Duration DefaultMetadataRequestTimeout = DefaultRequestTimeout;

class RavoMetadata : public RequestReplyService {
 public:
  // Logs "Created RavoMetadata protocol" with the node's cluster and shards.
  // `requestTimeout` bounds both sides: the read of a peer's record when
  // serving, the whole of `request`.
  static Rc<RavoMetadata> create(uint32_t clusterId, MetadataShardGetter getShards,
                                 Duration requestTimeout = DefaultMetadataRequestTimeout);

  const uint32_t clusterId;
  const MetadataShardGetter getShards;

  // The opening side on a stream already negotiated for the metadata codec:
  // write ours, read theirs, close, all by `deadline`. Every failure comes back
  // as an error text with its step's prefix ("close failed: ", "write failed: ",
  // "read failed: ", "decode failed: "); of several, the first in that order.
  // When no answer was read by the deadline the stream is closed at once and
  // the result is "read failed: Timeout exceeded!"; an answer read in time
  // stands even if the peer then does not end its side. Only cancellation
  // fails the future.
  Future<MetadataResult> request(Rc<Connection> conn, Moment deadline);
  // The same within `requestTimeout` from now.
  Future<MetadataResult> request(Rc<Connection> conn) {
    return request(std::move(conn), now() + requestTimeout);
  }

  // The node's own record, with a fresh shard list.
  RavoMetadataResponse ownRecord() const;

  RavoMetadata(uint32_t clusterId, MetadataShardGetter getShards, Duration requestTimeout);

 private:
  // The node's own record in answer to the peer's, or none for bytes that
  // are no record.
  Opt<Reply> answer(const PeerId& peer, const Bytes& request) const;
};

// The peer manager's view of a `RavoMetadata`: the same object behind the
// port the peer manager holds.
class RavoMetadataClient : public RavoMetadataPort {
 public:
  explicit RavoMetadataClient(Rc<RavoMetadata> service)
      : RavoMetadataPort(service->clusterId), service(std::move(service)) {}
  // The service's own limit, read at each check: the node sets it after
  // the service is made.
  Duration requestTimeout() const override { return service->requestTimeout; }
  Future<MetadataResult> request(Rc<Connection> conn, Moment deadline) override {
    return service->request(std::move(conn), deadline);
  }

  Rc<RavoMetadata> service;
};

// Fills the node's metadata entry with this module's constructor.
void addMetadataFactory(ProtocolFactories& factories);

}  // namespace ravo

// `LPProtocol`: the base of every protocol the node serves on its connections
// and streams (the secure channel, ping, identify, the pub/sub routers, the
// node's own request/response protocols). A protocol declares the ids it
// answers to (`codecs`, most preferred first), the handler that serves one
// negotiated stream, whether it runs, and how many streams of it one remote
// peer may hold open at once. Multistream-select hands each accepted stream to
// the handler of the protocol that registered the negotiated id, and closes the
// stream once the handler's future has finished.
//
// Held by reference count; belongs to the loop of the thread that made it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dravent/asyncfutures.h"
#include "dravent/futures.h"
#include "foundation/rc.h"
#include "libp2p/stream/connection.h"

namespace ravo {

// Serves one negotiated stream; `proto` is the negotiated id. The callable
// outlives nothing it captures: make it a plain function that calls a member
// coroutine of its protocol, never a capturing coroutine lambda (its captures
// would be gone after its first suspension).
using LPProtoHandler = std::function<Future<void>(Rc<Connection> conn, std::string proto)>;

// The per-peer stream limit of a protocol that sets none.
inline constexpr int DefaultMaxIncomingStreams = 10;

class LPProtocol : public RcObject {
 public:
  // The ids answered to; the first is the main one.
  std::vector<std::string> codecs;
  LPProtoHandler handlerImpl;
  // True between a successful `start` and the next `stop`.
  bool started = false;

  // The main id; an empty `codecs` is a defect.
  const std::string& codec() const;
  // Makes `id` the main id, ahead of the others.
  void setCodec(std::string id);
  void setHandler(LPProtoHandler handler) { handlerImpl = std::move(handler); }
  // The most streams of this protocol one remote peer may have open towards
  // this node at the same time.
  int maxIncomingStreams() const { return maxIncomingStreams_.value_or(DefaultMaxIncomingStreams); }
  void setMaxIncomingStreams(int limit) { maxIncomingStreams_ = limit; }

  // Sets the handler and codecs in classes that build themselves this way.
  virtual void init() {}
  // Overrides set `started` as these do.
  virtual Future<void, CancelOnly> start();
  virtual Future<void, Raises<>> stop();

 private:
  std::optional<int> maxIncomingStreams_;
};

}  // namespace ravo

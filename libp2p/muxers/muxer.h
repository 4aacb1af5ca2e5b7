// The stream multiplexer interface: `Muxer`, the base of yamux and mplex, which
// carries many logical streams over one secured connection; the provider
// record under which a multiplexer is offered during the connection upgrade;
// and the errors shared by every multiplexer.
//
// A muxer belongs to the loop of the thread that made it (the node's thread);
// it is shared by reference count between its creator, the connection manager
// and the tasks it runs. Its read loop (`handle`) holds a reference to it.
#pragma once

#include "libp2p/errors.h"

namespace ravo {

// Base of every multiplexer error.
RAVO_ERROR_CLASS(MuxerError, LPError);

// The stream limit of a muxer is reached.
class TooManyChannels : public MuxerError {
 public:
  TooManyChannels() : MuxerError("max allowed channel count exceeded") {}
  using MuxerError::MuxerError;
  const char* name() const noexcept override { return "TooManyChannels"; }
};

}  // namespace ravo

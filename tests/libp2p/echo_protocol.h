// "/echo/1.0.0" of the switch tests, the interop peer and the switch benchmark:
// every byte of a stream is written back until the remote closes its side.
#pragma once

#include <string>
#include <vector>

#include "libp2p/protocols/protocol.h"
#include "libp2p/stream/connection.h"

namespace ravo::testing {

inline constexpr std::string_view EchoCodec = "/echo/1.0.0";

class EchoProtocol : public LPProtocol {
 public:
  // Enough for the interop suite's 50 concurrent streams and those it opens
  // besides.
  static constexpr int MaxStreams = 256;

  EchoProtocol() {
    setCodec(std::string(EchoCodec));
    setHandler([this](Rc<Connection> conn, std::string) { return serve(conn); });
    setMaxIncomingStreams(MaxStreams);
  }
  // Streams served so far.
  int served = 0;

  Future<void> serve(Rc<Connection> conn) {
    Rc<EchoProtocol> self(this);
    ++served;
    for (;;) {
      // Each chunk is read into a buffer of its own and handed to the write.
      Bytes buf(64 * 1024);
      auto n = co_await conn->readOnce(buf.data(), static_cast<int64_t>(buf.size()));
      if (n == 0) co_return;
      buf.resize(static_cast<size_t>(n));
      co_await conn->write(std::move(buf));
    }
  }
};

}  // namespace ravo::testing

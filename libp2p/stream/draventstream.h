// `DraventStream`: the connection over one connected stream socket of the
// runtime, the raw (not yet secured) connection of the TCP transport. Reads
// and writes go straight to the socket; every transport failure becomes a
// stream error (end of stream, incomplete read or buffer limit), traffic is
// counted in `libp2p_network_bytes`, the idle-timeout activity is refreshed,
// and closing closes the socket, which the stream owns.
//
// `closed` follows the socket, not the stream's own flag: once the socket has
// been closed, by whoever closed it, writes fail with `LPStreamClosedError`. A
// write hands its bytes to the socket at call time, so writes reach the peer in
// call order even when the caller does not wait for each. One read at a time.
//
// Belongs to the loop of the thread that made it; nothing here locks.
#pragma once

#include "dravent/transports/stream.h"
#include "libp2p/stream/connection.h"

namespace ravo {

class DraventStream : public Connection {
 public:
  Rc<StreamTransport> client;

  // A new, initialised stream over `client`; with a positive `timeout` the idle
  // monitor runs and closes the stream after a silent period.
  static Rc<DraventStream> init(Rc<StreamTransport> client, Direction dir,
                                Duration timeout = ZeroDuration,
                                Opt<MultiAddress> observedAddr = {},
                                Opt<MultiAddress> localAddr = {});

  void initStream() override;
  bool closed() const override;
  // The socket has reached the end of the stream and nothing is buffered.
  bool atEof() const override;
  Future<int64_t, LPStreamErrors> readOnce(uint8_t* pbytes, int64_t nbytes) override;
  // The bytes as they lie in the socket's read buffer, without a copy;
  // `scratch` is not used.
  Future<void, LPStreamErrors> readVia(int64_t nbytes, uint8_t* scratch, ByteSink sink) override;
  // Waits on the socket's read loop directly (see `readExactlyLoop`).
  Future<void, LPStreamErrors> readExactlyLoop(uint8_t* pbytes, int64_t nbytes,
                                               bool partway) override;
  // An empty message succeeds at once, even on a closed stream. A short write
  // fails with `LPStreamClosedError` "Write couldn't finish writing".
  Future<void, LPStreamErrors> write(Bytes msg) override;
  Future<void, Raises<>> closeImpl() override;
  // Shuts down the socket's sending side; reading goes on. Never fails.
  Future<void, Raises<>> closeWrite() override;
  // Nothing lies under the socket connection.
  Rc<Connection> getWrapped() override { return nullptr; }

 private:
  // Holds the socket's write future and the length, not the message.
  Future<void, LPStreamErrors> completeWrite(Future<int64_t, TransportErrors> fut, int64_t msgLen);
};

// "DraventStream(nil)" for no stream, otherwise the peer's short form, ":" and
// the `oid` text.
std::string shortLog(const DraventStream* s);

}  // namespace ravo

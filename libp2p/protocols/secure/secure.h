// The secure-channel layer: `Secure`, the base of a protocol that authenticates
// the remote peer on a raw connection and wraps it in an encrypting one, and
// `SecureConn`, the base of that encrypting connection.
//
// The connection upgrader negotiates the protocol and calls `secure`; a listener
// that negotiates it on a stream of its own gets the protocol's handler. A
// secured connection serves the whole messages its subclass decrypts
// (`readMessage`) byte by byte through `readOnce`, and it and its raw
// connection always close together: closing the secured one closes the raw one
// first, and a cleanup task started with each secured connection closes it when
// the raw one closes under it. That task holds both connections until then.
//
// Everything belongs to the loop of the thread that made it; nothing locks. A
// secured connection has one reader at a time.
#pragma once

#include <string>

#include "foundation/results.h"
#include "libp2p/multiaddress.h"
#include "libp2p/peerid.h"
#include "libp2p/protocols/protocol.h"
#include "libp2p/stream/connection.h"
#include "libp2p/utils/zeroqueue.h"

namespace ravo {

class SecureConn : public Connection {
 public:
  // The raw connection that carries the encrypted bytes.
  Rc<Connection> stream;
  // Decrypted bytes not yet handed to a reader; a new message is read only
  // when it is empty, so one `readOnce` never mixes two messages.
  ZeroQueue buf;

  // The one constructor of every secured-connection class: takes over the raw
  // connection's direction and starts the idle monitor with `timeout`.
  template <class T>
  static Rc<T> make(Rc<Connection> conn, PeerId peerId, Opt<MultiAddress> observedAddr,
                    Opt<MultiAddress> localAddr, Duration timeout) {
    static_assert(std::is_base_of_v<SecureConn, T>);
    auto s = makeRc<T>();
    s->dir = conn->dir;
    s->viaRelay = conn->viaRelay;
    s->stream = std::move(conn);
    s->peerId = std::move(peerId);
    s->observedAddr = std::move(observedAddr);
    s->localAddr = std::move(localAddr);
    s->timeout = timeout;
    s->initStream();
    return s;
  }

  void initStream() override;
  // The end of the raw stream becomes `LPStreamEOFError` "Secure connection EOF:
  // ..." and any other stream error `LPStreamError` "Secure connection read
  // error: ..."; both close this connection first. A cancelled read leaves
  // everything as it was.
  Future<int64_t, LPStreamErrors> readOnce(uint8_t* pbytes, int64_t nbytes) override;
  // The same, handing the decrypted buffers over whole where they fit.
  Future<int64_t, LPStreamErrors> readInto(ZeroQueue& dest, int64_t nbytes) override;
  Future<void, Raises<>> closeImpl() override;
  Rc<Connection> getWrapped() override { return stream; }
  // The next decrypted message, never empty. Abstract.
  virtual Future<Bytes, LPStreamErrors> readMessage();

 private:
  // `readOnce` into `pbytes`, or `readInto` into `dest` when it is given.
  Future<int64_t, LPStreamErrors> readSome(uint8_t* pbytes, ZeroQueue* dest, int64_t nbytes);
  // Closes after a failed `readMessage` and raises what `readOnce` says.
  Future<void, LPStreamErrors> readFailed(std::exception_ptr cause);
};

// "SecureConn(nil)" for none, otherwise the peer's short form, ":" and the oid.
std::string shortLog(const SecureConn* c);

class Secure : public LPProtocol {
 public:
  // Installs the listener's handler.
  void init() override;
  // Runs the handshake on `conn` and returns the secured connection; `peerId`
  // is the identity the dialler expects. Failures leave `conn` open: it stays
  // the caller's. Abstract.
  virtual Future<Rc<SecureConn>, LPStreamErrors> handshake(Rc<Connection> conn, bool initiator,
                                                           Opt<PeerId> peerId);
  // The handshake in the role the connection's direction gives (initiator for
  // `Out`).
  Future<Rc<Connection>, LPStreamErrors> secure(Rc<Connection> conn, Opt<PeerId> peerId);
  // The handshake, then the secured connection's transport direction and its
  // cleanup task.
  Future<Rc<Connection>, LPStreamErrors> handleConn(Rc<Connection> conn, bool initiator,
                                                    Opt<PeerId> peerId);

 private:
  // The listener's handler: secures `conn` as responder, then closes it
  // whatever happened.
  Future<void> handle(Rc<Connection> conn, std::string proto);
};

}  // namespace ravo

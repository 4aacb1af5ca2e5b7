// In-memory connection pairs for multiplexers, shared by the tests and the
// benchmark.
//
// A bridged pair hands each write straight to the other end's one-chunk queue
// and allows one write at a time, and so does a Noise connection over it, while
// a multiplexer writes from several tasks at once (its read loop, every
// stream's send loop). `QueuedConn` puts a write queue in front of one bridged
// end, as a socket's send buffer would: a write completes once queued, and a
// pump task hands the queued bytes over in call order. Closing drains the queue
// first, so a last frame (a go-away) still arrives.
//
// Everything belongs to the loop of the thread that made it.
#pragma once

#include <deque>
#include <utility>
#include <vector>

#include "dravent/dravent.h"
#include "libp2p/protocols/secure/noise.h"
#include "libp2p/stream/bridgestream.h"

namespace ravo::testing {

class QueuedConn : public Connection {
 public:
  Rc<BridgeStream> inner;
  // Write calls made, and the bytes of each when `keepWrites` is set.
  int64_t writeCalls = 0;
  bool keepWrites = false;
  std::vector<Bytes> written;

  static Rc<QueuedConn> make(Rc<BridgeStream> inner, Direction dir) {
    auto c = makeRc<QueuedConn>();
    c->inner = std::move(inner);
    c->dir = dir;
    c->transportDir = dir;
    c->objName = "QueuedConn";
    c->initStream();
    return c;
  }

  Future<int64_t, LPStreamErrors> readOnce(uint8_t* pbytes, int64_t nbytes) override {
    return inner->readOnce(pbytes, nbytes);
  }
  bool atEof() const override { return inner->atEof(); }

  Future<void, LPStreamErrors> write(Bytes msg) override {
    if (isClosed) {
      auto f = Future<void, LPStreamErrors>::init("QueuedConn.write");
      f.fail(LPStreamClosedError());
      return f;
    }
    ++writeCalls;
    if (keepWrites) written.push_back(msg);
    outbox_.push_back(std::move(msg));
    if (!pumping_) pump_ = pump();
    return Future<void, LPStreamErrors>::completedVoid();
  }

  Future<void, Raises<>> closeImpl() override {
    Rc<QueuedConn> self(this);
    if (pump_ && !pump_.finished()) co_await pump_;
    co_await inner->close();
    co_await Connection::closeImpl();
  }

  Rc<Connection> getWrapped() override { return inner; }

 private:
  Future<void, Raises<>> pump() {
    Rc<QueuedConn> self(this);
    pumping_ = true;
    while (!outbox_.empty()) {
      Bytes next = std::move(outbox_.front());
      outbox_.pop_front();
      auto w = inner->write(std::move(next));
      co_await awaitFinished(w);
      // The other end is gone: what is queued can no longer arrive.
      if (!w.completed()) outbox_.clear();
    }
    pumping_ = false;
  }

  std::deque<Bytes> outbox_;
  bool pumping_ = false;
  Future<void, Raises<>> pump_;
};

// Two session sides: the first dialled (Out), the second accepted (In).
inline std::pair<Rc<QueuedConn>, Rc<QueuedConn>> sessionPair() {
  auto [a, b] = bridgedConnections(true, Direction::Out, Direction::In);
  return {QueuedConn::make(a, Direction::Out), QueuedConn::make(b, Direction::In)};
}

// The same pair secured with Noise (the first side initiates), as the upgrade
// leaves a connection before the multiplexer is negotiated.
inline std::pair<Rc<Connection>, Rc<Connection>> securedPair() {
  static HmacDrbgRef rng = newRng().value();
  static Rc<Noise> dialer = Noise::make(rng, PrivateKey::random(PKScheme::Ed25519, *rng).value());
  static Rc<Noise> listener = Noise::make(rng, PrivateKey::random(PKScheme::Ed25519, *rng).value());
  auto [a, b] = sessionPair();
  auto out = dialer->secure(a, none());
  auto in = listener->secure(b, none());
  return {waitFor(out), waitFor(in)};
}

}  // namespace ravo::testing

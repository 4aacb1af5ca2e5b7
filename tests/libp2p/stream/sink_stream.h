// `SinkStream`: a connection that takes every write at once and keeps nothing,
// and never yields a byte to read; the send stream of a peer whose replies do
// not matter, as the router benchmarks and fuzz targets give their peers. It
// takes gathered parts where they lie, as a secured connection encrypts them,
// and every write it finishes is the one finished future of its thread, so a
// benchmark of a sender measures the sender and not the sink. No test framework
// here, so benchmarks and fuzz targets may include it.
//
// Belongs to the loop of the thread that made it; close it before the loop
// ends.
#pragma once

#include "libp2p/stream/connection.h"

namespace ravo::testing {

class SinkStream : public Connection {
 public:
  static Rc<SinkStream> make(Direction dir = Direction::In) {
    auto s = makeRc<SinkStream>();
    s->objName = "SinkStream";
    s->transportDir = dir;
    s->initStream();
    return s;
  }
  Future<int64_t, LPStreamErrors> readOnce(uint8_t*, int64_t) override {
    return Future<int64_t, LPStreamErrors>::init("SinkStream.readOnce");
  }
  Future<void, LPStreamErrors> write(Bytes) override { return written(); }
  Future<void, LPStreamErrors> writeParts(std::span<const ByteView>) override { return written(); }
  Rc<Connection> getWrapped() override { return nullptr; }

 private:
  // A finished future is never changed again: its thread may share one.
  static Future<void, LPStreamErrors> written() {
    thread_local const auto done = Future<void, LPStreamErrors>::completedVoid();
    return done;
  }
};

}  // namespace ravo::testing

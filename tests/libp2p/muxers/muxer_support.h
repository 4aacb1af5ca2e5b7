// Helpers of the multiplexer tests: a fixture that checks that every stream a
// test opens is closed by its end, in-memory pairs for sessions (raw, and
// secured with Noise), and a connection whose writes the test finishes by hand.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <utility>

#include "libp2p/muxers/queued_conn.h"
#include "libp2p/stream/bufferstream.h"
#include "libp2p/stream/stream_support.h"

namespace ravo::testing {

// A session side (`QueuedConn`, direction `localDir`) and the raw bridged end
// of its peer, which a test drives one write at a time.
inline std::pair<Rc<QueuedConn>, Rc<BridgeStream>> rawPeerPair(Direction localDir) {
  auto [a, b] = bridgedConnections(true, localDir,
                                   localDir == Direction::Out ? Direction::In : Direction::Out);
  return {QueuedConn::make(a, localDir), b};
}

// A connection whose writes stay pending until the test finishes them (unless
// `autoComplete` is set) and whose input the test pushes into `inbox`.
class ManualConn : public Connection {
 public:
  struct Write {
    Bytes data;
    Future<void, LPStreamErrors> fut;
  };
  std::vector<Write> writes;
  bool autoComplete = false;
  Rc<BufferStream> inbox;

  static Rc<ManualConn> make(Direction dir) {
    auto c = makeRc<ManualConn>();
    c->dir = dir;
    c->objName = "ManualConn";
    c->inbox = makeRc<BufferStream>();
    c->inbox->initStream();
    c->initStream();
    return c;
  }

  Future<int64_t, LPStreamErrors> readOnce(uint8_t* pbytes, int64_t nbytes) override {
    return inbox->readOnce(pbytes, nbytes);
  }
  bool atEof() const override { return inbox->atEof(); }
  Future<void, LPStreamErrors> write(Bytes msg) override {
    auto f = Future<void, LPStreamErrors>::init("ManualConn.write");
    if (isClosed) {
      f.fail(LPStreamClosedError());
      return f;
    }
    if (autoComplete) f.complete();
    writes.push_back({std::move(msg), f});
    return f;
  }
  Future<void, Raises<>> closeImpl() override {
    Rc<ManualConn> self(this);
    co_await inbox->close();
    co_await Connection::closeImpl();
  }
  Rc<Connection> getWrapped() override { return nullptr; }

  void completeAll() {
    for (auto& w : writes)
      if (!w.fut.finished()) w.fut.complete();
  }
};

// Every stream a test opens, multiplexed ones included, must be closed by its end.
class MuxerTest : public StreamTest {
 protected:
  static constexpr const char* kNames[] = {"YamuxStream", "LPChannel", "QueuedConn", "ManualConn"};
  MuxerTest() {
    for (size_t i = 0; i < std::size(kNames); ++i) open_[i] = stillOpen(kNames[i]);
  }
  void TearDown() override {
    steps(5);
    StreamTest::TearDown();
    for (size_t i = 0; i < std::size(kNames); ++i)
      EXPECT_EQ(stillOpen(kNames[i]), open_[i]) << kNames[i] << " left open";
  }

 private:
  static int64_t stillOpen(const char* name) {
    const auto& c = getThreadDispatcher().counters[name];
    return static_cast<int64_t>(c.opened - c.closed);
  }
  int64_t open_[std::size(kNames)] = {};
};

// Reads exactly `n` bytes from a stream.
inline Bytes readBytes(const Rc<Connection>& s, size_t n) {
  Bytes b(n);
  waitFor(s->readExactly(b.data(), static_cast<int64_t>(n)));
  return b;
}

// Drives the loop until `cond` holds or `maxSteps` steps have run.
template <class Cond>
bool stepUntil(Cond cond, int maxSteps = 10000) {
  for (int i = 0; i < maxSteps && !cond(); ++i) step();
  return cond();
}

}  // namespace ravo::testing

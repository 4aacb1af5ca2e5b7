// Helpers of the multiplexer tests: a fixture that checks that every stream a
// test opens is closed by its end, and `QueuedConn`, the session side of an
// in-memory pair.
//
// A bridged pair hands each write straight to the other end's one-chunk queue
// and allows one write at a time, while a multiplexer writes from several tasks
// at once (its read loop, every stream's send loop). `QueuedConn` puts a write
// queue in front of one bridged end, as a socket's send buffer would: a write
// completes once queued, and a pump task hands the queued bytes over in call
// order. Closing drains the queue first, so a last frame (a go-away) still
// arrives.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <utility>

#include "libp2p/stream/bridgestream.h"
#include "libp2p/stream/bufferstream.h"
#include "libp2p/stream/stream_support.h"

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

// A session side (`QueuedConn`, direction `localDir`) and the raw bridged end
// of its peer, which a test drives one write at a time.
inline std::pair<Rc<QueuedConn>, Rc<BridgeStream>> rawPeerPair(Direction localDir) {
  auto [a, b] = bridgedConnections(true, localDir,
                                   localDir == Direction::Out ? Direction::In : Direction::Out);
  return {QueuedConn::make(a, localDir), b};
}

// Two session sides: the first dialled (Out), the second accepted (In).
inline std::pair<Rc<QueuedConn>, Rc<QueuedConn>> sessionPair() {
  auto [a, b] = bridgedConnections(true, Direction::Out, Direction::In);
  return {QueuedConn::make(a, Direction::Out), QueuedConn::make(b, Direction::In)};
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
  static constexpr const char* kNames[] = {"YamuxStream", "LPChannel", "QueuedConn",
                                           "ManualConn"};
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

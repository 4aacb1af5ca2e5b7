// Shared by the multiplexer fuzz targets: a connection whose input is the
// fuzzer's bytes, served in pieces of sizes the input also picks, and whose
// output goes nowhere; and a stream handler that reads a stream to its end,
// answers and closes it.
#pragma once

#include <algorithm>
#include <cstring>

#include "dravent/dravent.h"
#include "libp2p/muxers/muxer.h"

namespace ravo::fuzzing {

class PiecewiseStream : public Connection {
 public:
  Bytes input;
  size_t at = 0;
  Bytes pieces;  // the size of each read, cycled; empty: as much as asked
  size_t reads = 0;

  static Rc<PiecewiseStream> make(ByteView bytes, ByteView sizes, Direction dir) {
    auto s = makeRc<PiecewiseStream>();
    s->input.assign(bytes.begin(), bytes.end());
    s->pieces.assign(sizes.begin(), sizes.end());
    s->objName = "PiecewiseStream";
    s->dir = dir;
    s->initStream();
    return s;
  }
  Future<int64_t, LPStreamErrors> readOnce(uint8_t* pbytes, int64_t nbytes) override {
    if (isEof) throw LPStreamEOFError();
    size_t n = std::min(static_cast<size_t>(nbytes), input.size() - at);
    if (!pieces.empty()) n = std::min<size_t>(n, 1 + pieces[reads++ % pieces.size()]);
    if (n == 0) {
      isEof = true;
      co_return 0;
    }
    std::memcpy(pbytes, input.data() + at, n);
    at += n;
    co_return static_cast<int64_t>(n);
  }
  Future<void, LPStreamErrors> write(Bytes) override {
    if (isClosed) {
      auto f = Future<void, LPStreamErrors>::init("PiecewiseStream.write");
      f.fail(LPStreamClosedError());
      return f;
    }
    return Future<void, LPStreamErrors>::completedVoid();
  }
  Rc<Connection> getWrapped() override { return nullptr; }
};

inline Future<void, Raises<>> echoUntilEnd(Rc<Connection> stream) {
  uint8_t buf[512];
  for (;;) {
    auto r = stream->readOnce(buf, sizeof buf);
    co_await awaitFinished(r);
    if (!r.completed() || r.value() == 0) break;
    auto w = stream->write(Bytes(buf, buf + r.value()));
    co_await awaitFinished(w);
  }
  co_await stream->close();
}

inline StreamHandler echoHandler() {
  return [](Rc<Connection> s) { return echoUntilEnd(std::move(s)); };
}

// Runs a muxer's read loop over the input to its end, then closes the muxer.
inline void runSession(const Rc<Muxer>& m) {
  m->streamHandler = echoHandler();
  m->handler = m->handle();
  pollFor(baseOf(m->handler));
  pollFor(baseOf(m->close()));
  for (int i = 0; i < 8; ++i) pollFor(baseOf(sleepAsync(ZeroDuration)));
}

}  // namespace ravo::fuzzing

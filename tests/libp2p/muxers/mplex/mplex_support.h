// Helpers of the mplex tests: a peer that speaks raw frames to a muxer, and a
// stream handler that keeps the peer's channels for the test.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "libp2p/muxers/mplex/mplex.h"
#include "libp2p/muxers/muxer_support.h"

namespace ravo::testing {

// The peer side of a muxer, written and read one frame at a time by the test.
struct MplexPeer {
  Rc<BridgeStream> end;

  void send(uint64_t id, MessageType type, const Bytes& data = {}) {
    waitFor(writeMsg(end, id, type, data));
  }
  void sendName(uint64_t id, std::string_view name) {
    waitFor(writeMsg(end, id, MessageType::New, name));
  }
  void skip() { (void)next(); }
  // The next frame the muxer sent, or none within `limit`.
  Opt<Msg> next(Duration limit = seconds(1)) {
    auto m = wait(readMsg(end), limit);
    pollFor(baseOf(m));
    if (!m.completed()) return none();
    return some(m.value());
  }
};

struct MplexAccepted : RcObject {
  std::vector<Rc<LPChannel>> streams;
};

inline Future<void, Raises<>> holdChannel(Rc<MplexAccepted> accepted, Rc<Connection> stream) {
  accepted->streams.push_back(Rc<LPChannel>(static_cast<LPChannel*>(stream.get())));
  auto closed = stream->join();
  co_await awaitFinished(closed);
}

inline StreamHandler keepChannels(Rc<MplexAccepted> accepted) {
  return [accepted](Rc<Connection> stream) { return holdChannel(accepted, std::move(stream)); };
}

inline Rc<Mplex> startMplex(Rc<Connection> conn, int64_t maxChannCount, StreamHandler handler,
                            Duration timeout = ZeroDuration, Rc<MuxerRoom> room = nullptr) {
  auto m = makeRc<Mplex>(std::move(conn), timeout, timeout, maxChannCount, std::move(room));
  m->streamHandler = std::move(handler);
  m->handler = m->handle();
  return m;
}

}  // namespace ravo::testing

// Helpers of the yamux tests: a peer that speaks raw frames to a session, and
// stream handlers that keep the peer's streams for the test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libp2p/muxers/muxer_support.h"
#include "libp2p/muxers/yamux/yamux.h"

namespace ravo {
inline void PrintTo(const YamuxHeader& h, std::ostream* os) {
  *os << toString(h);
}
}  // namespace ravo

namespace ravo::testing {

inline constexpr int64_t kWindow = YamuxDefaultWindow;

struct Frame {
  YamuxHeader h;
  Bytes payload;
};

// The peer side of a session, written and read one frame at a time by the test.
struct RawPeer {
  Rc<BridgeStream> end;

  void send(YamuxHeader h, const Bytes& payload = {}) {
    auto wire = encode(h);
    Bytes b(wire.begin(), wire.end());
    b.insert(b.end(), payload.begin(), payload.end());
    waitFor(end->write(std::move(b)));
  }
  void data(uint32_t id, const Bytes& payload, EnumSet<MsgFlags> flags = {}) {
    send(YamuxHeader::data(id, static_cast<uint32_t>(payload.size()), flags), payload);
  }

  // The next frame the session sent, or an "error" frame of type GoAway and
  // length 0xffffffff when none came within a second or the stream ended.
  Frame next() {
    auto h = wait(readHeader(end), seconds(1));
    pollFor(baseOf(h));
    if (!h.completed()) return Frame{{0, MsgType::GoAway, {}, 0, 0xffffffff}, {}};
    Frame f{h.value(), {}};
    if (f.h.msgType == MsgType::Data && f.h.length > 0) {
      f.payload.resize(f.h.length);
      waitFor(end->readExactly(f.payload.data(), f.h.length));
    }
    return f;
  }

  // Frames until one matches; the ones skipped are appended to `skipped`.
  template <class Pred>
  Frame until(Pred pred, std::vector<Frame>* skipped = nullptr) {
    for (int i = 0; i < 10000; ++i) {
      Frame f = next();
      if (pred(f) || f.h.length == 0xffffffff) return f;
      if (skipped) skipped->push_back(f);
    }
    return Frame{{0, MsgType::GoAway, {}, 0, 0xffffffff}, {}};
  }

  // Sends a ping and returns the frames the session sent before its answer:
  // proof that everything the session did before answering has been seen.
  std::vector<Frame> sync(uint32_t value = 0x5a5a) {
    send(YamuxHeader::ping(MsgFlags::Syn, value));
    std::vector<Frame> before;
    Frame f =
        until([&](const Frame& x) { return x.h.msgType == MsgType::Ping && x.h.length == value; },
              &before);
    EXPECT_EQ(f.h.length, value) << "no ping answer";
    return before;
  }
};

// The streams the peer opened, kept open until the test closes them.
struct Accepted : RcObject {
  std::vector<Rc<YamuxChannel>> streams;
};

inline Future<void, Raises<>> holdStream(Rc<Accepted> accepted, Rc<Connection> stream) {
  accepted->streams.push_back(Rc<YamuxChannel>(static_cast<YamuxChannel*>(stream.get())));
  auto closed = stream->join();
  co_await awaitFinished(closed);
}

inline StreamHandler keepStreams(Rc<Accepted> accepted) {
  return [accepted](Rc<Connection> stream) { return holdStream(accepted, std::move(stream)); };
}

struct SessionOptions {
  int64_t maxChannCount = 200;
  int64_t windowSize = kWindow;
  int64_t maxSendQueueSize = 1024000;
  Duration inTimeout = ZeroDuration;
  Duration outTimeout = ZeroDuration;
  // None: a room of the session's own.
  Rc<MuxerRoom> room{};
};

inline Rc<Yamux> startYamux(Rc<Connection> conn, const SessionOptions& o, StreamHandler handler) {
  auto y = makeRc<Yamux>(std::move(conn), o.maxChannCount, o.windowSize, o.maxSendQueueSize,
                         o.inTimeout, o.outTimeout, o.room);
  y->streamHandler = std::move(handler);
  y->handler = y->handle();
  return y;
}

// The yamux header (and Data payload) of write `i` of a manual connection.
inline Frame frameOf(const ManualConn& c, size_t i) {
  const Bytes& b = c.writes.at(i).data;
  Frame f{decodeHeader(ByteView(b).first(YamuxHeaderSize)), {}};
  f.payload.assign(b.begin() + YamuxHeaderSize, b.end());
  return f;
}

}  // namespace ravo::testing

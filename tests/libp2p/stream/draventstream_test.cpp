// Socket-backed connections over TCP on 127.0.0.1: negotiation and messages
// end to end, the error translation, half-close, traffic counting and the
// idle timeout.
#include "libp2p/stream/draventstream.h"

#include <gtest/gtest.h>

#include "libp2p/multistream.h"
#include "libp2p/stream/stream_support.h"

namespace ravo {
namespace {

// The "libp2p_network_bytes" total of one direction.
double trafficOf(std::string_view direction) {
  // Stays 0 when no sample matches, so a direction without traffic reads as zero. The tests take
  // one reading before and one after and compare the difference, so bytes counted earlier do not
  // disturb them.
  double total = 0;
  networkBytesCounter().collect([&](std::string_view name, std::span<const std::string>,
                                    std::span<const std::string> values, double value, Timestamp) {
    if (name == "libp2p_network_bytes_total" && values.size() == 1 && values[0] == direction)
      total = value;
  });
  return total;
}

std::string text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// A connected pair of socket streams: `dialer` (Out) and `listener` (In).
class DraventStreamTest : public testing::StreamTest {
 protected:
  // Port 0 lets the system pick a free port, and `localAddress` then tells the dialer which one it
  // was.
  void connectPair(Duration dialerTimeout = ZeroDuration, Duration listenerTimeout = ZeroDuration) {
    auto server = createStreamServer(initTAddress("127.0.0.1", 0));
    // The accept is started but not awaited: waiting for it here would hang, since nobody has
    // dialed yet. It finishes while the loop runs for the connect.
    auto accepted = accept(server);
    auto out = waitFor(connect(localAddress(*server)));
    auto in = waitFor(accepted);
    waitFor(closeWait(server));
    dialer = DraventStream::init(out, Direction::Out, dialerTimeout);
    listener = DraventStream::init(in, Direction::In, listenerTimeout);
  }
  void TearDown() override {
    // The null checks matter because a test may call `TearDown` itself, as the `readVia` test does
    // per case; the framework's own call then finds both handles empty. Closing must come before
    // the base teardown, which compares the counts of open streams and transports.
    if (dialer) waitFor(dialer->close());
    if (listener) waitFor(listener->close());
    dialer.reset();
    listener.reset();
    testing::StreamTest::TearDown();
  }
  Rc<DraventStream> dialer, listener;
};

// Answers every message of a stream with the same message, until the end.
class EchoProtocol : public LPProtocol {
 public:
  explicit EchoProtocol() {
    setCodec("/echo/1.0.0");
    setHandler([this](Rc<Connection> conn, std::string) { return serve(conn); });
  }
  // The loop has no exit of its own: it ends when `readLp` or `writeLp` throws, normally because
  // the peer has ended the stream. `self` holds a reference while the coroutine is suspended,
  // since the handler captures only a bare `this`.
  Future<void> serve(Rc<Connection> conn) {
    Rc<EchoProtocol> self(this);
    for (;;) {
      Bytes msg = co_await conn->readLp(1 << 20);
      co_await conn->writeLp(msg);
    }
  }
};

TEST_F(DraventStreamTest, NegotiateAndExchangeMessagesOverTcp) {
  connectPair();
  auto ms = makeRc<MultistreamSelect>();
  ms->addHandler({"/echo/1.0.0"}, makeRc<EchoProtocol>());
  // Left running, because `select` below needs the listener to answer; awaiting it here would
  // block both sides.
  auto served = ms->handle(listener);
  // Only the echo codec is registered, so the first proposal is refused and the second one is
  // chosen.
  ASSERT_EQ(waitFor(MultistreamSelect::select(
                dialer, std::vector<std::string>{"/chat/2.0.0", "/echo/1.0.0"})),
            "/echo/1.0.0");
  EXPECT_EQ(dialer->protocol, "/echo/1.0.0");
  // The sizes cover an empty message and length prefixes of one, two and three bytes: 300 is above
  // 127, and 70000 is above 16383.
  for (size_t size : {size_t{0}, size_t{1}, size_t{300}, size_t{70000}}) {
    SCOPED_TRACE(size);
    Bytes msg = testing::pattern(size);
    waitFor(dialer->writeLp(msg));
    EXPECT_EQ(waitFor(dialer->readLp(1 << 20)), msg);
  }
  EXPECT_EQ(listener->protocol, "/echo/1.0.0");
  waitFor(dialer->close());
  waitFor(served);  // the echo handler meets the end and the stream is closed
  EXPECT_TRUE(listener->closed());
}

TEST_F(DraventStreamTest, TrafficIsCountedBothWays) {
  connectPair();
  double in = trafficOf("in"), out = trafficOf("out");
  // A plain `write` adds no length prefix, so exactly 3 bytes cross the socket and both totals
  // grow by 3.
  waitFor(dialer->write({1, 2, 3}));
  uint8_t buf[8];
  EXPECT_EQ(waitFor(listener->readOnce(buf, 8)), 3);
  EXPECT_EQ(trafficOf("out"), out + 3);
  EXPECT_EQ(trafficOf("in"), in + 3);
  EXPECT_TRUE(dialer->activity);
  EXPECT_TRUE(listener->activity);
}

TEST_F(DraventStreamTest, EmptyWritesSucceedOpenOrClosed) {
  connectPair();
  double out = trafficOf("out");
  // Checked without running the loop: an empty write must be complete when it returns, even after
  // the close below.
  EXPECT_TRUE(dialer->write({}).completed());
  waitFor(dialer->close());
  EXPECT_TRUE(dialer->write({}).completed());
  EXPECT_EQ(trafficOf("out"), out);
}

TEST_F(DraventStreamTest, WriteOnAClosedSocketFailsAtOnce) {
  connectPair();
  close(dialer->client);  // closed underneath, before the stream's own close
  EXPECT_TRUE(dialer->closed());
  auto f = dialer->write({1});
  // No polling before this check: the failure must already be in the returned future. A write on
  // the closed socket reports "closed", while the read further down reports the end of the stream.
  EXPECT_TRUE(f.failed());
  EXPECT_EQ(testing::errorName(f), "LPStreamClosedError");
  uint8_t b;
  EXPECT_EQ(testing::errorName(pollFor(dialer->readOnce(&b, 1))), "LPStreamEOFError");
}

TEST_F(DraventStreamTest, PeerEndingTheStream) {
  connectPair();
  uint8_t buf[4];
  double in = trafficOf("in");
  // This read is pending when the end arrives, so it finishes with 0 instead of an error. Only
  // reads made after that fail with `LPStreamEOFError`.
  auto waiting = listener->readOnce(buf, 4);
  waitFor(dialer->closeWrite());
  EXPECT_EQ(waitFor(waiting), 0);
  EXPECT_EQ(trafficOf("in"), in);
  EXPECT_TRUE(listener->atEof());
  EXPECT_EQ(testing::errorName(pollFor(listener->readOnce(buf, 4))), "LPStreamEOFError");
  EXPECT_EQ(testing::errorName(pollFor(listener->readLp(10))), "LPStreamEOFError");
}

TEST_F(DraventStreamTest, HalfClosedStreamStillReads) {
  connectPair();
  waitFor(dialer->closeWrite());
  // `closeWrite` ends the dialer's sending side only; the stream counts as open and can still
  // receive the listener's message.
  EXPECT_FALSE(dialer->closed());
  waitFor(listener->writeLp(std::string_view("still here")));
  EXPECT_EQ(text(waitFor(dialer->readLp(100))), "still here");
  waitFor(listener->close());
  EXPECT_EQ(testing::errorName(pollFor(dialer->readLp(100))), "LPStreamEOFError");
  waitFor(dialer->close());
  waitFor(dialer->closeWrite());  // on a closed socket: nothing
}

TEST_F(DraventStreamTest, ShortOrFailedWritesAreNeverSuccess) {
  connectPair();
  waitFor(listener->close());
  double out = trafficOf("out");
  // The peer is gone: sooner or later the socket refuses or cuts the writes.
  std::string outcome;
  // Early writes may succeed, because the socket can buffer bytes before it learns that the peer
  // is gone. The loop stops at the first failure, or after 50 writes of 65536 bytes.
  for (int i = 0; i < 50 && outcome.empty(); ++i) {
    auto f = dialer->write(testing::pattern(1 << 16));
    pollFor(baseOf(f));
    if (f.failed()) outcome = errorMsg(f.error());
  }
  EXPECT_TRUE(outcome == "Write couldn't finish writing" || outcome == "Stream EOF!") << outcome;
  // An upper bound only: 50 * 65536 = 3276800 bytes were offered at most, so a cut write must not
  // be counted as more than that.
  EXPECT_LE(trafficOf("out"), out + 50.0 * (1 << 16));
}

TEST_F(DraventStreamTest, CloseOverAnAlreadyClosedSocket) {
  connectPair();
  waitFor(closeWait(dialer->client));
  waitFor(dialer->close());  // the stream's own close still settles its count
  // Checked without waiting: after `close`, a new `join` must be finished at once.
  EXPECT_TRUE(dialer->join().finished());
}

TEST_F(DraventStreamTest, IdleTimeoutClosesTheSocket) {
  connectPair(milliseconds(150));
  Moment start = now();
  uint8_t b;
  auto peerRead = listener->readOnce(&b, 1);
  // The test calls no close here, so `join` can finish only because the timeout closed the stream.
  waitFor(dialer->join());
  // The bound is 10 ms below the 150 ms timeout, to leave room for timer rounding.
  EXPECT_GE(now() - start, milliseconds(140));
  EXPECT_TRUE(dialer->closed());
  EXPECT_EQ(waitFor(peerRead), 0);  // the peer sees the end
}

TEST_F(DraventStreamTest, SteadyTrafficKeepsItOpen) {
  connectPair(milliseconds(150), milliseconds(150));
  // 12 rounds of 50 ms last at least 600 ms, four times the timeout. The dialer only writes and
  // the listener only reads, so this shows that either kind of traffic holds off the timeout.
  for (int i = 0; i < 12; ++i) {
    waitFor(sleepAsync(milliseconds(50)));
    waitFor(dialer->write({1}));
    uint8_t b;
    EXPECT_EQ(waitFor(listener->readOnce(&b, 1)), 1);
  }
  EXPECT_FALSE(dialer->closed());
  EXPECT_FALSE(listener->closed());
}

TEST_F(DraventStreamTest, NamesAndLayers) {
  connectPair();
  EXPECT_EQ(dialer->objName, "DraventStream");
  EXPECT_EQ(dialer->getWrapped(), nullptr);
  EXPECT_EQ(dialer->dir, Direction::Out);
  EXPECT_EQ(shortLog(static_cast<const DraventStream*>(nullptr)), "DraventStream(nil)");
  EXPECT_EQ(shortLog(dialer), ":" + toString(dialer->oid));
}

// The bytes as they lie in the socket's buffer: in order, in pieces no larger
// than what arrived, and the end of the stream reported as readExactly does.
TEST_F(DraventStreamTest, ReadViaHandsTheBytesOverWhereTheyLie) {
  struct Case {
    const char* name;
    size_t sent;
    int64_t asked;
    bool close;
    std::string error;
  } cases[] = {
      {"all of a large write", 300000, 300000, false, ""},
      {"part of a write", 1000, 10, false, ""},
      {"the end cuts it short", 5, 6, true, "Incomplete data received"},
      {"the end before any byte", 0, 1, true, "Stream EOF!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connectPair();
    Bytes sent = testing::pattern(c.sent);
    // Not awaited yet: 300000 bytes may not fit in the socket buffers, and the write could then
    // finish only once the listener reads.
    auto writing = dialer->write(sent);
    if (c.close) {
      waitFor(writing);
      waitFor(dialer->closeWrite());
    }
    Bytes got;
    size_t pieces = 0;
    double before = trafficOf("in");
    auto r = listener->readVia(c.asked, nullptr, [&](ByteView piece) {
      got.insert(got.end(), piece.begin(), piece.end());
      ++pieces;
    });
    pollFor(r);
    // Five bytes of six give "Incomplete data received", while an end before the first byte gives
    // "Stream EOF!".
    EXPECT_EQ(testing::failureOf(r), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(got, Bytes(sent.begin(), sent.begin() + c.asked));
      // Only the bytes handed over are counted: 10 in the second case, although 1000 were sent.
      EXPECT_EQ(trafficOf("in") - before, static_cast<double>(c.asked));
      if (c.asked > DefaultStreamBufferSize) {
        EXPECT_GT(pieces, 1u);
      }
    }
    // The write must be settled before the teardown closes the socket under it. The closing cases
    // have already waited for theirs.
    if (!c.close) waitFor(writing);
    // Each case needs a new pair, so the old one is closed here, which also runs the leak checks
    // once per case.
    TearDown();
  }
}

}  // namespace
}  // namespace ravo

// `WsStream` over real sessions on 127.0.0.1: one message per write, how
// session failures become stream errors, the peer's close, empty messages and
// the idle monitor.
#include "libp2p/transports/wstransport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dravent/asyncfutures.h"
#include "websocket/http/httpcommon.h"
#include "websocket/ws_support.h"

namespace ravo {
namespace {

using testing::ws::hexText;
using testing::ws::readRaw;
using testing::ws::SocketPair;
using testing::ws::unhex;
using testing::ws::wireFrame;
using testing::ws::writeRaw;

class WsStreamTest : public ::testing::Test {
 protected:
  void TearDown() override {
    pair_.reset();
    testing::steps(3);
  }
  SocketPair& pair() { return *pair_; }
  // Our stream on a client session; the test is the server on the other end.
  Rc<WsStream> stream(Duration timeout = Duration()) {
    return WsStream::init(newWSSession(pair().client, true, 1 << 20, rng), Direction::Out,
                          timeout);
  }
  const Rc<AsyncStream>& peer() { return pair().accepted; }
  std::string readOne(const Rc<WsStream>& s, int64_t n) {
    std::string buf(static_cast<size_t>(n), '\0');
    int64_t got = waitFor(s->readOnce(reinterpret_cast<uint8_t*>(buf.data()), n));
    buf.resize(static_cast<size_t>(got));
    return buf;
  }
  Rc<testing::ws::CountingRandom> rng = makeRc<testing::ws::CountingRandom>();

 private:
  std::optional<SocketPair> pair_{std::in_place};
};

TEST_F(WsStreamTest, EachWriteIsOneBinaryMessage) {
  auto s = stream();
  EXPECT_EQ(s->objName, "WsStream");
  waitFor(s->write(Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(hexText(readRaw(peer(), 9)), "828337fa213d569842");
  waitFor(s->write(Bytes{}));
  waitFor(s->write(Bytes(1000, 'x')));
  EXPECT_EQ(hexText(readRaw(peer(), 4)), "82fe03e8");
  (void)readRaw(peer(), 4 + 1000);
  waitFor(closeWait(peer()));
  waitFor(s->close());
}

TEST_F(WsStreamTest, ReadsGoAcrossMessagesAndOverEmptyOnes) {
  auto s = stream();
  writeRaw(peer(), wireFrame(true, Opcode::Binary, "hello", false) +
                       wireFrame(true, Opcode::Binary, "", false) +
                       wireFrame(true, Opcode::Binary, "world", false));
  EXPECT_EQ(readOne(s, 3), "hel");
  EXPECT_EQ(readOne(s, 10), "lo");
  // The empty message in between does not end the stream.
  EXPECT_EQ(readOne(s, 10), "world");
  waitFor(closeWait(peer()));
  waitFor(s->close());
}

TEST_F(WsStreamTest, SessionFailuresBecomeStreamErrors) {
  struct Case {
    const char* what;
    std::string frames;  // from the peer (a server: unmasked)
    std::string error;
  };
  const Case cases[] = {
      {"close", wireFrame(true, Opcode::Close, "\x03\xe8", false), "LPStreamEOFError"},
      {"protocol violation", unhex("8b00"), "LPStreamEOFError"},
      {"masked frame", wireFrame(true, Opcode::Binary, "x", true), "LPStreamEOFError"},
      {"end inside a header", unhex("82"), "LPStreamIncompleteError"},
      {"end inside a payload", unhex("8205ab"), "LPStreamEOFError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPair p;
    auto s = WsStream::init(newWSSession(p.client, true, 1 << 20, rng), Direction::Out,
                            Duration());
    writeRaw(p.accepted, c.frames);
    close(p.accepted->writer);
    close(p.accepted->reader->tsource);
    uint8_t buf[8];
    auto fut = s->readOnce(buf, 8);
    pollFor(fut);
    ASSERT_TRUE(fut.failed());
    EXPECT_EQ(errorName(fut.error()), c.error);
    // Closing afterwards still succeeds.
    waitFor(s->close());
    EXPECT_TRUE(s->closed());
    EXPECT_EQ(testing::errorName(s->write(Bytes{'x'})), "LPStreamEOFError");
  }
}

TEST_F(WsStreamTest, TheIdleMonitorClosesASilentStream) {
  auto s = stream(milliseconds(200));
  ASSERT_TRUE(testing::eventually([&] { return s->closed(); }, seconds(30)));
  // It started the closing handshake; the peer leaves without answering.
  EXPECT_EQ(hexText(readRaw(peer(), 2)), "8882");
  waitFor(closeWait(peer()));
  ASSERT_TRUE(testing::eventually(
      [&] { return s->session->readyState == ReadyState::Closed; }, seconds(30)));
}

}  // namespace
}  // namespace ravo

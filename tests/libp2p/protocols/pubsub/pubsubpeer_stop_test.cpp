// The stop of a pub/sub peer whose send stream went while frames still waited
// for it: the frame the sender task took next waits for a send stream that no
// attempt will open, and the stop ends it all the same.
#include <gtest/gtest.h>

#include "libp2p/peer_support.h"
#include "libp2p/protocols/pubsub/pubsubpeer.h"
#include "libp2p/stream/stream_support.h"
#include "libp2p/switch_support.h"

namespace ravo {
namespace {

class PeerStopTest : public testing::StreamTest {};

TEST_F(PeerStopTest, AFrameWaitingForTheNextSendStreamEndsWithTheStop) {
  auto [local, far] = bridgedConnections(true, Direction::Out, Direction::In);
  int dials = 0;
  Rc<Connection> first = local;
  auto peer = PubSubPeer::create(
      testing::testPeerId("departing"),
      [&dials, first]() -> Future<Rc<Connection>, Raises<CancelledError, GetConnDialError>> {
        auto f = Future<Rc<Connection>, Raises<CancelledError, GetConnDialError>>::init("dial");
        // The first dial gets the stream; the peer is gone for the next.
        if (dials++ == 0)
          f.complete(first);
        else
          f.fail(std::make_exception_ptr(GetConnDialError("gone")));
        return f;
      },
      {}, "/meshsub/1.1.0", 1 << 20, 16, nullptr, std::nullopt);
  peer->connect();
  ASSERT_TRUE(testing::eventually([&] { return peer->connected(); }));
  // Writes the far end does not read, past what the stream is given, and a
  // frame queued behind them.
  for (int i = 0; i < 4; ++i) (void)peer->sendEncoded(Bytes(40 * 1024, 1), true);
  (void)peer->sendEncoded(toBytes("queued"), false);
  ASSERT_EQ(peer->rpcmessagequeue->nonPriorityQueue->len(), 1u);
  // The connection goes: the writes fail, the stream ends, and the sender
  // takes the queued frame, which waits for the next stream.
  waitFor(far->close());
  ASSERT_TRUE(testing::eventually([&] {
    return peer->rpcmessagequeue->nonPriorityQueue->empty() && !peer->hasSendConn() &&
           peer->rpcmessagequeue->unwrittenFrames == 1;
  }));
  // The peer departs before the next attempt.
  EXPECT_EQ(dials, 1);
  auto stopping = peer->stop();
  EXPECT_TRUE(testing::eventually([&] { return stopping.finished(); }));
  EXPECT_EQ(peer->runningTasks(), 0u);
}

}  // namespace
}  // namespace ravo

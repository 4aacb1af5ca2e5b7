// The pub/sub peer over bridged stream pairs and scripted streams, with a
// scripted `getConn`: the read loop's ends, the send stream's attempts and
// back-off, the IWANT allowance, and the send path with its queues, limits and
// splitting.
#include "libp2p/protocols/pubsub/pubsubpeer.h"

#include <gtest/gtest.h>

#include <functional>

#include "foundation/quillspire/log_test_support.h"
#include "libp2p/peer_support.h"
#include "libp2p/protocols/pubsub/pubsub_support.h"
#include "libp2p/protocols/pubsub/rpc/protobuf.h"
#include "libp2p/stream/stream_support.h"

namespace ravo {
namespace {

using testing::logged;
using testing::outcome;

// What `getConn` hands out, one connection per call; with none left the dial
// fails. `hang` makes every call wait until it is cancelled.
struct Dials {
  // Handed out in order; `next` is the index of the one the following call gets.
  std::vector<Rc<Connection>> conns;
  size_t next = 0;
  // The sleep is 30 seconds, well past the five seconds a new peer waits for `getConn`, so the
  // peer gives up first.
  bool hang = false;
  // The start of each call, noted before it hangs or fails, so the size counts failed dials too
  // and the differences give the delay between attempts.
  std::vector<Moment> calls;
  std::vector<std::string> events;
};

// A coroutine that keeps only the pointer: the `Dials` must outlive the peer that calls it, so the
// tests declare it before the peer.
Future<Rc<Connection>, Raises<CancelledError, GetConnDialError>> scriptedDial(Dials* d) {
  d->calls.push_back(now());
  if (d->hang) co_await sleepAsync(seconds(30));
  if (d->next >= d->conns.size()) throw GetConnDialError("no more connections");
  co_return d->conns[d->next++];
}

// The callbacks hold `d` by reference and append the name of each event in the order the peer
// reports it. The defaults are a limit of 1024 bytes per frame and 16 waiting frames; tests about
// limits pass their own.
Rc<PubSubPeer> makePeer(Dials& d, int64_t maxMessageSize = 1024, int64_t queueBound = 16) {
  auto peer = PubSubPeer::create(
      testing::testPeerId("remote"), [&d] { return scriptedDial(&d); },
      [&d](Rc<PubSubPeer>, PubSubPeerEvent e) {
        d.events.push_back(std::string(enumName(e.kind)));
      },
      "/floodsub/1.0.0", maxMessageSize, queueBound, nullptr, std::nullopt);
  return peer;
}

// Stands for a handler error outside the kinds the read loop absorbs: it is the one row of
// `ReadLoopEnds` whose error comes out of `handle`.
RAVO_ERROR_CLASS(HandlerFailure, CatchableError);

// The `co_return` is never reached, but it makes this a coroutine, so the error ends up in the
// returned future instead of being thrown at the caller.
Future<void> failWith(std::exception_ptr e) {
  std::rethrow_exception(e);
  co_return;
}

// Reads one frame from the far end of a send stream.
Bytes frameFrom(const Rc<BridgeStream>& far) {
  // The read takes off the length prefix and returns the body. Its limit of 1 MiB is far above the
  // largest frame sent here, 40 KiB.
  return waitFor(far->readLp(1 << 20));
}

// Each test ends its peers through `stopPeer`, so a task that survives the stop fails the test
// that started it.
class PubSubPeerTest : public testing::StreamTest {
 protected:
  void stopPeer(const Rc<PubSubPeer>& peer) {
    waitFor(peer->stop());
    EXPECT_EQ(peer->runningTasks(), 0u);
  }
};

// Every row feeds one script to `handle` under a limit of 10 bytes per frame and checks three
// things: the error that comes out of the future, the log record, and that the stream is closed.
TEST_F(PubSubPeerTest, ReadLoopEnds) {
  struct Row {
    const char* name;
    std::vector<testing::ReadStep> script;
    std::exception_ptr handlerError;  // thrown by the handler for every frame
    // What the future of `handle` ends with; "" means it completed without an error, even where
    // the row's stream or handler failed.
    const char* outcome;
    const char* record;  // "" for none
  };
  auto ex = [](auto e) { return std::make_exception_ptr(e); };
  // Scripts are a length byte and the body: "0101" is a whole frame of one byte, "0b" announces 11
  // bytes, one over the limit of 10, and "0501" announces five bytes but brings one before the
  // end.
  std::vector<Row> rows = {
      {"end of stream between frames", {testing::bytesStep("0101")}, nullptr, "", ""},
      {"rate limit",
       {testing::bytesStep("0101")},
       ex(PeerRateLimitError("over budget")),
       "",
       "Peer rate limit exceeded, exiting read while"},
      {"oversized frame",
       {testing::bytesStep("0b")},
       nullptr,
       "",
       "Exception occurred in PubSubPeer.handle"},
      {"end inside a frame",
       {testing::bytesStep("0501")},
       nullptr,
       "",
       "Exception occurred in PubSubPeer.handle"},
      {"stream error of the handler",
       {testing::bytesStep("0101")},
       ex(LPStreamClosedError()),
       "",
       "Exception occurred in PubSubPeer.handle"},
      {"cancelled",
       {testing::hangStep()},
       nullptr,
       "",
       "Unexpected cancellation in PubSubPeer.handle"},
      {"other handler error",
       {testing::bytesStep("0101")},
       ex(HandlerFailure("undecodable")),
       "HandlerFailure: undecodable",
       ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::LogCapture capture;
    setLogLevel(LogLevel::TRACE);
    Dials d;
    auto peer = makePeer(d, 10);
    int frames = 0;
    std::exception_ptr err = row.handlerError;
    // `err` is captured by value, so each call of the handler can raise the same error again.
    peer->handler = [&frames, err](Rc<PubSubPeer>, Bytes) -> Future<void> {
      ++frames;
      return err ? failWith(err) : Future<void>::completedVoid();
    };
    auto conn = testing::ScriptedStream::make(row.script);
    conn->eofWithLastBytes = true;
    auto loop = peer->handle(conn);
    // The script of this row hangs, so the loop would not end by itself. The two steps let it
    // reach the pending read before the cancellation arrives.
    if (std::string(row.name) == "cancelled") {
      testing::steps(2);
      cancelSoon(baseOf(loop));
    }
    EXPECT_EQ(outcome(loop), row.outcome);
    // The loop closes the stream however it ends, also when the handler's error goes on to the
    // caller.
    EXPECT_TRUE(conn->closed());
    if (*row.record) {
      EXPECT_TRUE(logged(capture, row.record));
    }
    // A row may log only its own record: the other two must be absent, and for a row without a
    // record all three.
    for (const char* other : {"Peer rate limit exceeded", "Exception occurred in PubSubPeer",
                              "Unexpected cancellation in PubSubPeer"}) {
      if (!*row.record || std::string(row.record).find(other) == std::string::npos) {
        EXPECT_FALSE(logged(capture, other)) << other;
      }
    }
    EXPECT_TRUE(logged(capture, "exiting pubsub read loop"));
    stopPeer(peer);
  }
}

TEST_F(PubSubPeerTest, FramesUpToTheLimitReachTheHandlerEmptyOnesToo) {
  Dials d;
  auto peer = makePeer(d, 4);
  std::vector<Bytes> got;
  peer->handler = [&got](Rc<PubSubPeer>, Bytes b) -> Future<void> {
    got.push_back(b);
    return Future<void>::completedVoid();
  };
  // Two frames in one step: 04 announces the four bytes 01 to 04, exactly the limit, and 00 is a
  // frame with no body, which must still reach the handler.
  auto conn =
      testing::ScriptedStream::make({testing::bytesStep("0401020304"
                                                        "00")});
  conn->eofWithLastBytes = true;
  EXPECT_EQ(outcome(peer->handle(conn)), "");
  EXPECT_EQ(got, (std::vector<Bytes>{testing::hex("01020304"), Bytes{}}));
  stopPeer(peer);
}

TEST_F(PubSubPeerTest, SlowGetConnClosesWithoutOpeningAndStops) {
  Dials d;
  d.hang = true;
  auto peer = makePeer(d);
  EXPECT_EQ(peer->getConnTimeout, seconds(5));
  // Shortened before `connect()`, so that the attempt runs out in 100 ms instead of five seconds.
  peer->getConnTimeout = milliseconds(100);
  testing::LogCapture capture;
  setLogLevel(LogLevel::TRACE);
  peer->connect();
  peer->connect();  // an attempt is under way: nothing more
  ASSERT_TRUE(testing::eventually([&] { return !d.events.empty(); }));
  // The close is reported although no stream was opened before it.
  EXPECT_EQ(d.events, std::vector<std::string>{"StreamClosed"});
  EXPECT_TRUE(logged(capture, "getConn timed out"));
  EXPECT_TRUE(logged(capture, "Cannot establish send connection: Timeout exceeded!"));
  // Time in which a further attempt would show up as a second call; a timed-out dial is not
  // repeated.
  waitFor(sleepAsync(milliseconds(300)));
  EXPECT_EQ(d.calls.size(), 1u);
  // Finished despite the failure, so that whatever waits for the attempt is released.
  EXPECT_TRUE(peer->connectedFut.finished());
  stopPeer(peer);
}

TEST_F(PubSubPeerTest, ClosedStreamsAreReopenedAfterAGrowingDelay) {
  Dials d;
  std::vector<Rc<BridgeStream>> far;
  // The peer gets one side of each pair; the test keeps the other and closes it to end the peer's
  // stream.
  for (int i = 0; i < 3; ++i) {
    auto [a, b] = bridgedConnections(true, Direction::Out, Direction::In);
    d.conns.push_back(a);
    far.push_back(b);
  }
  auto peer = makePeer(d);
  peer->connect();
  ASSERT_TRUE(testing::eventually([&] { return peer->connected(); }));
  peer->connect();  // usable: nothing happens
  EXPECT_EQ(d.calls.size(), 1u);
  EXPECT_EQ(d.events, std::vector<std::string>{"StreamOpened"});

  waitFor(far[0]->close());
  ASSERT_TRUE(testing::eventually([&] { return d.calls.size() == 2; }));
  // Measured between the starts of the dials, so it includes the time the stream was open; only a
  // lower bound can be checked.
  EXPECT_GE(d.calls[1] - d.calls[0], ReconnectDelay);
  ASSERT_TRUE(testing::eventually([&] { return peer->connected(); }));
  waitFor(far[1]->close());
  ASSERT_TRUE(testing::eventually([&] { return d.calls.size() == 3; }));
  // The second reopening waits at least twice the base delay.
  EXPECT_GE(d.calls[2] - d.calls[1], ReconnectDelay + ReconnectDelay);
  EXPECT_EQ(d.events, (std::vector<std::string>{"StreamOpened", "StreamClosed", "StreamOpened",
                                                "StreamClosed", "StreamOpened"}));

  // Once disconnection was asked for, no new stream is requested.
  ASSERT_TRUE(testing::eventually([&] { return peer->connected(); }));
  peer->disconnected = true;
  waitFor(far[2]->close());
  // The sixth event is the close of the third stream. Waiting for it makes sure the peer has
  // noticed the close before the quiet period starts.
  ASSERT_TRUE(testing::eventually([&] { return d.events.size() == 6; }));
  waitFor(sleepAsync(milliseconds(500)));
  // No connection is left to hand out, but a fourth dial would still be counted here before it
  // failed.
  EXPECT_EQ(d.calls.size(), 3u);
  EXPECT_TRUE(peer->connectedFut.finished());
  EXPECT_FALSE(peer->hasSendConn());
  stopPeer(peer);
}

// The front of `sentIHaves` is the newest window. `a` is announced in both windows and `b` only in
// the newer one, so `a` may be asked for twice, `b` once, and an id that was not announced never.
TEST_F(PubSubPeerTest, CanAskIWantOncePerAnnouncement) {
  Dials d;
  auto peer = makePeer(d);
  MessageId a = toBytes("a"), b = toBytes("b");
  peer->sentIHaves.front().insert(a);
  peer->sentIHaves.emplace_front();
  peer->sentIHaves.front().insert(a);
  peer->sentIHaves.front().insert(b);
  struct Row {
    MessageId id;
    bool answer;
  } rows[] = {{toBytes("never"), false}, {b, true}, {b, false}, {a, true}, {a, true}, {a, false}};
  for (const auto& row : rows)
    EXPECT_EQ(peer->canAskIWant(row.id), row.answer) << fromBytes(row.id);
  EXPECT_TRUE(peer->sentIHaves.front().empty());  // taken from the newer window first

  // A record of a heartbeat is shared by every peer it went to; each of them
  // may ask for each of its ids once, short records and long ones alike.
  auto other = makePeer(d);
  for (size_t size : {size_t{3}, size_t{40}}) {
    SCOPED_TRACE(size);
    // Both peers insert the same record, so what one of them has used up must be kept per peer and
    // not in the record.
    auto record = makeRc<AnnouncedIds>();
    for (size_t i = 0; i < size; ++i) record->ids.push_back(toBytes("r" + std::to_string(i)));
    for (const auto& p : {peer, other}) {
      p->sentIHaves.emplace_front();
      p->sentIHaves.front().insert(record);
    }
    const MessageId last = record->ids.back();
    EXPECT_EQ(peer->sentIHaves.front().count(last), 1u);
    EXPECT_TRUE(peer->canAskIWant(last));
    EXPECT_FALSE(peer->canAskIWant(last));
    EXPECT_EQ(peer->sentIHaves.front().count(last), 0u);
    // The same id is still open for the other peer after the first one has used it.
    EXPECT_TRUE(other->canAskIWant(last));
    EXPECT_FALSE(peer->canAskIWant(toBytes("never")));
    EXPECT_FALSE(peer->sentIHaves.front().empty());
    // Goes over all the ids, including the last one, which is already spent and is refused; after
    // that the window has nothing left.
    for (const auto& id : record->ids) (void)peer->canAskIWant(id);
    EXPECT_TRUE(peer->sentIHaves.front().empty());
  }
  stopPeer(other);
  // The cast gives the null pointer its type, which picks the overload for peers.
  EXPECT_EQ(shortLog(static_cast<PubSubPeer*>(nullptr)), "PubSubPeer(nil)");
  EXPECT_EQ(peer->getAgent(), "unknown");
  EXPECT_FALSE(peer->outbound());
  stopPeer(peer);
}

// With a limit of 8, a body of 8 bytes is written, while an empty one and one of 9 bytes are
// logged and skipped. The futures of the skipped ones still end, or `waitFor` would not return.
TEST_F(PubSubPeerTest, FrameSizesAtTheLimit) {
  testing::LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  Dials d;
  auto peer = makePeer(d, 8);
  auto conn = testing::ScriptedStream::make({testing::hangStep()});
  // Set directly, which skips the dial. The hanging script keeps the stream from ending while the
  // test looks at its writes.
  peer->sendConn = conn;
  waitFor(peer->sendEncoded(Bytes(8, 7), false));
  waitFor(peer->sendEncoded(Bytes{}, false));
  waitFor(peer->sendEncoded(Bytes(9, 7), false));
  ASSERT_EQ(conn->writes.size(), 1u);
  EXPECT_EQ(toHex(conn->writes[0]), "08" + toHex(Bytes(8, 7)));
  EXPECT_TRUE(logged(capture, "empty message, skipping"));
  EXPECT_TRUE(logged(capture, "trying to send a msg too big for pubsub"));
  stopPeer(peer);
  waitFor(conn->close());
}

// The sizes are of the data alone; the other fields stay empty.
RPCMsg messagesOfSizes(std::vector<size_t> sizes) {
  RPCMsg rpc;
  for (size_t s : sizes) rpc.messages.push_back(Message{{}, Bytes(s, 1), {}, "", {}, {}});
  return rpc;
}

// Data sizes are added up against 100: 60 and 50 make 110, so 50 starts a new frame, which 30
// joins at 80. A message of exactly 100 fits alone. One of 101 fits no frame and is dropped with a
// warning, so two of them give two warnings and no frame.
TEST_F(PubSubPeerTest, SplitsLargeRpcsByMessageSize) {
  struct Row {
    std::vector<size_t> sizes;
    std::vector<std::vector<size_t>> frames;
    int warnings;
  } rows[] = {
      {{60, 50, 30}, {{60}, {50, 30}}, 0},
      {{100, 1}, {{100}, {1}}, 0},
      {{101, 101}, {}, 2},
  };
  for (const auto& row : rows) {
    testing::LogCapture capture;
    setLogLevel(LogLevel::WARN);
    Dials d;
    // A limit of 112 bytes splits at 100.
    auto peer = makePeer(d, 112);
    auto conn = testing::ScriptedStream::make({testing::hangStep()});
    peer->sendConn = conn;
    peer->send(messagesOfSizes(row.sizes), false, false);
    testing::steps(3);
    std::vector<std::vector<size_t>> frames;
    for (const auto& w : conn->writes) {
      // Skips the length prefix, which is one byte because the frames stay under 128 bytes.
      auto rpc = decodeRpcMsg(ByteView(w).subspan(1)).value();
      frames.emplace_back();
      for (const auto& m : rpc.messages) frames.back().push_back(m.data.size());
    }
    EXPECT_EQ(frames, row.frames);
    // Counts all captured records, so an unrelated warning would fail the row as well.
    EXPECT_EQ(static_cast<int>(capture.text().size()), row.warnings);
    if (row.warnings) {
      EXPECT_TRUE(logged(capture, "message too big to sent"));
    }
    stopPeer(peer);
    waitFor(conn->close());
  }
  // Nine tenths, rounded down: 112 gives 100.8, so 100, and 1 gives 0.
  for (auto [max, limit] : {std::pair<int64_t, int64_t>{1048576, 943718}, {112, 100}, {1, 0}})
    EXPECT_EQ(splitLimit(max), limit) << max;
  // Multiplying the largest value by nine first would overflow. Divided first, the remainder of 7
  // adds 63 / 10, which is the 6.
  EXPECT_EQ(splitLimit(INT64_MAX), INT64_MAX / 10 * 9 + 6);
}

TEST_F(PubSubPeerTest, SplitRpcsSendTheirOtherPartsInAFrameOfTheirOwn) {
  Dials d;
  auto peer = makePeer(d, 112);
  auto conn = testing::ScriptedStream::make({testing::hangStep()});
  peer->sendConn = conn;
  RPCMsg rpc = messagesOfSizes({60, 50});
  rpc.subscriptions = {{true, "t"}};
  rpc.ping = toBytes("p");
  peer->send(rpc, false, false);
  testing::steps(3);
  // One frame for the subscription and the ping, then one for each message, as 60 and 50 together
  // exceed 100.
  ASSERT_EQ(conn->writes.size(), 3u);
  auto first = decodeRpcMsg(ByteView(conn->writes[0]).subspan(1)).value();
  EXPECT_EQ(first.subscriptions, rpc.subscriptions);
  EXPECT_EQ(first.ping, rpc.ping);
  EXPECT_TRUE(first.messages.empty());
  stopPeer(peer);
  waitFor(conn->close());
}

TEST_F(PubSubPeerTest, HighPriorityOvertakesQueuedFrames) {
  Dials d;
  auto peer = makePeer(d);
  auto [local, far] = bridgedConnections(true, Direction::Out, Direction::In);
  peer->sendConn = local;
  for (const char* f : {"a1", "a2"}) (void)peer->sendEncoded(toBytes(f), true);
  for (const char* f : {"b", "c"}) (void)peer->sendEncoded(toBytes(f), false);
  // The two high-priority writes are unfinished because the far end has not read, and that holds
  // low-priority frames back in the queue.
  EXPECT_EQ(peer->rpcmessagequeue->nonPriorityQueue->len(), 2u);
  (void)peer->sendEncoded(toBytes("h"), true);
  std::vector<std::string> order;
  for (int i = 0; i < 5; ++i) order.push_back(fromBytes(frameFrom(far)));
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "h", "b", "c"}));
  stopPeer(peer);
  waitFor(local->close());
}

// Frames of `kib` KiB whose first byte tells them apart.
Bytes frameOf(int kib, uint8_t mark) {
  Bytes b(static_cast<size_t>(kib) * 1024, 0);
  // Needs `kib` to be at least 1, as an empty buffer has no first byte.
  b[0] = mark;
  return b;
}

TEST_F(PubSubPeerTest, HighPriorityFramesBeyondWhatTheStreamHoldsWaitInOrder) {
  Dials d;
  // The limit of 64 KiB lets the 40 KiB frames through whole.
  auto peer = makePeer(d, 64 * 1024);
  auto [local, far] = bridgedConnections(true, Direction::Out, Direction::In);
  peer->sendConn = local;
  // The far end reads nothing yet: frames of 40 KiB go to the stream until it
  // holds the 128 KiB it is given, the rest wait, and a low-priority one goes
  // after them.
  for (uint8_t i = 1; i <= 6; ++i) (void)peer->sendEncoded(frameOf(40, i), true);
  (void)peer->sendEncoded(frameOf(1, 7), false);
  auto& q = *peer->rpcmessagequeue;
  // Room is checked before a frame goes out, not after: three frames make 120 KiB, still under
  // 128, so the fourth goes too and makes about 160. The total may therefore pass the mark by less
  // than one frame, and the fifth and sixth are held.
  EXPECT_GE(q.unwrittenBytes, MaxUnwrittenBytes);
  EXPECT_LT(q.unwrittenBytes, MaxUnwrittenBytes + 40 * 1024);
  EXPECT_FALSE(q.heldPriority.empty());
  EXPECT_EQ(q.nonPriorityQueue->len(), 1u);
  std::vector<int> order;
  for (int i = 0; i < 7; ++i) order.push_back(frameFrom(far)[0]);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  // Lets the finished writes be taken off the counts before these are compared with zero.
  testing::steps(5);
  EXPECT_EQ(q.unwrittenBytes, 0);
  EXPECT_EQ(q.unwrittenFrames, 0);
  EXPECT_FALSE(peer->disconnected);
  stopPeer(peer);
  waitFor(local->close());
}

// Runs the same overflow against both places where frames wait: the low-priority queue and the
// high-priority frames held back from a full stream.
TEST_F(PubSubPeerTest, QueueOverflowAsksOnceForDisconnection) {
  constexpr int64_t kBound = 3;
  struct Case {
    const char* queue;
    bool highPriority;
    // Leaves the stream with no room for a frame of that priority.
    std::function<void(PubSubPeer&)> fillStream;
  };
  const std::vector<Case> cases{
      {"non-priority", false,
       [](PubSubPeer& p) {
         (void)p.sendEncoded(toBytes("x1"), true);
         (void)p.sendEncoded(toBytes("x2"), true);
       }},
      {"held high-priority", true,
       [](PubSubPeer& p) {
         // Stops as soon as the stream has its fill, so that nothing is held yet; the bound of 16
         // ends the loop even if the count did not grow.
         for (uint8_t i = 0; i < 16 && p.rpcmessagequeue->unwrittenBytes < MaxUnwrittenBytes; ++i)
           (void)p.sendEncoded(frameOf(40, i), true);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queue);
    Dials d;
    auto peer = makePeer(d, 64 * 1024, kBound);
    auto [local, far] = bridgedConnections(true, Direction::Out, Direction::In);
    peer->sendConn = local;
    // The counter keeps its total from one case to the next, so only the difference belongs to
    // this one.
    double before = testing::counterTotal(disconnectsOverNonPriorityQueueLimit());
    c.fillStream(*peer);
    // Fills the queue to exactly its bound of 3, which is still allowed; the fourth frame is the
    // one too many.
    for (int i = 0; i < kBound; ++i) (void)peer->sendEncoded(toBytes("q"), c.highPriority);
    EXPECT_FALSE(peer->disconnected);
    (void)peer->sendEncoded(toBytes("over"), c.highPriority);
    (void)peer->sendEncoded(toBytes("over again"), c.highPriority);
    testing::steps(5);
    EXPECT_TRUE(peer->disconnected);
    // Two frames went over, but the request is counted and reported once. Held high-priority
    // frames count in this same metric.
    EXPECT_EQ(testing::counterTotal(disconnectsOverNonPriorityQueueLimit()) - before, 1);
    EXPECT_EQ(d.events, std::vector<std::string>{"DisconnectionRequested"});
    // The overflow itself ends the stream, before the peer is stopped.
    EXPECT_TRUE(local->closed());
    stopPeer(peer);
    waitFor(far->close());
  }
}

TEST_F(PubSubPeerTest, FramesWaitForTheNextStreamOrAreDropped) {
  testing::LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  Dials d;
  auto [local, far] = bridgedConnections(true, Direction::Out, Direction::In);
  d.conns.push_back(local);
  auto peer = makePeer(d);
  (void)peer->sendEncoded(toBytes("early"), false);
  // The frame was sent before there was a stream; it waits in the peer and goes out once this
  // attempt has opened one.
  peer->connect();
  EXPECT_EQ(fromBytes(frameFrom(far)), "early");

  // No stream, and the next attempt fails: the frame is dropped.
  Dials none;
  // `none` has no connections, so the first dial fails at once.
  auto lonely = makePeer(none);
  (void)lonely->sendEncoded(toBytes("lost"), false);
  lonely->connect();
  ASSERT_TRUE(testing::eventually([&] { return logged(capture, "No send connection"); }));
  stopPeer(lonely);
  stopPeer(peer);
  waitFor(far->close());
}

TEST_F(PubSubPeerTest, StopEndsEveryTaskAndRefusesNewWork) {
  Dials d;
  auto [local, far] = bridgedConnections(true, Direction::Out, Direction::In);
  d.conns.push_back(local);
  auto peer = makePeer(d);
  peer->connect();
  ASSERT_TRUE(testing::eventually([&] { return peer->connected(); }));
  (void)peer->sendEncoded(toBytes("pending 1"), true);
  (void)peer->sendEncoded(toBytes("pending 2"), true);
  (void)peer->sendEncoded(toBytes("queued"), false);
  // Shows that tasks were running, without which the zero after the stop would prove nothing.
  EXPECT_GT(peer->runningTasks(), 0u);
  stopPeer(peer);
  EXPECT_FALSE(peer->hasSendConn());
  EXPECT_TRUE(local->closed());
  // Calls after the stop are harmless: `connect()` starts no attempt, and `sendEncoded` returns a
  // future that is already finished, so a caller does not wait for a stream that will not come.
  peer->connect();
  EXPECT_TRUE(peer->sendEncoded(toBytes("late"), true).finished());
  EXPECT_EQ(peer->runningTasks(), 0u);
  // Unchanged by the late `connect()`: one opening and one close.
  EXPECT_EQ(d.events, (std::vector<std::string>{"StreamOpened", "StreamClosed"}));
  waitFor(far->close());
}

}  // namespace
}  // namespace ravo

// Ping: round trips between two peers over bridged pairs, the client against
// servers that answer wrongly or not at all, and the server against clients
// that send too little, too much, or go away.
#include "libp2p/protocols/ping.h"

#include <gtest/gtest.h>

#include "libp2p/peer_support.h"
#include "libp2p/stream/stream_support.h"

namespace ravo {
namespace {

using testing::logged;
using testing::outcome;
using testing::ScriptedStream;

using PingTest = testing::StreamTest;

// Remembers who was told about answered pings; fails when asked to.
struct Told {
  std::vector<PeerId> peers;
  bool fail = false;
};
// Notes the peer before failing, so a handler that fails still counts as told once. `told` is a
// plain pointer and must outlive the call.
Future<void> tell(Told* told, PeerId peer) {
  told->peers.push_back(peer);
  if (told->fail) throw LPError("handler refused");
  co_return;
}
PingHandler handlerFor(Told& told) {
  // The lambda is no coroutine itself; it passes the pointer and the peer as arguments, which the
  // coroutine `tell` keeps in its own frame. `told` has to outlive each server that holds the
  // handler.
  return [t = &told](PeerId peer) { return tell(t, std::move(peer)); };
}

TEST_F(PingTest, RoundTripsBetweenTwoPeers) {
  auto client = Ping::create({}, testing::testRng("ping client"));
  Told told;
  auto server = Ping::create(handlerFor(told), testing::testRng("ping server"));
  auto ms = makeRc<MultistreamSelect>();
  ms->addHandler(server->codecs, server);
  const PeerId clientId = PeerId::init(PrivateKey::random(*testing::testRng("c"))).value();
  const PeerId serverId = PeerId::init(PrivateKey::random(*testing::testRng("s"))).value();

  // Several at once, each on its own stream.
  constexpr int kPings = 4;
  // Kept for the whole test, since the second loop still needs each local end after all the pings
  // have been started.
  std::vector<testing::StreamPair> pairs;
  std::vector<Future<void, CancelOnly>> served;
  std::vector<Future<Duration, PingErrors>> pings;
  const Moment asked = now();
  for (int i = 0; i < kPings; ++i) {
    pairs.push_back(testing::streamPair(clientId, serverId));
    served.push_back(ms->handle(pairs.back().remote));
    ASSERT_TRUE(waitFor(MultistreamSelect::select(pairs.back().local, std::string(PingCodec))));
    // Not waited for here, so a ping may still be under way when the next stream is set up. One
    // client object thus serves several streams at once.
    pings.push_back(client->ping(pairs.back().local));
  }
  for (int i = 0; i < kPings; ++i) {
    SCOPED_TRACE(i);
    Duration rtt = waitFor(pings[i]);
    EXPECT_GT(rtt, ZeroDuration);
    // `asked` was taken before the first stream was made, so each round trip must fit into the
    // time since then.
    EXPECT_LE(rtt, now() - asked);
    waitFor(pairs[i].local->close());
    EXPECT_EQ(outcome(served[i]), "");
  }
  EXPECT_EQ(told.peers, std::vector<PeerId>(kPings, clientId));
}

// A server end that reads the 32 bytes and then answers as `mode` says.
enum class Answer { Echo, OneByteDiffers, Nothing, OneByte, ThirtyOneBytes };
// Can raise nothing, as its type says: reads and writes go through `awaitFinished`, which waits
// for the end without passing on a failure.
Future<void, Raises<>> answer(Rc<Connection> conn, Answer mode) {
  std::array<uint8_t, PingSize> got{};
  auto read = conn->readExactly(got.data(), PingSize);
  co_await awaitFinished(read);
  Bytes reply(got.begin(), got.end());
  // Flips a single bit in the middle of the 32 bytes, so a client that compared only the beginning
  // or the end would miss it.
  if (mode == Answer::OneByteDiffers) reply[17] ^= 0x40;
  // An empty reply skips the write below, so the client meets the end of the stream before any
  // byte. That is a different error from an answer cut short.
  if (mode == Answer::Nothing) reply.clear();
  if (mode == Answer::OneByte) reply.resize(1);
  if (mode == Answer::ThirtyOneBytes) reply.resize(31);
  if (!reply.empty()) {
    auto written = conn->write(reply);
    co_await awaitFinished(written);
  }
  // With a short or missing answer the client is still waiting for the rest, and closing is what
  // ends that wait.
  if (mode != Answer::Echo) co_await conn->close();
}

TEST_F(PingTest, ClientJudgesTheAnswer) {
  auto client = Ping::create({}, testing::testRng("ping client"));
  struct Case {
    const char* name;
    Answer mode;
    std::string error;
  } cases[] = {
      {"the same bytes", Answer::Echo, ""},
      {"one byte differs", Answer::OneByteDiffers,
       "WrongPingAckError: Incorrect ping data from peer!"},
      {"no answer, the stream ends", Answer::Nothing, "LPStreamEOFError: Stream EOF!"},
      {"one byte, then the end", Answer::OneByte,
       "LPStreamIncompleteError: Incomplete data received"},
      {"31 bytes, then the end", Answer::ThirtyOneBytes,
       "LPStreamIncompleteError: Incomplete data received"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [local, remote] = bridgedConnections();
    auto server = answer(remote, c.mode);
    EXPECT_EQ(outcome(client->ping(local)), c.error);
    waitFor(local->close());
    pollFor(server);
  }
}

TEST_F(PingTest, ServerEchoesOnePingPerStream) {
  const Bytes ping32 = testing::hexBytes(std::string(64, 'a'));
  Bytes ping64 = ping32;
  // The second ping has other bytes than the first, 0x55 against 0xaa, so an answer to it could
  // not pass for the first echo.
  ping64.insert(ping64.end(), 32, 0x55);
  const PeerId clientId = PeerId::init(PrivateKey::random(*testing::testRng("c"))).value();
  struct Case {
    const char* name;
    Bytes sent;
    bool withHandler;
    bool handlerFails;
    std::vector<Bytes> written;
    size_t told;
    bool failureLogged;
  } cases[] = {
      {"32 bytes", ping32, true, false, {ping32}, 1, false},
      {"32 bytes, no handler", ping32, false, false, {ping32}, 0, false},
      {"a second ping on the same stream is not answered", ping64, true, false, {ping32}, 1, false},
      {"31 bytes, then the end", Bytes(ping32.begin(), ping32.end() - 1), true, false, {}, 0, true},
      {"nothing", {}, true, false, {}, 0, true},
      {"the handler fails", ping32, true, true, {ping32}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture capture;
    Told told;
    told.fail = c.handlerFails;
    auto server =
        Ping::create(c.withHandler ? handlerFor(told) : PingHandler{}, testing::testRng("server"));
    // With nothing to send there is no read step at all, so the server meets the end of the stream
    // at once.
    auto conn = ScriptedStream::make(
        c.sent.empty() ? std::vector<testing::ReadStep>{}
                       : std::vector<testing::ReadStep>{{c.sent, nullptr, false}});
    conn->peerId = clientId;
    // Failures end in the log and not in the caller: the outcome is empty for a short ping and for
    // a failing handler too. In the latter case the echo has already been written.
    EXPECT_EQ(outcome(server->handle(conn, std::string(PingCodec))), "");
    EXPECT_EQ(conn->writes, c.written);
    EXPECT_EQ(told.peers, std::vector<PeerId>(c.told, clientId));
    EXPECT_EQ(logged(capture, "exception in ping handler"), c.failureLogged);
    // The stream is its owner's to close.
    EXPECT_FALSE(conn->closed());
    waitFor(conn->close());
  }
}

TEST_F(PingTest, ServerPassesCancellationOn) {
  testing::LogCapture capture;
  auto server = Ping::create({}, testing::testRng("server"));
  // The read never finishes by itself, so after two turns of the loop the server is waiting in it
  // and only the cancellation can end it.
  auto conn = ScriptedStream::make({testing::hangStep()});
  auto serving = server->handle(conn, std::string(PingCodec));
  testing::steps(2);
  waitFor(cancelAndWait(serving));
  EXPECT_TRUE(serving.cancelled());
  EXPECT_TRUE(logged(capture, "cancelled ping handler"));
  waitFor(conn->close());
}

TEST(Ping, ServesOneCodec) {
  auto p = Ping::create({}, testing::testRng("codec"));
  EXPECT_EQ(p->codecs, std::vector<std::string>{"/ipfs/ping/1.0.0"});
  // An empty handler is allowed, and stays empty instead of being replaced by a default.
  EXPECT_FALSE(p->pingHandler);
}

TEST(PingDeathTest, NeedsARandomGenerator) {
  // The check ends the process, so it runs as a death test, in a child process whose error output
  // must contain this text.
  EXPECT_DEATH((void)Ping::create({}, nullptr), "Ping needs a random generator");
}

}  // namespace
}  // namespace ravo

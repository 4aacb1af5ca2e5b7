// Two of our endpoints over the TCP transport on 127.0.0.1, each connection
// upgraded through the transport to a Noise-secured yamux session, carrying
// many concurrent streams of echo traffic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libp2p/key_test_support.h"
#include "libp2p/muxers/yamux/yamux.h"
#include "libp2p/protocols/secure/noise.h"
#include "libp2p/stream/stream_support.h"
#include "libp2p/transports/tcptransport.h"
#include "libp2p/transports/transport_support.h"

namespace ravo {
namespace {

using testing::maddr;

// Sends back whatever a stream brings until its end, then closes it.
Future<void, Raises<>> echo(Rc<Connection> stream) {
  Bytes buf(4096);
  for (;;) {
    auto got = stream->readOnce(buf.data(), static_cast<int64_t>(buf.size()));
    co_await awaitFinished(got);
    if (!got.completed() || got.value() == 0) break;
    auto sent = stream->write(Bytes(buf.begin(), buf.begin() + got.value()));
    co_await awaitFinished(sent);
    if (!sent.completed()) break;
  }
  co_await stream->close();
}

// Secures the connection with Noise in the role its direction gives, then
// runs a yamux session on it that echoes every stream the peer opens.
class NoiseYamuxUpgrade : public Upgrade {
 public:
  explicit NoiseYamuxUpgrade(std::string_view label) {
    auto rng = testing::testRng(label);
    PrivateKey key = PrivateKey::random(PKScheme::Ed25519, *rng).value();
    peerId = PeerId::init(key).value();
    noise = Noise::make(rng, std::move(key));
  }
  Future<Rc<Muxer>, UpgradeErrors> upgrade(Rc<Connection> conn, Opt<PeerId> expected) override {
    Rc<NoiseYamuxUpgrade> self(this);
    Rc<Connection> secured = co_await noise->secure(conn, expected);
    auto muxer = makeRc<Yamux>(secured, 1000, YamuxDefaultWindow, 1 << 20, minutes(5), minutes(5));
    muxer->streamHandler = [self](Rc<Connection> stream) {
      ++self->served;
      return echo(stream);
    };
    muxer->handler = muxer->handle();
    co_return Rc<Muxer>(muxer);
  }

  Rc<Noise> noise;
  PeerId peerId;
  int served = 0;
};

// Opens a stream, sends the payload and reads as much back.
Future<Bytes> echoOnce(Rc<Muxer> muxer, Bytes payload) {
  Rc<Connection> stream = co_await muxer->newStream();
  co_await stream->write(payload);
  Bytes back(payload.size());
  co_await stream->readExactly(back.data(), static_cast<int64_t>(back.size()));
  co_await stream->close();
  co_return back;
}

Bytes payloadOf(int stream) {
  Bytes b(10000 + 37 * stream);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>((i + stream) % 251);
  return b;
}

using TcpTransportUpgradeTest = testing::StreamTest;

TEST_F(TcpTransportUpgradeTest, SecuredYamuxConnectionCarriesConcurrentEchoStreams) {
  EnumSet<ServerFlags> flags = {ServerFlags::ReuseAddr, ServerFlags::TcpNoDelay};
  auto serverSide = makeRc<NoiseYamuxUpgrade>("server");
  auto clientSide = makeRc<NoiseYamuxUpgrade>("client");
  auto server = makeRc<TcpTransport>(flags, serverSide);
  auto client = makeRc<TcpTransport>(flags, clientSide);
  waitFor(server->start({maddr("/ip4/127.0.0.1/tcp/0")}));

  auto accepting = server->accept();
  auto out = waitFor(client->dial("", server->addrs[0], some(serverSide->peerId)));
  auto in = waitFor(accepting);
  // Both handshakes run at once: each side needs the other's messages.
  auto outbound = client->upgrade(out, some(serverSide->peerId));
  auto inbound = server->upgrade(in, none());
  Rc<Muxer> clientMuxer = waitFor(outbound);
  Rc<Muxer> serverMuxer = waitFor(inbound);
  EXPECT_EQ(clientMuxer->connection->peerId, serverSide->peerId);
  EXPECT_EQ(serverMuxer->connection->peerId, clientSide->peerId);

  constexpr int kStreams = 100;
  std::vector<Future<Bytes>> runs;
  for (int i = 0; i < kStreams; ++i) runs.push_back(echoOnce(clientMuxer, payloadOf(i)));
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(waitFor(wait(runs[i], seconds(20))), payloadOf(i));
  }
  EXPECT_EQ(serverSide->served, kStreams);
  EXPECT_EQ(clientSide->served, 0);

  waitFor(clientMuxer->close());
  waitFor(serverMuxer->close());
  waitFor(clientMuxer->handler);
  waitFor(serverMuxer->handler);
  waitFor(client->stop());
  waitFor(server->stop());
  EXPECT_TRUE(out->closed());
  EXPECT_TRUE(in->closed());
}

}  // namespace
}  // namespace ravo

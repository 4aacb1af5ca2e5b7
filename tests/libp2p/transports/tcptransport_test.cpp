/*
 * Tests the TCP transport over real loopback sockets, listening on port 0 so that the system picks
 * a free port, which is then read back from addrs. The fixture makes the transports, stops them in
 * TearDown and checks that as many were closed as were opened. Many tests look into the
 * transport's state: servers, addrs and acceptFuts share one index, while clients[0] holds the
 * accepted sockets and clients[1] the dialled ones. What depends on later turns of the event loop
 * is polled with eventually or given a time limit with wait.
 */
#include "libp2p/transports/tcptransport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "dravent/loop_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/stream/stream_support.h"
#include "libp2p/transports/transport_support.h"
#include "libp2p/wire.h"
#include "test_support.h"

namespace ravo {
namespace {

using testing::eventually;
using testing::maddr;
using testing::text;

const std::string kPeer = "QmVMT29id3TUASyfZZ6k9hmNyc2nYabCo4uMSpDw4zrgDk";
// ReusePort is left out, so two transports with these flags can't listen on the same port;
// StartIsAllOrNothing relies on that for its failing bind.
const EnumSet<ServerFlags> kNodeFlags = {ServerFlags::ReuseAddr, ServerFlags::TcpNoDelay};

// "<class>: <message>" of the error the future ends with; empty on success.
template <class F>
std::string errorOf(const F& f) {
  pollFor(baseOf(f));
  return f.error() ? std::string(errorName(f.error())) + ": " + errorMsg(f.error()) : "";
}

// Only for addresses that initTAddress can convert, since its value is taken without a check.
uint16_t portOf(const MultiAddress& ma) {
  return initTAddress(ma).value().port;
}

// Transports made by a test are stopped at its end; then every server, socket
// and connection must be closed and the transport counter balanced.
class TcpTransportTest : public testing::StreamTest {
 protected:
  // The count is taken before the test makes a transport, so TearDown compares against this start
  // value and not against zero.
  TcpTransportTest() : tracked_(trackedTransports()) {}
  Rc<TcpTransport> transport(EnumSet<ServerFlags> flags = kNodeFlags,
                             Duration timeout = DefaultTcpConnectionsTimeout) {
    transports_.push_back(makeRc<TcpTransport>(flags, upgrader, timeout));
    return transports_.back();
  }
  // A started transport listening on 127.0.0.1 at a port of the system's choice.
  Rc<TcpTransport> listening(EnumSet<ServerFlags> flags = kNodeFlags) {
    auto t = transport(flags);
    waitFor(t->start({maddr("/ip4/127.0.0.1/tcp/0")}));
    return t;
  }
  // A listening transport and one that never started, connected by a dial.
  struct Pair {
    Rc<TcpTransport> server, client;
    Rc<Connection> out, in;
  };
  Pair connected() {
    Pair p{listening(), transport(), nullptr, nullptr};
    auto accepting = p.server->accept();
    // The address is read after start, when it holds the real port in place of 0. The accept is
    // already outstanding, so the connection made here is the one it returns.
    p.out = waitFor(p.client->dial("", p.server->addrs[0]));
    p.in = waitFor(accepting);
    return p;
  }
  void TearDown() override {
    for (const auto& t : transports_) waitFor(t->stop());
    transports_.clear();
    // Read only after the stops have finished and the fixture has dropped its references; a
    // transport still open here would leave the difference one too high.
    EXPECT_EQ(trackedTransports(), tracked_) << "libp2p.tcptransport";
    testing::StreamTest::TearDown();
  }
  static int64_t trackedTransports() {
    // The counters belong to this thread's dispatcher. Opened minus closed is the number still
    // open: 5 opened and 3 closed give 2.
    const auto& c = getThreadDispatcher().counters[TcpTransportTrackerName];
    return static_cast<int64_t>(c.opened - c.closed);
  }

  Rc<testing::RecordingUpgrade> upgrader = makeRc<testing::RecordingUpgrade>();

 private:
  std::vector<Rc<TcpTransport>> transports_;
  int64_t tracked_;
};

TEST_F(TcpTransportTest, HandlesPlainTcpAddressesOnly) {
  struct Case {
    std::string address;
    bool handled;
  } cases[] = {
      {"/ip4/1.2.3.4/tcp/80", true},
      {"/ip6/::1/tcp/80", true},
      {"/dns4/localhost/tcp/443", true},
      {"/dns/example.com/tcp/1", true},
      {"/dnsaddr/example.com/tcp/1", true},
      {"/ip4/1.2.3.4/tcp/80/ws", false},
      {"/ip4/1.2.3.4/udp/80", false},
      {"/ip4/1.2.3.4", false},
      {"/ip4/1.2.3.4/tcp/80/p2p/" + kPeer, false},
      {"/ip4/1.2.3.4/tcp/80/p2p/" + kPeer + "/p2p-circuit", false},
      {"/memory/a", false},
  };
  auto t = transport();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(t->handles(maddr(c.address)), c.handled);
  }
  // Built from raw bytes instead of parsed text; handles must answer false for it and not fail.
  EXPECT_FALSE(t->handles(MultiAddress{initVBuffer(Bytes{0x04, 0x7f})}));
}

TEST_F(TcpTransportTest, StartRecordsTheBoundAddresses) {
  auto t = transport();
  std::vector<MultiAddress> listen = {maddr("/ip4/127.0.0.1/udp/0"), maddr("/ip4/127.0.0.1/tcp/0")};
  ravo::testing::MissingRows noV6{"no IPv6 on loopback"};
  // Without IPv6 on loopback the third address is left out, and the checks below count from
  // listen.size(): 3 addresses must give 2 servers, 2 addresses must give 1.
  if (!noV6.leaveOut(!ravo::testing::ipv6Loopback(), "/ip6/::1/tcp/0"))
    listen.push_back(maddr("/ip6/::1/tcp/0"));
  waitFor(t->start(listen));
  EXPECT_TRUE(t->running);
  ASSERT_EQ(t->servers.size(), listen.size() - 1) << "the udp address is skipped";
  ASSERT_EQ(t->addrs.size(), t->servers.size());
  for (size_t i = 0; i < t->addrs.size(); ++i) {
    SCOPED_TRACE(toString(t->addrs[i]));
    EXPECT_NE(portOf(t->addrs[i]), 0) << "the port the system chose";
    // The recorded address is compared with what the socket itself reports, so addrs can't drift
    // from the servers at the same index.
    EXPECT_EQ(portOf(t->addrs[i]), localAddress(*t->servers[i]).port);
  }
  EXPECT_EQ(host(initTAddress(t->addrs[0]).value()), "127.0.0.1");
  // A second start changes nothing.
  auto before = t->addrs;
  // Port 0 would bring a new port or one more server if this start did anything.
  waitFor(t->start({maddr("/ip4/127.0.0.1/tcp/0")}));
  EXPECT_EQ(t->addrs, before);
  EXPECT_EQ(t->servers.size(), before.size());
  RAVO_MISSING_ROWS(noV6);
}

TEST_F(TcpTransportTest, StartsAfreshAfterStop) {
  auto t = listening();
  MultiAddress before = t->addrs[0];
  // Leaves an accept outstanding across the stop. It must not complete with a connection, and the
  // next start must not inherit its future, which belongs to a closed server.
  auto pending = t->accept();
  waitFor(t->stop());
  EXPECT_FALSE(pending.completed());
  waitFor(t->start({maddr("/ip4/127.0.0.1/tcp/0")}));
  ASSERT_EQ(t->servers.size(), 1u);
  ASSERT_EQ(t->addrs.size(), 1u);
  EXPECT_NE(t->addrs[0], before) << "a new server on a new port";
  EXPECT_TRUE(t->acceptFuts.empty());
  auto accepting = t->accept();
  waitFor(transport()->dial("", t->addrs[0]));
  // The time limit turns an accept that hangs on the old server into a failure instead of an
  // endless test.
  EXPECT_TRUE(waitFor(wait(accepting, seconds(2))));
}

TEST_F(TcpTransportTest, StartWithoutUsableAddresses) {
  auto t = transport();
  // Addresses the transport doesn't handle are skipped and not refused, so start succeeds with no
  // server at all. Accept then has nothing to wait on and fails at once.
  waitFor(t->start({maddr("/ip4/127.0.0.1/udp/0"), maddr("/ip4/127.0.0.1/tcp/0/ws")}));
  EXPECT_TRUE(t->running);
  EXPECT_TRUE(t->servers.empty());
  EXPECT_TRUE(t->addrs.empty());
  EXPECT_EQ(errorOf(t->accept()), "TcpTransportError: No listeners configured");
}

TEST_F(TcpTransportTest, StartIsAllOrNothing) {
  // Keeps its port bound for the whole test, so that listening on the same address again fails.
  auto taken = listening();
  std::string takenAddr = toString(taken->addrs[0]);
  struct Case {
    std::string second;
    std::string error;
  } cases[] = {
      {takenAddr, "TcpTransportError: transport error in TcpTransport start:("},
      {"/dns4/localhost/tcp/0",
       "TcpTransportError: transport error in TcpTransport start:MultiAddress must be wire "
       "address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    // The server of the transport above is open too, so the count is compared with its value
    // before the start and not with zero.
    int64_t servers = getThreadDispatcher().counters[StreamServerTrackerName].opened -
                      getThreadDispatcher().counters[StreamServerTrackerName].closed;
    auto t = transport();
    auto f = t->start({maddr("/ip4/127.0.0.1/tcp/0"), maddr(c.second)});
    // Only the beginning is compared, because in the first case the system's own error text
    // follows it.
    EXPECT_EQ(errorOf(f).substr(0, c.error.size()), c.error);
    EXPECT_TRUE(t->servers.empty());
    EXPECT_FALSE(t->running);
    EXPECT_TRUE(t->addrs.empty());
    EXPECT_EQ(getThreadDispatcher().counters[StreamServerTrackerName].opened -
                  getThreadDispatcher().counters[StreamServerTrackerName].closed,
              servers)
        << "the first server is closed again";
  }
}

TEST_F(TcpTransportTest, AcceptAndDialAddressesAndDirections) {
  auto [server, client, out, in] = connected();  // dialling needs no start
  ASSERT_TRUE(in && out);
  EXPECT_EQ(out->dir, Direction::Out);
  EXPECT_EQ(out->transportDir, Direction::Out);
  EXPECT_EQ(in->dir, Direction::In);
  EXPECT_EQ(in->transportDir, Direction::In);
  // For the dialling end the observed address is the server's listening address; for the accepting
  // end it is the port the client dialled from, which is the client's local address.
  EXPECT_EQ(text(out->observedAddr), toString(server->addrs[0]));
  EXPECT_EQ(text(in->localAddr), toString(server->addrs[0]));
  EXPECT_EQ(text(in->observedAddr), text(out->localAddr));
  EXPECT_EQ(text(out->localAddr).rfind("/ip4/127.0.0.1/tcp/", 0), 0u);
  EXPECT_EQ(in->timeout, DefaultTcpConnectionsTimeout);
  EXPECT_EQ(server->clients[0].size(), 1u);
  EXPECT_EQ(client->clients[1].size(), 1u);

  waitFor(out->write(Bytes{'p', 'i', 'n', 'g'}));
  uint8_t buf[4];
  waitFor(in->readExactly(buf, 4));
  EXPECT_EQ(std::string(buf, buf + 4), "ping");
  waitFor(in->write(Bytes{'p', 'o', 'n', 'g'}));
  waitFor(out->readExactly(buf, 4));
  EXPECT_EQ(std::string(buf, buf + 4), "pong");

  // Upgrading goes to the transport's upgrader.
  auto muxer = waitFor(server->upgrade(in, none()));
  EXPECT_EQ(muxer->connection, in);
  EXPECT_EQ(upgrader->connections.size(), 1u);

  waitFor(server->stop());
  EXPECT_TRUE(in->isClosed) << "closed by the time stop returns";
  waitFor(client->stop());
  EXPECT_TRUE(out->isClosed);
}

TEST_F(TcpTransportTest, AcceptOnAStoppedTransport) {
  auto t = transport();
  EXPECT_EQ(errorOf(t->accept()), "TransportClosedError: Transport closed, no more connections!");
  waitFor(t->start({maddr("/ip4/127.0.0.1/tcp/0")}));
  auto waiting = t->accept();
  waitFor(t->stop());
  EXPECT_EQ(errorOf(waiting), "TransportClosedError: Transport closed, no more connections!");
  EXPECT_EQ(errorOf(t->accept()), "TransportClosedError: Transport closed, no more connections!");
}

TEST_F(TcpTransportTest, DialFailures) {
  auto refused = listening();
  // Copied before the stop. Afterwards nothing listens on this port, so a dial to it is refused by
  // the system.
  MultiAddress gone = refused->addrs[0];
  waitFor(refused->stop());
  // The /dns4/ form passes handles, yet dial refuses it, so a name has to be resolved before it
  // gets here. The refused connection is told apart by its prefix, which the system's text
  // follows.
  struct Case {
    MultiAddress address;
    std::string error;
  } cases[] = {
      {maddr("/dns4/localhost/tcp/80"),
       "TcpTransportError: Unsupported address: /dns4/localhost/tcp/80"},
      {maddr("/ip4/127.0.0.1/tcp/80/p2p/" + kPeer),
       "TcpTransportError: Unsupported address: /ip4/127.0.0.1/tcp/80/p2p/" + kPeer},
      {gone, "TcpTransportError: TcpTransport dial error: "},
  };
  auto t = transport();
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.address));
    auto f = t->dial("", c.address);
    EXPECT_EQ(errorOf(f).substr(0, c.error.size()), c.error);
  }
  auto f = t->dial("", gone);
  pollFor(baseOf(f));
  try {
    // Rethrown to reach the typed exception, whose parent holds the socket error. An error of
    // another class is not caught here and fails the test.
    std::rethrow_exception(f.error());
  } catch (const TcpTransportError& e) {
    EXPECT_STREQ(errorName(e.parent()), "TransportOsError") << "the socket error is the cause";
  }
}

TEST_F(TcpTransportTest, StopOfADialOnlyTransportClosesItsSockets) {
  // The client never started, so running is false throughout; stop must still close the sockets it
  // dialled.
  auto [server, client, out, in] = connected();
  waitFor(client->stop());
  EXPECT_FALSE(client->running);
  EXPECT_TRUE(out->closed());
  EXPECT_TRUE(client->clients[1].empty());
  // The far side sees the end of the stream.
  uint8_t b;
  // A read of 0 bytes means the end of the stream.
  EXPECT_EQ(waitFor(in->readOnce(&b, 1)), 0);
}

TEST_F(TcpTransportTest, StopClosesServersSocketsAndUnclaimedAccepts) {
  auto server = transport();
  waitFor(server->start({maddr("/ip4/127.0.0.1/tcp/0"), maddr("/ip4/127.0.0.1/tcp/0")}));
  auto client = transport();
  // One accept arms both servers, although it returns only one connection.
  auto accepting = server->accept();
  auto first = waitFor(client->dial("", server->addrs[0]));
  auto in = waitFor(accepting);
  // Accepted by the outstanding accept of the second server, never handed out.
  auto unclaimed = waitFor(client->dial("", server->addrs[1]));
  // The dial can finish before this side has taken the connection, so the second server's future
  // is polled until it completes.
  ASSERT_TRUE(eventually([&] { return server->acceptFuts[1].completed(); }));
  // The first server's connection was handed out above, and its slot holds a new, unfinished
  // future.
  EXPECT_FALSE(server->acceptFuts[0].finished()) << "re-armed";

  waitFor(server->stop());
  EXPECT_TRUE(server->servers.empty());
  EXPECT_TRUE(server->acceptFuts.empty());
  EXPECT_TRUE(server->clients[0].empty());
  EXPECT_TRUE(in->closed());
  uint8_t b;
  for (const auto& c : {first, unclaimed}) {
    auto r = c->readOnce(&b, 1);
    pollFor(baseOf(r));
    // The end may show as a failed read or as 0 bytes. The value is looked at only when the read
    // has not failed.
    EXPECT_TRUE(r.failed() || r.value() == 0) << "the far side sees the end";
  }
  auto refused = client->dial("", server->addrs[0]);
  EXPECT_NE(errorOf(refused).find("TcpTransport dial error"), std::string::npos)
      << "the server no longer listens";
}

TEST_F(TcpTransportTest, ReadyAcceptsAreTakenByServerOrder) {
  auto server = transport();
  waitFor(server->start({maddr("/ip4/127.0.0.1/tcp/0"), maddr("/ip4/127.0.0.1/tcp/0")}));
  auto client = transport();
  auto accepting = server->accept();  // arms both servers
  waitFor(client->dial("", server->addrs[0]));
  waitFor(accepting);
  // The second server's connection comes first, then the first server's.
  waitFor(client->dial("", server->addrs[1]));
  // Both futures have to be complete before the next accept; with only one ready there would be no
  // order to check. Server 1 is ready first, yet accept hands out server 0's connection first, so
  // the index decides and not the time of arrival.
  ASSERT_TRUE(eventually([&] { return server->acceptFuts[1].completed(); }));
  waitFor(client->dial("", server->addrs[0]));
  ASSERT_TRUE(eventually([&] { return server->acceptFuts[0].completed(); }));
  auto a = waitFor(server->accept());
  auto b = waitFor(server->accept());
  EXPECT_EQ(text(a->localAddr), toString(server->addrs[0]));
  EXPECT_EQ(text(b->localAddr), toString(server->addrs[1]));
}

TEST_F(TcpTransportTest, RemoteCloseCleansUp) {
  Pair p = connected();
  waitFor(p.in->close());
  ASSERT_TRUE(eventually([&] { return p.server->clients[0].empty(); }));
  // The dialling side reads the end; closing its socket is then the
  // application's call, and the transport cleans up after it.
  uint8_t b;
  EXPECT_EQ(waitFor(p.out->readOnce(&b, 1)), 0);
  // Closes the socket underneath the connection object, which is why the cast is needed; calling
  // close on the connection would not show that the transport notices by itself.
  close(static_cast<DraventStream*>(p.out.get())->client);
  ASSERT_TRUE(eventually([&] { return p.client->clients[1].empty() && p.out->closed(); }));
  EXPECT_TRUE(p.out->isClosed) << "the transport closed the connection, not only its socket";
}

TEST_F(TcpTransportTest, CancelledAcceptLeavesTheTransportUsable) {
  auto server = listening();
  auto client = transport();
  auto first = server->accept();
  // Cancels only the future the caller got. The accept after it must still receive the next
  // connection, within the time limit below.
  waitFor(cancelAndWait(FutureBaseRef(first)));
  EXPECT_TRUE(first.cancelled());
  auto second = server->accept();
  waitFor(client->dial("", server->addrs[0]));
  auto conn = waitFor(wait(second, seconds(2)));
  EXPECT_TRUE(conn);
}

TEST_F(TcpTransportTest, DialWhileStopping) {
  auto server = listening();
  auto accepting = server->accept();
  auto stopping = server->stop();
  // Makes sure the dial below falls into the time when stop has begun but not ended. The dial must
  // report the closed transport and not a failed connection to port 1.
  ASSERT_FALSE(stopping.finished());
  EXPECT_EQ(errorOf(server->dial("", maddr("/ip4/127.0.0.1/tcp/1"))),
            "TransportClosedError: Transport closed, no more connections!");
  waitFor(stopping);
  // The flag is cleared once stop is done, so that the transport can be started again.
  EXPECT_FALSE(server->stopping);
  EXPECT_EQ(errorOf(accepting), "TransportClosedError: Transport closed, no more connections!");
}

bool reusesPort(int fd) {
  // Stays 0 if getsockopt fails, so a bad descriptor reads as a port that is not shared.
  int on = 0;
  socklen_t len = sizeof on;
  getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, &len);
  return on != 0;
}

// A listening port is shared only when hole punching asks for it; only then
// does a dial of an unreachable node leave from it.
TEST_F(TcpTransportTest, ListeningPortIsSharedOnlyWhenAskedFor) {
  struct Case {
    const char* what;
    EnumSet<ServerFlags> flags;
    NetworkReachability reachability;
    bool fromListenPort;
  } cases[] = {
      {"the node's flags", kNodeFlags, NetworkReachability::NotReachable, false},
      {"hole punching, not reachable",
       {ServerFlags::ReuseAddr, ServerFlags::ReusePort, ServerFlags::TcpNoDelay},
       NetworkReachability::NotReachable,
       true},
      {"hole punching, reachable",
       {ServerFlags::ReuseAddr, ServerFlags::ReusePort, ServerFlags::TcpNoDelay},
       NetworkReachability::Reachable,
       false},
  };
  auto target = listening();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = listening(c.flags);
    EXPECT_EQ(reusesPort(t->servers[0]->sock), c.flags.contains(ServerFlags::ReusePort));
    EXPECT_TRUE(t->clientFlags.contains(SocketFlags::TcpNoDelay));
    // Set before the dial, which chooses the local port by it. ReusePort alone is not enough: in
    // the third row the flag is set, but the node is reachable, so the dial leaves from another
    // port.
    t->networkReachability = c.reachability;
    auto accepting = target->accept();
    auto out = waitFor(t->dial("", target->addrs[0]));
    waitFor(accepting);
    EXPECT_EQ(portOf(out->localAddr.value()) == portOf(t->addrs[0]), c.fromListenPort);
    // The client flag appears only once a dial has used the listening port, so it follows the same
    // condition as the port.
    EXPECT_EQ(t->clientFlags.contains(SocketFlags::ReusePort), c.fromListenPort);
  }
}

// A peer that resets its connection before the transport looks at it: no
// connection comes out, the socket is closed, and accepting goes on.
TEST_F(TcpTransportTest, ConnectionResetBeforeItsAddressesAreRead) {
  // In place before the server starts, so that the message logged during accept is caught.
  testing::LogCapture log;
  auto server = listening();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(portOf(server->addrs[0]));
  // The system completes the connection on the listening socket by itself, before the event loop
  // has run an accept.
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Lingering switched on with a time of 0 makes close send a reset instead of an orderly end, so
  // the peer's address can no longer be read when the server accepts.
  linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  // The accept completes without an error but with a null connection, so callers have to check the
  // result before using it.
  auto conn = waitFor(wait(server->accept(), seconds(2)));
  EXPECT_FALSE(conn);
  EXPECT_TRUE(server->clients[0].empty());
  bool logged = false;
  for (const auto& line : log.text())
    logged |= line.find("Cannot read address") != std::string::npos;
  EXPECT_TRUE(logged);
  auto next = server->accept();
  waitFor(transport()->dial("", server->addrs[0]));
  EXPECT_TRUE(waitFor(wait(next, seconds(2))));
}

// While an inbound upgrade gates a connection, every wait of the connection
// for its peer gives the upgrade's permit back, and the peer's bytes are handed
// over only under a permit; without a gate the connection is the socket's own.
TEST_F(TcpTransportTest, AGatedConnectionReportsItsWaitsForThePeer) {
  Pair p = connected();
  auto* gated = dynamic_cast<UpgradeGated*>(p.in.get());
  ASSERT_NE(gated, nullptr);
  // A single permit for two gates: whenever one holds it, the other can't enter, so other shows
  // whether the connection has really given it back.
  auto permits = newAsyncSemaphore(1);
  auto gate = makeRc<UpgradeGate>(permits);
  auto other = makeRc<UpgradeGate>(permits);
  gated->upgradeGate = gate;
  EXPECT_TRUE(gate->enter().finished());

  uint8_t buf[16];
  // Nothing has been sent yet, so this read has to wait for the peer and gives up the permit,
  // which other then takes.
  auto read = p.in->readOnce(buf, sizeof buf);
  testing::steps(5);
  EXPECT_FALSE(gate->holding());
  EXPECT_TRUE(other->enter().finished());
  waitFor(p.out->write(toBytes("hello")));
  // Enough turns for the bytes to arrive. The read must stay open all the same, because other
  // still holds the only permit.
  testing::steps(20);
  EXPECT_FALSE(read.finished()) << "bytes handed over without a permit";
  other->leave();
  // With the permit free again, the read takes it back before handing over the 5 bytes of "hello".
  EXPECT_EQ(waitFor(read), 5);
  EXPECT_TRUE(gate->holding());

  // A write the socket takes at once keeps the permit; once the peer stops
  // reading, our write waits, and holds no permit meanwhile.
  waitFor(p.in->write(toBytes("hi")));
  EXPECT_TRUE(gate->holding());
  // 16 << 20 is 16,777,216 bytes, more than the socket buffers are expected to take while the far
  // end reads nothing, so the write can't finish at once.
  auto writing = p.in->write(Bytes(16 << 20, 0x5a));
  testing::steps(20);
  ASSERT_FALSE(writing.finished());
  EXPECT_FALSE(gate->holding());

  // The connection lets go of the gate before the gate is closed. Then other takes the only
  // permit, so the read below can succeed only if an ungated connection needs none.
  gated->upgradeGate = nullptr;
  gate->close();
  EXPECT_TRUE(other->enter().finished());
  waitFor(p.out->write(toBytes("again")));
  EXPECT_EQ(waitFor(wait(p.in->readOnce(buf, sizeof buf), seconds(2))), 5);
  other->close();
  waitFor(p.out->close());
  // The far end is closed, which ends the stuck write. Its result doesn't matter; it only has to
  // be finished before TearDown.
  pollFor(writing);
}

}  // namespace
}  // namespace ravo

/*
 * Tests the in-memory transport with both ends in one process: a server accepts on a /memory/
 * address and a client dials the same text. An address has a listener only while an accept is
 * waiting on it, so the tests call accept before dial and await the accept afterwards. The fixture
 * makes the transports, gives them one shared upgrader and stops them in TearDown. The last test
 * does without the fixture and checks that a listener can't be used from a second thread's event
 * loop.
 */
#include "libp2p/transports/memorytransport.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "libp2p/key_test_support.h"
#include "libp2p/stream/stream_support.h"
#include "libp2p/transports/transport_support.h"

namespace ravo {
namespace {

using testing::maddr;

const std::string kPeer = "QmVMT29id3TUASyfZZ6k9hmNyc2nYabCo4uMSpDw4zrgDk";

// Polls the future to its end rather than awaiting its value, so an expected failure comes back as
// "<class>: <message>" and a success as an empty string.
template <class F>
std::string errorOf(const F& f) {
  pollFor(baseOf(f));
  return f.error() ? std::string(errorName(f.error())) + ": " + errorMsg(f.error()) : "";
}

std::string readAll(const Rc<Connection>& conn, size_t n) {
  std::string out(n, '\0');
  waitFor(conn->readExactly(reinterpret_cast<uint8_t*>(out.data()), static_cast<int64_t>(n)));
  return out;
}

// Transports made by a test are stopped at its end; every connection must be
// closed by then.
class MemoryTransportTest : public testing::StreamTest {
 protected:
  Rc<MemoryTransport> transport() {
    // The label takes the number of transports made so far, "memory 0", then "memory 1", so that
    // the generated wildcard names of two transports in one test differ.
    auto rng = testing::testRng("memory " + std::to_string(transports_.size()));
    transports_.push_back(makeRc<MemoryTransport>(upgrader, rng));
    return transports_.back();
  }
  Rc<MemoryTransport> listening(const std::string& address) {
    auto t = transport();
    waitFor(t->start({maddr(address)}));
    return t;
  }
  void TearDown() override {
    // Also stops transports that never started or that the test stopped itself, so stop has to
    // finish in those states too. The base class runs last, when the connections are closed.
    for (const auto& t : transports_) waitFor(t->stop());
    transports_.clear();
    testing::StreamTest::TearDown();
  }
  Rc<testing::RecordingUpgrade> upgrader = makeRc<testing::RecordingUpgrade>();

 private:
  std::vector<Rc<MemoryTransport>> transports_;
};

TEST_F(MemoryTransportTest, Handles) {
  struct Case {
    MultiAddress address;
    bool handled;
  } cases[] = {
      {maddr("/memory/a"), true},
      {maddr("/memory/*"), true},
      // The name of a memory address runs to the end of its text, so the peer
      // id is appended in binary form.
      {maddr("/memory/a") & maddr("/p2p/" + kPeer), false},
      {maddr("/ip4/127.0.0.1/tcp/1"), false},
  };
  auto t = transport();
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.address));
    EXPECT_EQ(t->handles(c.address), c.handled);
  }
}

TEST_F(MemoryTransportTest, StartNamesWildcardAddresses) {
  auto t = transport();
  waitFor(t->start({maddr("/memory/*"), maddr("/memory/a")}));
  ASSERT_EQ(t->addrs.size(), 2u);
  // The star becomes a generated name of twenty upper-case hex digits; a plain name stays as
  // given, and the addresses keep the order of the list.
  EXPECT_TRUE(std::regex_match(toString(t->addrs[0]), std::regex("/memory/[0-9A-F]{20}")))
      << toString(t->addrs[0]);
  EXPECT_EQ(toString(t->addrs[1]), "/memory/a");
  auto before = t->addrs;
  waitFor(t->start({maddr("/memory/b")}));
  EXPECT_EQ(t->addrs, before) << "a second start changes nothing";
  auto other = transport();
  waitFor(other->start({maddr("/memory/*")}));
  EXPECT_NE(other->addrs[0], t->addrs[0]);
}

TEST_F(MemoryTransportTest, DialAndAcceptGetConnectedEnds) {
  auto server = listening("/memory/connected");
  auto client = transport();  // dials without being started
  auto accepting = server->accept();
  auto out = waitFor(client->dial("", maddr("/memory/connected")));
  auto in = waitFor(accepting);
  EXPECT_EQ(in->dir, Direction::In);
  EXPECT_EQ(out->dir, Direction::Out) << "the dialler proposes during an upgrade";
  waitFor(out->write(Bytes{'h', 'i'}));
  EXPECT_EQ(readAll(in, 2), "hi");
  waitFor(in->write(Bytes{'y', 'o'}));
  EXPECT_EQ(readAll(out, 2), "yo");

  auto muxer = waitFor(client->upgrade(out, none()));
  EXPECT_EQ(muxer->connection, out);
  EXPECT_EQ(upgrader->connections.size(), 1u);

  waitFor(out->close());
  waitFor(in->join());
  EXPECT_TRUE(in->closed());
}

TEST_F(MemoryTransportTest, EachAcceptServesOneDial) {
  auto server = listening("/memory/once");
  auto client = transport();
  auto accepting = server->accept();
  waitFor(client->dial("", maddr("/memory/once")));
  waitFor(accepting);
  // The server still runs, but its one accept was used up by the first dial, so a second dial
  // finds no listener until accept is called again.
  EXPECT_EQ(errorOf(client->dial("", maddr("/memory/once"))),
            "MemoryTransportError: No memory listener found");
  auto again = server->accept();
  waitFor(client->dial("", maddr("/memory/once")));
  EXPECT_TRUE(waitFor(again));
}

TEST_F(MemoryTransportTest, OneListenerPerAddress) {
  auto first = listening("/memory/taken");
  auto second = listening("/memory/taken");
  auto waiting = first->accept();
  // Both transports could start on the same name; the clash shows only at accept. The holder is
  // refused a second accept as well, and its first one goes on waiting.
  EXPECT_EQ(errorOf(second->accept()), "MemoryTransportError: Memory address already in use");
  EXPECT_EQ(errorOf(first->accept()), "MemoryTransportError: Memory address already in use");
  EXPECT_FALSE(waiting.finished());
}

TEST_F(MemoryTransportTest, StopEndsTheWaitingAcceptAndClosesConnections) {
  auto server = listening("/memory/stop");
  auto client = transport();
  auto accepting = server->accept();
  auto out = waitFor(client->dial("", maddr("/memory/stop")));
  auto in = waitFor(accepting);
  auto waiting = server->accept();
  waitFor(server->stop());
  // An accept cut short by stop has its own error class, unlike an accept on a transport that is
  // not running, which ends with MemoryTransportError.
  EXPECT_EQ(errorOf(waiting), "MemoryTransportAcceptStopped: Listener closed");
  EXPECT_TRUE(in->closed());
  EXPECT_TRUE(out->closed()) << "the pair closes together";
  auto successor = listening("/memory/stop");
  auto free = successor->accept();
  EXPECT_FALSE(free.finished()) << "the address is free again";
}

TEST_F(MemoryTransportTest, CancelledAcceptFreesTheAddress) {
  auto server = listening("/memory/cancel");
  auto waiting = server->accept();
  waitFor(cancelAndWait(FutureBaseRef(waiting)));
  EXPECT_TRUE(waiting.cancelled());
  EXPECT_EQ(errorOf(transport()->dial("", maddr("/memory/cancel"))),
            "MemoryTransportError: No memory listener found");
  auto next = server->accept();
  EXPECT_FALSE(next.finished());
}

TEST_F(MemoryTransportTest, AcceptNeedsARunningTransportWithAnAddress) {
  auto t = transport();
  EXPECT_EQ(errorOf(t->accept()), "MemoryTransportError: Transport closed, no more connections!");
  // An empty list is no error for start; the transport runs, and it is accept that fails, with a
  // different message from the one before start and after stop.
  waitFor(t->start({}));
  EXPECT_EQ(errorOf(t->accept()), "MemoryTransportError: No memory address to listen on");
  waitFor(t->stop());
  EXPECT_EQ(errorOf(t->accept()), "MemoryTransportError: Transport closed, no more connections!");
}

TEST(MemoryTransportCrossThreadDeathTest, ListenersBelongToOneLoop) {
  std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child makes a thread
  auto server = makeRc<MemoryTransport>(makeRc<testing::RecordingUpgrade>(), testing::testRng());
  waitFor(server->start({maddr("/memory/loop")}));
  auto waiting = server->accept();
  // The new thread has an event loop of its own, so its dial finds a listener that belongs to
  // another loop. The death happens in a child process, which leaves the server and its waiting
  // accept here untouched for the checks at the end.
  EXPECT_DEATH(std::thread([] {
                 auto client = makeRc<MemoryTransport>(makeRc<testing::RecordingUpgrade>(),
                                                       testing::testRng());
                 (void)client->dial("", maddr("/memory/loop"));
               }).join(),
               "a memory listener is dialled from another event loop");
  EXPECT_DEATH(std::thread([server] { (void)server->stop(); }).join(),
               "a memory transport is used from another event loop");
  waitFor(server->stop());
  EXPECT_EQ(errorOf(waiting), "MemoryTransportAcceptStopped: Listener closed");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace ravo

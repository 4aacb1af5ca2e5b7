// Stream transports and servers over real sockets: against an independent
// python3 peer on 127.0.0.1, ::1 and a Unix path, and against each other for
// the cases that need both ends under the test's control.
#include "dravent/transports/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "dravent/fault_injection.h"
#include "dravent/transports/datagram.h"
#include "test_support.h"
#include "transport_support.h"

namespace ravo {
namespace {

using testing::failureOf;
using testing::intOption;
using testing::pattern;
using testing::PyPeer;
using testing::steps;

// One address family of the scenario tests.
struct Family {
  // The fixture also compares this text: "6" makes SetUp check for IPv6 and "unix" makes isUnix()
  // true. The name generator at the instantiation turns "4" into IPv4.
  const char* name;  // the peer's family argument
  // The Unix row leaves this empty, since peerHost() builds the path itself and reads this field
  // only for the IP families.
  const char* host;  // the peer's host, or the Unix path pattern
};

// The process id keeps concurrent runs apart and the tag keeps the tests of one run apart: process
// 4242 with tag "echo" gets /tmp/ravo-stream-4242-echo. Callers remove the path before binding,
// because an earlier process may have had the same id.
std::string unixPath(const char* tag) {
  return "/tmp/ravo-stream-" + std::to_string(getpid()) + "-" + tag;
}

class StreamScenario : public testing::TransportTest, public ::testing::WithParamInterface<Family> {
 protected:
  void SetUp() override {
    if (std::string(GetParam().name) == "6" && !isAvailable(AddressFamily::IPv6))
      RAVO_MISSING("IPv6 is not available on this host");
  }
  bool isUnix() const { return std::string(GetParam().name) == "unix"; }
  // The peer's host argument: the address text, or a fresh Unix path.
  std::string peerHost(const char* tag) {
    if (!isUnix()) return GetParam().host;
    // address() and TearDown() both read path_, so a Unix test has to call peerHost() before
    // address(). The IP families leave it empty.
    path_ = unixPath(tag);
    std::filesystem::remove(path_);
    return path_;
  }
  // The port counts only for the IP families; a Unix address is the path alone, whatever number is
  // passed.
  TransportAddress address(uint16_t port) const {
    return isUnix() ? TransportAddress::unixPath(path_) : initTAddress(GetParam().host, port);
  }
  void TearDown() override {
    if (!path_.empty()) std::filesystem::remove(path_);
    testing::TransportTest::TearDown();
  }
  std::string path_;
};

// The peer's first line has to be a number for a Unix path too, because stoi throws on other text.
// The call consumes that line, so a later peer.line() returns the next one.
uint16_t portOf(PyPeer& peer) {
  return static_cast<uint16_t>(std::stoi(peer.line()));
}

TEST_P(StreamScenario, ConnectEchoAndHalfClose) {
  PyPeer peer({"echo", GetParam().name, peerHost("echo")});
  auto t = waitFor(connect(address(portOf(peer))));
  // More than the socket buffers hold, so part of it has to queue.
  const auto data = pattern(3 << 20);
  auto written = write(t, data.data(), static_cast<int64_t>(data.size()));
  // The half-close is issued while the write may still be queued. It must take effect behind those
  // bytes, or the peer would count fewer than 3 << 20 = 3145728 of them.
  auto half = shutdownWait(t);
  // This read runs until the peer ends its side. It is awaited before the write, so that a peer
  // which echoes as it receives is not blocked by an echo nobody collects.
  auto echoed = waitFor(read(t));
  EXPECT_EQ(waitFor(written), static_cast<int64_t>(data.size()));
  waitFor(half);
  EXPECT_TRUE(t->state.contains(TransportState::WriteEof));
  EXPECT_EQ(echoed, data);
  EXPECT_EQ(peer.line(), std::to_string(data.size()));
  // After the half-close a new write fails rather than being queued, and the error's type tells
  // this apart from a write on a closed transport.
  auto again = write(t, std::string("late"));
  EXPECT_EQ(failureOf(again), "Transport connection is already dropped!");
  EXPECT_STREQ(testing::errorName(again).c_str(), "TransportUseEofError");
  waitFor(closeWait(t));
  EXPECT_EQ(peer.wait(), 0);
}

TEST_P(StreamScenario, AcceptAndEchoToAClient) {
  std::string host = peerHost("server");
  // The server is bound before the peer starts, so the client finds a listener. Port 0 lets the
  // system choose, and the next line reads the choice back for the client's arguments.
  auto server = createStreamServer(address(0));
  uint16_t port = isUnix() ? 0 : localAddress(*server).port;
  const size_t size = 1 << 20;
  PyPeer peer({"client", GetParam().name, host, std::to_string(port), std::to_string(size)});
  auto t = waitFor(accept(server));
  // This returns only once the client has ended its sending side. The write below then shows that
  // the opposite direction still carries data.
  auto got = waitFor(read(t));
  EXPECT_EQ(got, pattern(size));
  EXPECT_EQ(waitFor(write(t, got)), static_cast<int64_t>(size));
  waitFor(shutdownWait(t));
  EXPECT_EQ(peer.line(), "ok " + std::to_string(size));
  waitFor(closeWait(t));
  waitFor(closeWait(server));
  EXPECT_EQ(peer.wait(), 0);
}

TEST_P(StreamScenario, PeerResetEndsTheStreamAndDropsWrites) {
  // More than the socket buffers take, so that both writes are still queued
  // when the peer resets: they end with 0, not with an error.
  const auto big = pattern(32 << 20);
  PyPeer peer({"reset", GetParam().name, peerHost("reset")});
  auto t = waitFor(connect(address(portOf(peer))));
  auto a = write(t, big.data(), static_cast<int64_t>(big.size()));
  auto b = write(t, std::string("tail"));
  // A precondition for the rest: had the small write already gone out, its result would be 4 and
  // the check for 0 below would say nothing about dropped writes.
  ASSERT_FALSE(b.finished());
  char buf[16];
  // The reset reaches the reader as an ordinary end of stream: zero bytes, atEof() true and no
  // ReadError state.
  EXPECT_EQ(waitFor(readOnce(t, buf, sizeof buf)), 0);
  EXPECT_TRUE(atEof(*t));
  EXPECT_FALSE(t->state.contains(TransportState::ReadError));
  EXPECT_EQ(waitFor(a), 0);
  EXPECT_EQ(waitFor(b), 0);
  EXPECT_TRUE(t->state.contains(TransportState::WriteEof));
  // The queued writes ended quietly with 0, but the WriteEof state they leave behind makes a new
  // write fail, with the same message as after a local half-close.
  EXPECT_EQ(failureOf(write(t, std::string("more"))), "Transport connection is already dropped!");
  EXPECT_EQ(peer.wait(), 0);
  waitFor(closeWait(t));
}

TEST_P(StreamScenario, FullBufferPushesBackOnThePeer) {
  const size_t size = 8 << 20;
  PyPeer peer({"flood", GetParam().name, peerHost("flood"), std::to_string(size)});
  auto t = waitFor(connect(address(portOf(peer))));
  // One read gets the loop going; then nobody reads for a while.
  char first;
  ASSERT_EQ(waitFor(readOnce(t, &first, 1)), 1);
  waitFor(sleepAsync(milliseconds(200)));
  // With no reader the loop fills the transport's buffer exactly to its capacity and then pauses.
  // It must not grow the buffer or drop bytes, so the remainder stays in the kernel, where it
  // slows the sender.
  EXPECT_EQ(t->buffer.len(), t->buffer.capacity());
  EXPECT_TRUE(t->state.contains(TransportState::ReadPaused));
  int queued = 0;
  // FIONREAD reports how many received bytes wait unread in the socket, which is the part the
  // paused loop has left there.
  ASSERT_EQ(ioctl(t->fd, FIONREAD, &queued), 0);
  EXPECT_GT(queued, 0) << "the kernel holds what the paused loop did not take";
  auto rest = waitFor(read(t));
  // One byte went to the first read, so 8388608 - 1 = 8388607 remain, and the comparison below
  // starts at the second byte of the pattern. Any loss or repetition around the pause would shift
  // it.
  EXPECT_EQ(rest.size() + 1, size);
  auto expected = pattern(size);
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), expected.begin() + 1));
  EXPECT_EQ(peer.line(), "sent");
  waitFor(closeWait(t));
  EXPECT_EQ(peer.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Families, StreamScenario,
                         ::testing::Values(Family{"4", "127.0.0.1"}, Family{"6", "::1"},
                                           Family{"unix", ""}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the name
                           // is built from the short family text: "4" becomes IPv4 and "unix"
                           // becomes Unix.
                           std::string n = info.param.name;
                           return n == "unix" ? std::string("Unix") : "IPv" + n;
                         });

// ---- both ends in the test ----

struct Pair {
  Rc<StreamServer> server;
  Rc<StreamTransport> client, accepted;
};

// Connects a client to a fresh server on a port the system picks. The accept is issued first and
// awaited last, since it can finish only once the client has connected. The server stays open in
// the pair, and closeAll() closes all three.
Pair connectedPair(const char* host = "127.0.0.1") {
  Pair p;
  p.server = createStreamServer(initTAddress(host, 0));
  auto a = accept(p.server);
  p.client = waitFor(connect(localAddress(*p.server)));
  p.accepted = waitFor(a);
  return p;
}

void closeAll(Pair& p) {
  // Empty handles are skipped. A transport the test has already closed may be passed again, as
  // closeWait() accepts one that is closing or closed.
  for (auto* t : {&p.client, &p.accepted})
    if (*t) waitFor(closeWait(*t));
  waitFor(closeWait(p.server));
}

// The count includes the descriptor that the directory iterator itself holds open while it walks.
// That extra one is there each time, so only the difference between two calls means anything.
int openDescriptors() {
  auto it = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<int>(std::distance(begin(it), end(it)));
}

// The OS error code a failed future carries; -1 when it is not a TransportOsError.
template <class F>
int osCode(const F& fut) {
  try {
    // Rethrowing is how the concrete type behind a stored exception is recovered. The future must
    // already have failed, because rethrowing a null exception pointer is undefined.
    std::rethrow_exception(fut.error());
  } catch (const TransportOsError& e) {
    return e.code.value;
  } catch (...) {
  }
  return -1;
}

// The future is taken by value, so the coroutine keeps its own handle to it. The vector is only
// pointed to and must outlive the coroutine.
Future<void, Raises<>> noteWhenDone(Future<int64_t, TransportErrors> f, std::vector<int>* order,
                                    int id) {
  co_await awaitFinished(f);
  order->push_back(id);
}

using StreamTransportTest = testing::TransportTest;

TEST_F(StreamTransportTest, QueuedWritesCompleteInIssueOrder) {
  Pair p = connectedPair();
  const auto big = pattern(4 << 20);
  std::vector<int> order;
  auto first = write(p.client, big.data(), static_cast<int64_t>(big.size()));
  // The vector here and the string below are temporaries that are gone when their statements end,
  // while the writes are still queued. These overloads therefore have to keep the data themselves.
  auto second = write(p.client, std::vector<uint8_t>(big.begin(), big.begin() + 1000));
  auto third = write(p.client, std::string("end"));
  EXPECT_FALSE(first.finished());
  EXPECT_EQ(p.client->queue.size(), 3u);
  // The watchers are started in the order 3, 2, 1, so a result of 1, 2, 3 must come from the
  // writes completing in that order and not from the order of registration.
  auto n3 = noteWhenDone(third, &order, 3);
  auto n2 = noteWhenDone(second, &order, 2);
  auto n1 = noteWhenDone(first, &order, 1);
  std::vector<uint8_t> got(big.size() + 1003);
  // The read has to be running before the writes are awaited. With nobody draining the accepted
  // end, the 4 MiB write would never finish and the two behind it would never start.
  auto r = readExactly(p.accepted, got.data(), static_cast<int64_t>(got.size()));
  waitFor(allFutures(n1, n2, n3));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(waitFor(first), static_cast<int64_t>(big.size()));
  EXPECT_EQ(waitFor(second), 1000);
  EXPECT_EQ(waitFor(third), 3);
  waitFor(r);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin()));
  EXPECT_TRUE(std::equal(big.begin(), big.begin() + 1000, got.begin() + big.size()));
  EXPECT_EQ(std::string(got.end() - 3, got.end()), "end");
  closeAll(p);
}

// The write queue is taken by the first write that has to wait and given back
// once the backlog has gone out, so a connection that was held back once does
// not keep room for its longest backlog.
TEST_F(StreamTransportTest, DrainedWriteQueueGivesItsRoomBack) {
  Pair p = connectedPair();
  // A connection that has never had to wait holds no queue storage at all, which is also the state
  // the test expects to return to at the end.
  EXPECT_EQ(p.client->queue.capacity(), 0u);
  const auto big = pattern(4 << 20);
  std::vector<Future<int64_t, TransportErrors>> writes;
  writes.push_back(write(p.client, big.data(), static_cast<int64_t>(big.size())));
  for (int i = 0; i < 40; ++i) writes.push_back(write(p.client, std::string("x")));
  // One large write plus 40 small ones makes 41 entries. None can leave before the large one, so
  // the queue must have had room for them all at once.
  EXPECT_GE(p.client->queue.capacity(), 41u);
  std::vector<uint8_t> got(big.size() + 40);
  waitFor(readExactly(p.accepted, got.data(), static_cast<int64_t>(got.size())));
  // Every write is awaited before the capacity is checked again. The reader having all the bytes
  // does not by itself mean that the sender has finished its bookkeeping.
  for (auto& w : writes) EXPECT_GT(waitFor(w), 0);
  EXPECT_EQ(p.client->queue.capacity(), 0u);
  closeAll(p);
}

TEST_F(StreamTransportTest, CancelledWriteStillSendsItsOwnCopy) {
  Pair p = connectedPair();
  auto filler = pattern(4 << 20);
  auto first = write(p.client, filler.data(), static_cast<int64_t>(filler.size()));
  std::vector<uint8_t> mine(5000, 'm');
  auto cancelled = write(p.client, mine.data(), static_cast<int64_t>(mine.size()));
  // Cancelling ends the caller's future but must not take the bytes out of the stream. The 4 MiB
  // write ahead is still in progress, so these 5000 bytes have not been sent yet.
  waitFor(cancelAndWait(cancelled));
  EXPECT_TRUE(cancelled.cancelled());
  // The caller may reuse its memory at once.
  std::fill(mine.begin(), mine.end(), 'X');
  // Changing the bytes and then releasing the memory covers both ways a borrowed pointer could
  // show: as 'X' in the received data or as a read of freed memory.
  mine.clear();
  mine.shrink_to_fit();
  auto after = write(p.client, std::string("!"));
  // The stream carries the 4194304 filler bytes, then 5000 from the cancelled write and 1 from the
  // last, hence + 5001. If the cancelled bytes were dropped, the exact read would wait for data
  // that never comes.
  std::vector<uint8_t> got(filler.size() + 5001);
  waitFor(readExactly(p.accepted, got.data(), static_cast<int64_t>(got.size())));
  EXPECT_EQ(waitFor(after), 1);
  EXPECT_EQ(waitFor(first), static_cast<int64_t>(filler.size()));
  EXPECT_EQ(std::string(got.begin() + static_cast<long>(filler.size()), got.end()),
            std::string(5000, 'm') + "!");
  closeAll(p);
}

TEST_F(StreamTransportTest, CloseFailsQueuedWritesAndWakesTheReader) {
  Pair p = connectedPair();
  auto big = pattern(4 << 20);
  auto a = write(p.client, big.data(), static_cast<int64_t>(big.size()));
  auto b = write(p.client, std::string("b"));
  char buf[4];
  auto r = readOnce(p.client, buf, 4);
  steps(1);
  close(p.client);
  close(p.client);  // a second close does nothing
  EXPECT_EQ(failureOf(a), "Transport is already closed!");
  EXPECT_EQ(failureOf(b), "Transport is already closed!");
  EXPECT_EQ(failureOf(r), "Attempt to read data from closed stream");
  EXPECT_EQ(failureOf(write(p.client, std::string("c"))), "Transport is already closed!");
  EXPECT_EQ(failureOf(shutdownWait(p.client)), "Transport is already closed!");
  // Closing had started, so closeWait does not wait for the descriptor.
  auto cw = closeWait(p.client);
  EXPECT_TRUE(cw.finished());
  // Since closeWait() returned early, join() is the call that waits for the closing itself to end.
  waitFor(join(p.client));
  closeAll(p);
}

TEST_F(StreamTransportTest, HalfCloseWaitsForQueuedWrites) {
  Pair p = connectedPair();
  auto big = pattern(4 << 20);
  auto w = write(p.client, big.data(), static_cast<int64_t>(big.size()));
  auto half = shutdownWait(p.client);
  // Reading to the end of the stream checks both sides of the rule: the end must arrive, and only
  // after all 4194304 queued bytes.
  auto got = waitFor(read(p.accepted));
  EXPECT_EQ(got.size(), big.size());
  waitFor(half);
  EXPECT_EQ(waitFor(w), static_cast<int64_t>(big.size()));
  // The other direction still works after the half-close.
  EXPECT_EQ(waitFor(write(p.accepted, std::string("back"))), 4);
  char buf[4];
  waitFor(readExactly(p.client, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "back");
  closeAll(p);
}

TEST_F(StreamTransportTest, ConnectRefusedLeavesNothingOpen) {
  auto server = createStreamServer(initTAddress("127.0.0.1", 0));
  // The address is saved while the server is open. Once the server is closed nobody listens on
  // that port, so the kernel answers with a refusal.
  TransportAddress gone = localAddress(*server);
  waitFor(closeWait(server));
  // Counted after the server is gone, so that its descriptor does not enter the comparison and
  // only the failed connect's socket could change the number.
  int before = openDescriptors();
  auto c = connect(gone);
  EXPECT_EQ(failureOf(c), "(111) Connection refused");
  EXPECT_EQ(osCode(c), ECONNREFUSED);
  // Gives the loop a few turns, in case the socket is closed slightly later than the failure is
  // reported.
  steps(2);
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(StreamTransportTest, UnixConnectToAFullBacklogFailsAtOnce) {
  std::string path = unixPath("full");
  std::filesystem::remove(path);
  // A backlog of 0 makes the listener's queue fill after very few connections, and the test never
  // accepts one. The -1 stands for no descriptor of the caller's, so the server makes its own
  // socket.
  auto server = createStreamServer(TransportAddress::unixPath(path), {}, -1, 0);
  std::vector<Rc<StreamTransport>> open;
  std::string failure;
  // Sixteen attempts are only a ceiling; the loop ends at the first failure. If none failed, the
  // text would stay empty and the check after the loop would report it.
  for (int i = 0; i < 16 && failure.empty(); ++i) {
    auto c = connect(TransportAddress::unixPath(path));
    ASSERT_TRUE(c.finished()) << "a Unix connect never waits";
    if (c.completed())
      open.push_back(c.value());
    else
      failure = testing::errorText(c);
  }
  EXPECT_EQ(failure, "(11) Resource temporarily unavailable");
  for (auto& t : open) waitFor(closeWait(t));
  waitFor(closeWait(server));
  std::filesystem::remove(path);
}

TEST_F(StreamTransportTest, CancelledConnectClosesItsSocket) {
  // A listener that never accepts: once its queue is full, new handshakes
  // stall, and a connect stays pending until it is cancelled.
  auto server = createStreamServer(initTAddress("127.0.0.1", 0), {}, -1, 0);
  std::vector<Rc<StreamTransport>> filled;
  Future<Rc<StreamTransport>, TransportErrors> pending;
  for (int i = 0; i < 8; ++i) {
    auto c = connect(localAddress(*server));
    // A connect that has not finished within 100 ms is taken to be stalled. The nap is cancelled
    // either way, so that no timer outlives its round.
    auto nap = sleepAsync(milliseconds(100));
    (void)waitFor(race(c, nap));
    waitFor(cancelAndWait(nap));
    if (!c.finished()) {
      pending = c;
      break;
    }
    filled.push_back(waitFor(c));
  }
  // A future that was never assigned tests as false, which here means that all eight connects went
  // through and there is nothing to cancel.
  if (!pending) GTEST_SKIP() << "the kernel completed every handshake";
  // Unlike the refused connect, this count is taken while the pending socket is open, so a correct
  // cancellation leaves exactly one descriptor fewer.
  int before = openDescriptors();
  waitFor(cancelAndWait(pending));
  EXPECT_TRUE(pending.cancelled());
  EXPECT_EQ(openDescriptors(), before - 1);
  for (auto& t : filled) waitFor(closeWait(t));
  waitFor(closeWait(server));
}

TEST_F(StreamTransportTest, MappedAddressesAndLocalBinding) {
  RAVO_REQUIRE(isAvailable(AddressFamily::IPv6), "IPv6 is not available on this host");
  auto server = createStreamServer(initTAddress("127.0.0.1", 0));
  uint16_t port = localAddress(*server).port;
  struct Case {
    const char* name;
    TransportAddress local;
    DualStackType dualstack;
    std::string remote;
  } cases[] = {
      {"bound to [::] with Auto", AnyAddress6, DualStackType::Auto,
       "127.0.0.1:" + std::to_string(port)},
      {"not bound", TransportAddress{}, DualStackType::Auto,
       "[::ffff:7f00:1]:" + std::to_string(port)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = accept(server);
    auto t = waitFor(connect(initTAddress("::ffff:127.0.0.1", port), DefaultStreamBufferSize,
                             nullptr, c.local, {SocketFlags::TcpNoDelay}, c.dualstack));
    auto peer = waitFor(a);
    EXPECT_EQ(toString(remoteAddress(*t)), c.remote);
    EXPECT_EQ(remoteAddress(*t), remoteAddress(*t));
    EXPECT_EQ(remoteAddress(*peer).port, localAddress(*t).port);
    waitFor(closeWait(t));
    waitFor(closeWait(peer));
  }
  waitFor(closeWait(server));
}

// ---- the server ----

using StreamServerTest = testing::TransportTest;

TEST_F(StreamServerTest, PortZeroPicksOne) {
  auto server = createStreamServer(initTAddress("127.0.0.1", 0), {ServerFlags::ReuseAddr});
  EXPECT_NE(localAddress(*server).port, 0);
  EXPECT_EQ(host(localAddress(*server)), "127.0.0.1");
  EXPECT_EQ(server->status, ServerStatus::Starting);
  EXPECT_EQ(server->bufferSize, DefaultStreamBufferSize);
  auto cw = closeWait(server);
  // Closing takes at least one turn of the loop, so the first closeWait() is still pending. Once
  // the server is closed, another call finishes at once.
  EXPECT_FALSE(cw.finished());
  waitFor(cw);
  EXPECT_TRUE(closed(*server));
  EXPECT_TRUE(closeWait(server).finished());
}

TEST_F(StreamServerTest, UnixPathReuse) {
  std::string path = unixPath("srv");
  std::filesystem::remove(path);
  {
    // A socket file left by an earlier run is replaced.
    int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage sa{};
    socklen_t len = 0;
    toSAddr(TransportAddress::unixPath(path), sa, len);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&sa), len), 0);
    // Closing a bound Unix socket does not remove its file, so the path stays occupied by a socket
    // nobody serves.
    closeFd(stale);
    auto server = createStreamServer(TransportAddress::unixPath(path));
    EXPECT_EQ(toString(localAddress(*server)), path);
    auto a = accept(server);
    auto c = waitFor(connect(TransportAddress::unixPath(path)));
    auto s = waitFor(a);
    waitFor(closeWait(c));
    waitFor(closeWait(s));
    waitFor(closeWait(server));
  }
  {
    // Any other kind of file at the path is left alone.
    std::filesystem::remove(path);
    // The path is cleared first so that fopen creates a regular file. The server must then report
    // EADDRINUSE and leave the contents as they were.
    FILE* f = fopen(path.c_str(), "w");
    fputs("keep me", f);
    fclose(f);
    try {
      (void)createStreamServer(TransportAddress::unixPath(path));
      ADD_FAILURE() << "bound over a regular file";
    } catch (const TransportOsError& e) {
      EXPECT_EQ(e.code.value, EADDRINUSE);
    }
    EXPECT_EQ(testing::readFile(path), "keep me");
  }
  std::filesystem::remove(path);
}

TEST_F(StreamServerTest, AcceptOnStoppedAndClosedServers) {
  auto server = createStreamServer(initTAddress("127.0.0.1", 0));
  auto pending = accept(server);
  stop(*server);
  EXPECT_EQ(server->status, ServerStatus::Stopped);
  // Stopping does not close the listening socket, so the kernel still completes this handshake,
  // while the accept issued before the stop fails and takes no connection.
  auto c = waitFor(connect(localAddress(*server)));
  EXPECT_EQ(failureOf(pending), "Server is already closed!");
  EXPECT_STREQ(testing::errorName(pending).c_str(), "TransportUseClosedError");
  // The connection stayed in the kernel's queue.
  auto raw = acceptConn(server->sock, nullptr, nullptr, {DescriptorFlag::CloseOnExec});
  ASSERT_TRUE(raw.isOk());
  closeFd(raw.value());
  auto waiting = accept(server);
  close(server);
  EXPECT_EQ(failureOf(waiting), "Server is already closed!");
  EXPECT_EQ(failureOf(accept(server)), "Server is already closed!");
  waitFor(join(server));
  waitFor(closeWait(c));
}

TEST_F(StreamServerTest, CancelledAcceptLeavesTheServerUsable) {
  auto server = createStreamServer(initTAddress("127.0.0.1", 0));
  auto first = accept(server);
  waitFor(cancelAndWait(first));
  EXPECT_TRUE(first.cancelled());
  auto c = waitFor(connect(localAddress(*server)));
  // No accept is outstanding during these turns. If the cancelled one had left its watch behind,
  // it could take the connection here and the second accept would find nothing.
  steps(3);
  auto second = accept(server);
  auto s = waitFor(second);
  EXPECT_EQ(remoteAddress(*s), localAddress(*c));
  waitFor(closeWait(c));
  waitFor(closeWait(s));
  waitFor(closeWait(server));
}

TEST_F(StreamServerTest, DualStackServerReportsIPv4Clients) {
  RAVO_REQUIRE(isAvailable(AddressFamily::IPv6), "IPv6 is not available on this host");
  struct Case {
    DualStackType dualstack;
    bool v4Mapped;
  } cases[] = {{DualStackType::Auto, true},
               {DualStackType::Enabled, true},
               {DualStackType::Disabled, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.dualstack));
    auto server = createStreamServer(AnyAddress6, {}, -1, 16, 0, nullptr, {}, nullptr, c.dualstack);
    EXPECT_EQ(server->flags.contains(ServerFlags::V4Mapped), c.v4Mapped);
    uint16_t port = localAddress(*server).port;
    if (c.v4Mapped) {
      auto a = accept(server);
      auto client = waitFor(connect(initTAddress("127.0.0.1", port)));
      auto s = waitFor(a);
      // The client's own IPv4 address must match, so the server has to turn the mapped form it
      // gets from an IPv6 socket back into plain IPv4.
      EXPECT_EQ(remoteAddress(*s), localAddress(*client));
      EXPECT_EQ(remoteAddress(*s).family, AddressFamily::IPv4);
      waitFor(closeWait(client));
      waitFor(closeWait(s));
    } else {
      // An IPv6-only server leaves the IPv4 port free for anyone on this busy
      // host; a socket bound there and not listening keeps it refusing.
      int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(port);
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The refusal is checked only when this bind succeeds. If another process holds the IPv4
      // port, it may well be listening, and the connect would then reach it.
      if (::bind(holder, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
        EXPECT_EQ(failureOf(connect(initTAddress("127.0.0.1", port))),
                  "(111) Connection refused");
      }
      ::close(holder);
    }
    waitFor(closeWait(server));
  }
}

TEST_F(StreamServerTest, AdoptsACallersSocketAndInitCallback) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // blocking and inheritable on purpose
  Rc<StreamTransport> made;
  // The callback keeps the transport it returns, so the test can check that accept() hands out
  // that very object. The server's 65536 byte buffer size must apply to it as well.
  auto server = createStreamServer(
      initTAddress("127.0.0.1", 0), {}, fd, 2147483647, 65536, nullptr,
      [&made](Rc<StreamServer>, AsyncFD) { return made = makeRc<StreamTransport>(); });
  EXPECT_EQ(server->sock, fd);
  auto a = accept(server);
  auto c = waitFor(connect(localAddress(*server)));
  auto s = waitFor(a);
  EXPECT_EQ(s, made);
  EXPECT_EQ(s->buffer.capacity(), 65536u);
  waitFor(closeWait(c));
  waitFor(closeWait(s));
  waitFor(closeWait(server));
}

TEST_F(StreamServerTest, FlagsSetSocketOptionsAndSocketsAreCloseOnExec) {
  auto server =
      createStreamServer(initTAddress("127.0.0.1", 0),
                         {ServerFlags::ReuseAddr, ServerFlags::ReusePort, ServerFlags::TcpNoDelay});
  EXPECT_EQ(intOption(server->sock, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(intOption(server->sock, SOL_SOCKET, SO_REUSEPORT), 1);
  EXPECT_EQ(intOption(server->sock, IPPROTO_TCP, TCP_NODELAY), 1);
  auto a = accept(server);
  auto c = waitFor(connect(localAddress(*server), DefaultStreamBufferSize, nullptr, {},
                           {SocketFlags::TcpNoDelay, SocketFlags::ReuseAddr}));
  auto s = waitFor(a);
  EXPECT_EQ(intOption(c->fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption(c->fd, SOL_SOCKET, SO_REUSEADDR), 1);
  // The flag is checked on the listening, connecting and accepted sockets alike, as an accepted
  // socket does not inherit it from its listener.
  for (int fd : {server->sock, c->fd, s->fd}) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  waitFor(closeWait(c));
  waitFor(closeWait(s));
  waitFor(closeWait(server));
}

TEST(StreamServerDeathTest, BacklogRange) {
  // Both ends of the range come back unchanged. The nearest values outside it, -1 and 2147483647 +
  // 1, end the process.
  EXPECT_EQ(getBacklogSize(2147483647), 2147483647);
  EXPECT_EQ(getBacklogSize(0), 0);
  EXPECT_DEATH((void)getBacklogSize(-1), "backlog must be in 0 .. 2147483647");
  EXPECT_DEATH((void)getBacklogSize(2147483648), "backlog must be in 0 .. 2147483647");
}

// Death tests of this scope run in a fresh process (the "threadsafe" style
// re-runs the binary), so a child has an event loop of its own rather than the
// parent's epoll instance.
class FreshProcessDeathTests {
 public:
  FreshProcessDeathTests() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  ~FreshProcessDeathTests() { GTEST_FLAG_SET(death_test_style, saved_); }

 private:
  // This initializer runs before the constructor's body, so it holds the style from before the
  // change, and the destructor puts that back for later tests.
  std::string saved_ = GTEST_FLAG_GET(death_test_style);
};

// accept4 failing with each errno.
TEST(StreamServerFaultDeathTest, AcceptErrors) {
  FreshProcessDeathTests fresh;
  struct Case {
    int error;
    const char* text;  // null: the accept keeps waiting
  } cases[] = {
      {EAGAIN, nullptr},
      {ECONNABORTED, nullptr},
      {EMFILE, "[EMFILE] Too many open files in the process"},
      {ENFILE, "[ENFILE] Too many open files in system"},
      {ENOBUFS, "[ENOBUFS] No buffer space available"},
      {ENOMEM, "[ENOMEM] Not enough memory availble"},
      {EPERM, "[EPERM] Firewall rules forbid connection"},
      {ETIMEDOUT, "[ETIMEDOUT] Operation has been timed out"},
      {EPROTO, "(71) Protocol error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    testing::expectInChild([&c] {
      auto server = createStreamServer(initTAddress("127.0.0.1", 0));
      // The fault is set inside the child, after the server exists, so it affects accept4 there
      // and not the parent process.
      testing::failSyscall(SYS_accept4, c.error);
      auto a = accept(server);
      auto client = waitFor(connect(localAddress(*server)));
      bool finished = waitFor(withTimeout(a, milliseconds(100)));
      // For the errors without text, success means the accept is still pending after 100 ms: the
      // server has to ignore the failure and keep waiting.
      if (!c.text) return !finished;
      return finished && testing::errorText(a) == c.text;
    });
  }
}

TEST(StreamConnectFaultDeathTest, NoDescriptorsLeft) {
  FreshProcessDeathTests fresh;
  testing::expectInChild([] {
    // Created before the fault is set, because the server needs socket(2) itself.
    auto server = createStreamServer(initTAddress("127.0.0.1", 0));
    // The sanitizers need descriptors of their own, so only socket(2) runs out.
    testing::failSyscall(SYS_socket, EMFILE);
    auto c = connect(localAddress(*server));
    return c.failed() && testing::errorText(c) == "Too many open transports" &&
           testing::errorName(c) == "TransportTooManyError";
  });
}

// ---- a thread that ends with its loop busy ----

// Counts its own destruction.
struct Witness {
  int* freed;
  // Held as a local of a coroutine, this runs when the coroutine's frame is destroyed, even if the
  // body never gets past its co_await.
  ~Witness() { ++*freed; }
};

class CountedTransport : public StreamTransport {
 public:
  explicit CountedTransport(int* freed) : freed_(freed) {}
  ~CountedTransport() override { ++*freed_; }

 private:
  int* freed_;
};

// The frame owns both a handle to the transport and the buffer of the pending read, so tearing it
// down has to end the read before that memory goes away.
Future<void, Raises<>> readsForever(Rc<StreamTransport> t, int* freed) {
  Witness w{freed};
  uint8_t buf[16];
  auto read = readOnce(t, buf, sizeof buf);
  co_await awaitFinished(read);
}

Future<void, Raises<>> sleepsForever(int* freed) {
  Witness w{freed};
  co_await awaitFinished(sleepAsync(hours(1)));
}

// The thread ends without closing anything: its loop's teardown must free the
// suspended tasks and close every transport, server and socket they used.
TEST(LoopTeardownCrossThread, AThreadThatEndsFreesItsTasksAndClosesItsDescriptors) {
  int before = openDescriptors();
  int freed = 0;
  std::thread node([&freed] {
    Pair p = connectedPair();
    auto pending = accept(p.server);
    PipeEnds ends = createAsyncPipe();
    auto piped = fromPipe(ends.read, makeRc<CountedTransport>(&freed));
    // The write end is kept open on purpose. Closing it would end the stream, and the read on the
    // other end would finish instead of staying suspended.
    auto writeEnd = fromPipe(ends.write);
    auto udp = newDatagramTransport(
        [](Rc<DatagramTransport>, TransportAddress) -> Future<void> { co_return; }, AnyAddress,
        initTAddress("127.0.0.1", 0));
    auto a = readsForever(p.client, &freed);
    auto b = readsForever(piped, &freed);
    auto c = sleepsForever(&freed);
    testing::steps(2);
  });
  // The join comes before the counter is read. It orders the thread's writes ahead of the check,
  // which is why a plain int is enough.
  node.join();
  EXPECT_EQ(freed, 4) << "three suspended bodies and one transport";
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace ravo

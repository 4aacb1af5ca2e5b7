/*
 * Runs datagram transports over real loopback sockets and checks what the receive callback sees,
 * how sends are queued and finished, and what closing does to both. A typical test pairs a
 * receiver whose callback records into a shared Inbox with a sender, both bound to port 0, and
 * reads the port the kernel chose back through boundPort. The tests drive the event loop
 * themselves: they send, poll until a deadline, assert, then wait for the transports to close. The
 * callback tests also swap the log writer for a capturing one, because a failing callback shows up
 * in the log and not in any future the test holds.
 */
#include "dravent/transports/datagram.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dravent/transports/ipnet.h"
#include "foundation/quillspire/log.h"
#include "transport_support.h"
#include "test_support.h"

namespace ravo {
namespace {

using testing::failureOf;
using testing::intOption;
using testing::steps;

// What a receiving transport saw: each datagram with its sender.
struct Inbox : RcObject {
  std::vector<std::string> messages;
  // Gets one entry per callback call, whether a message or an error followed, so its size is the
  // count that awaitInbox waits on.
  std::vector<TransportAddress> senders;
  std::vector<std::string> errors;
};

// The lambda holds the Rc by value, so a temporary inbox passed in by a test lives as long as the
// callback does.
DatagramCallback collect(Rc<Inbox> inbox) {
  return [inbox](Rc<DatagramTransport> t, TransportAddress sender) -> Future<void> {
    // Recorded before getMessage, which throws when the call reports a receive error; the call is
    // counted either way.
    inbox->senders.push_back(sender);
    try {
      auto m = getMessage(*t);
      inbox->messages.emplace_back(m.begin(), m.end());
    } catch (const TransportError& e) {
      inbox->errors.push_back(e.msg());
    }
    return Future<void>::completedVoid();
  };
}

// Sends every datagram back to where it came from.
Future<void> echo(Rc<DatagramTransport> t, TransportAddress sender) {
  // Replies from the socket that received the datagram, so the client sees the server's bound port
  // as the sender. An empty message is echoed as an empty datagram.
  co_await sendTo(t, sender, getMessage(*t));
}

// Tests bind to port 0 to avoid clashes, so the real port has to be asked from the kernel while
// the descriptor is still open. EXPECT is used because ASSERT cannot appear in a function that
// returns a value.
uint16_t boundPort(const DatagramTransport& t) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  EXPECT_EQ(getsockname(t.fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  TransportAddress a;
  fromSAddr(sa, len, a);
  return a.port;
}

// Drives the loop until the inbox holds `n` entries (or a second has passed).
void awaitInbox(const Rc<Inbox>& inbox, size_t n) {
  // Running out of time is no failure here; the caller's next assertion on the inbox reports it.
  Moment until = fromNow(seconds(1));
  while (inbox->senders.size() < n && now() < until) waitFor(sleepAsync(milliseconds(1)));
}

std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

using DatagramTest = testing::TransportTest;

// Each row sends "ping" and an empty datagram from client to server and reads both echoes back, so
// both directions of a family pairing are covered.
TEST_F(DatagramTest, RoundTripsOverEachFamily) {
  struct Case {
    const char* name;
    TransportAddress serverLocal, clientLocal;
    const char* target;       // the client sends to this host at the server's port
    std::string replySender;  // how the client sees the reply's sender (host part)
    bool needsV6;
  } cases[] = {
      {"IPv4", initTAddress("127.0.0.1", 0), initTAddress("127.0.0.1", 0), "127.0.0.1", "127.0.0.1",
       false},
      {"IPv6", initTAddress("::1", 0), initTAddress("::1", 0), "::1", "[::1]", true},
      {"IPv4 client, dual-stack server", AnyAddress6, initTAddress("127.0.0.1", 0), "127.0.0.1",
       "127.0.0.1", true},
      {"dual-stack client to IPv4", initTAddress("127.0.0.1", 0), AnyAddress6, "127.0.0.1",
       "127.0.0.1", true},
      {"dual-stack client to mapped form", initTAddress("127.0.0.1", 0), AnyAddress6,
       "::ffff:127.0.0.1", "127.0.0.1", true},
  };
  ravo::testing::MissingRows noV6{"no IPv6 on loopback"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows that need IPv6 are left out on a host without it, while the plain IPv4 row runs
    // regardless.
    if (noV6.leaveOut(c.needsV6 && !ravo::testing::ipv6Loopback(), c.name)) continue;
    auto server = newDatagramTransport(&echo, TransportAddress{}, c.serverLocal);
    auto inbox = makeRc<Inbox>();
    auto client = newDatagramTransport(collect(inbox), TransportAddress{}, c.clientLocal);
    // The host comes from the row and not from the server's own address, since a server bound to
    // the wildcard has no single address to send to.
    auto to = initTAddress(c.target, boundPort(*server));
    waitFor(sendTo(client, to, bytes("ping")));
    // A datagram of zero length is a real message in UDP and must reach the callback as one,
    // unlike a zero-byte read on a stream.
    waitFor(sendTo(client, to, std::vector<uint8_t>{}));
    awaitInbox(inbox, 2);
    // ASSERT, because senders[0] below must exist.
    ASSERT_EQ(inbox->messages, (std::vector<std::string>{"ping", ""}));
    EXPECT_EQ(host(inbox->senders[0]), c.replySender);
    EXPECT_EQ(inbox->senders[0].port, boundPort(*server));
    waitFor(closeWait(client));
    waitFor(closeWait(server));
  }
  RAVO_MISSING_ROWS(noV6);
}

TEST_F(DatagramTest, LongDatagramsAreCutToTheBuffer) {
  auto inbox = makeRc<Inbox>();
  // The -1 asks for a new socket instead of adopting one, and the final 1024 is the receive buffer
  // size, which bounds the message length.
  auto rx = newDatagramTransport(collect(inbox), TransportAddress{}, initTAddress("127.0.0.1", 0),
                                 -1, {}, nullptr, nullptr, 1024);
  auto tx = newDatagramTransport(collect(makeRc<Inbox>()), TransportAddress{},
                                 initTAddress("127.0.0.1", 0));
  auto big = testing::pattern(2000);
  waitFor(sendTo(tx, initTAddress("127.0.0.1", boundPort(*rx)), big.data(), 2000));
  awaitInbox(inbox, 1);
  ASSERT_EQ(inbox->messages.size(), 1u);
  // Of the 2000 bytes sent, the first 1024 arrive as one message. The other 976 are lost with that
  // datagram and do not show up as a second one.
  EXPECT_EQ(inbox->messages[0], std::string(big.begin(), big.begin() + 1024));
  EXPECT_EQ(getMessage(*rx).size(), 1024u) << "the last datagram stays readable";
  waitFor(closeWait(tx));
  waitFor(closeWait(rx));
}

TEST_F(DatagramTest, ReceiveErrorIsReportedOnce) {
  // A connected socket learns from ICMP that nobody listens at the far end.
  auto gone = newDatagramTransport(collect(makeRc<Inbox>()), TransportAddress{},
                                   initTAddress("127.0.0.1", 0));
  // Read before closing, as getsockname needs the open descriptor. Once closed, the port has no
  // socket behind it to take a datagram.
  uint16_t port = boundPort(*gone);
  waitFor(closeWait(gone));
  auto inbox = makeRc<Inbox>();
  auto remote = initTAddress("127.0.0.1", port);
  auto t = newDatagramTransport(collect(inbox), remote, initTAddress("127.0.0.1", 0));
  EXPECT_EQ(t->remote, remote);
  // The send itself succeeds; the refusal comes back later and is delivered through the receive
  // callback.
  waitFor(sendTo(t, remote, bytes("anyone?")));
  awaitInbox(inbox, 1);
  ASSERT_EQ(inbox->errors, (std::vector<std::string>{"(111) Connection refused"}));
  // No datagram arrived, so there is no peer to name and the sender is the empty address.
  EXPECT_EQ(inbox->senders[0].family, AddressFamily::None);
  // The callback's own getMessage call already threw the stored error, so asking again gives an
  // empty message instead of a second throw.
  EXPECT_TRUE(getMessage(*t).empty());
  waitFor(closeWait(t));
}

TEST_F(DatagramTest, SendsGoOutInOrder) {
  auto inbox = makeRc<Inbox>();
  auto rx = newDatagramTransport(collect(inbox), TransportAddress{}, initTAddress("127.0.0.1", 0));
  auto tx = newDatagramTransport(collect(makeRc<Inbox>()), TransportAddress{},
                                 initTAddress("127.0.0.1", 0));
  auto to = initTAddress("127.0.0.1", boundPort(*rx));
  // The three sends are started without running the loop in between, which is what makes them pile
  // up in the queue.
  auto a = sendTo(tx, to, bytes("one"));
  // The last argument limits how many bytes go out: 3 turns "two!" into "two", while the 0 in the
  // next call means the whole message, so "three" arrives complete.
  auto b = sendTo(tx, to, bytes("two!"), 3);
  auto c = sendTo(tx, to, bytes("three"), 0);
  EXPECT_EQ(tx->queue.size(), 3u);
  waitFor(allFutures(a, b, c));
  EXPECT_TRUE(a.completed() && b.completed() && c.completed());
  // With the queue drained the transport stops watching for writability and is back in its paused
  // state.
  EXPECT_TRUE(tx->state.contains(TransportState::WritePaused));
  awaitInbox(inbox, 3);
  EXPECT_EQ(inbox->messages, (std::vector<std::string>{"one", "two", "three"}));
  waitFor(closeWait(tx));
  waitFor(closeWait(rx));
}

TEST_F(DatagramTest, ClosingEndsQueuedSendsAndLaterOnes) {
  auto t = newDatagramTransport(collect(makeRc<Inbox>()), TransportAddress{},
                                initTAddress("127.0.0.1", 0));
  // Nothing runs the loop before close, so this datagram is still queued when the transport goes
  // away, and its future must fail instead of staying pending.
  auto queued = sendTo(t, initTAddress("127.0.0.1", 9), bytes("x"));
  close(t);
  EXPECT_EQ(failureOf(queued), "Transport is already closed!");
  auto late = sendTo(t, initTAddress("127.0.0.1", 9), bytes("y"));
  // Fails at the call itself, with no turn of the loop needed.
  EXPECT_TRUE(late.failed());
  EXPECT_EQ(testing::errorName(late), "TransportUseClosedError");
  // Once close has begun, closeWait returns a finished future even though the shutdown may still
  // be under way; join is what waits for its real end.
  EXPECT_TRUE(closeWait(t).finished()) << "closing had started";
  waitFor(join(t));
  EXPECT_TRUE(closeWait(t).finished());
}

TEST_F(DatagramTest, NoAutoReadNeverCalls) {
  auto inbox = makeRc<Inbox>();
  auto rx = newDatagramTransport(collect(inbox), TransportAddress{}, initTAddress("127.0.0.1", 0),
                                 -1, {ServerFlags::NoAutoRead});
  EXPECT_TRUE(rx->state.contains(TransportState::ReadPaused));
  auto tx = newDatagramTransport(collect(makeRc<Inbox>()), TransportAddress{},
                                 initTAddress("127.0.0.1", 0));
  waitFor(sendTo(tx, initTAddress("127.0.0.1", boundPort(*rx)), bytes("x")));
  // Absence can't be polled for, so the test gives an unwanted callback 30 ms in which to show
  // itself.
  waitFor(sleepAsync(milliseconds(30)));
  EXPECT_TRUE(inbox->senders.empty());
  waitFor(closeWait(tx));
  waitFor(closeWait(rx));
}

TEST_F(DatagramTest, OwnerIsHeldUntilClosed) {
  auto owner = makeRc<Inbox>();
  // This overload takes an owner object, the local and remote ports, and an optional local IP, in
  // place of two addresses.
  auto t = newDatagramTransport(collect(makeRc<Inbox>()), Rc<RcObject>(owner), 0, 0,
                                some(parseIpAddress("127.0.0.1")));
  EXPECT_TRUE(t->flags.contains(ServerFlags::GCUserData));
  EXPECT_EQ(t->udata, owner.get());
  // One reference is the test's own and the other belongs to the transport. Closing drops the
  // latter, so the count goes from 2 to 1.
  EXPECT_EQ(owner->rcCount(), 2u);
  waitFor(closeWait(t));
  EXPECT_EQ(owner->rcCount(), 1u);
}

TEST(DatagramAddresses, OwnerFormPicksWildcardsOrGivenIps) {
  // The IPv6 wildcard is preferred where the host supports that family, so the expected value
  // depends on the machine.
  auto any = isAvailable(AddressFamily::IPv6) ? AnyAddress6 : AnyAddress;
  auto withPort = [](TransportAddress a, uint16_t p) {
    a.port = p;
    return a;
  };
  auto [l1, r1] = getTransportAddresses(1, 2);
  EXPECT_EQ(l1, withPort(any, 1));
  EXPECT_EQ(r1, withPort(any, 2));
  // Local and remote are worked out independently, so one may be IPv4 while the other is IPv6.
  auto [l2, r2] =
      getTransportAddresses(1, 2, some(parseIpAddress("10.0.0.1")), some(parseIpAddress("::1")));
  EXPECT_EQ(l2, initTAddress("10.0.0.1", 1));
  EXPECT_EQ(r2, initTAddress("::1", 2));
}

// ---- receive callbacks are tasks of the transport ----

std::vector<std::string>& capturedLines() {
  static std::vector<std::string> lines;
  return lines;
}
// The log writer is stored as a plain function pointer and cannot carry captures, hence the static
// vector behind capturedLines.
void captureLine(LogLevel, std::string_view line) {
  capturedLines().emplace_back(line);
}

// Routes the text sink into `capturedLines` while alive.
struct CaptureLog {
  CaptureLog() {
    capturedLines().clear();
    // Colours are turned off so that searches for text such as msg="handler broke" are not split
    // by escape sequences.
    defaultQuillspireStreamOutputs[0].colors.store(false);
    defaultQuillspireStreamOutputs[0].writer.store(&captureLine);
  }
  ~CaptureLog() {
    // Fixed values are put back, not the ones found on entry, so two instances must not be nested.
    defaultQuillspireStreamOutputs[0].writer.store(nullptr);
    defaultQuillspireStreamOutputs[0].colors.store(true);
  }
};

// Throws after a suspension, when the transport already holds the pending future.
Future<void> failLater(Rc<DatagramTransport>, TransportAddress) {
  co_await sleepAsync(milliseconds(1));
  throw ValueError("handler broke");
}
Future<void> failAtOnce(Rc<DatagramTransport>, TransportAddress) {
  throw ValueError("handler broke");
  // Never reached, but its presence makes the function a coroutine, so the throw is stored in the
  // returned future instead of leaving the call.
  co_return;
}
// Has no coroutine keyword, so the exception leaves the call directly and the transport gets no
// future at all.
Future<void> throwBeforeAnyFuture(Rc<DatagramTransport>, TransportAddress) {
  throw ValueError("handler broke");
}

TEST_F(DatagramTest, FailingCallbackIsLoggedAndReceivingGoesOn) {
  const std::pair<const char*, DatagramCallback> cases[] = {
      {"fails after waiting", &failLater},
      {"fails before waiting", &failAtOnce},
      {"throws instead of returning", &throwBeforeAnyFuture},
  };
  for (const auto& [name, callback] : cases) {
    SCOPED_TRACE(name);
    CaptureLog log;
    auto rx = newDatagramTransport(callback, TransportAddress{}, initTAddress("127.0.0.1", 0));
    auto tx = newDatagramTransport(collect(makeRc<Inbox>()), TransportAddress{},
                                   initTAddress("127.0.0.1", 0));
    auto to = initTAddress("127.0.0.1", boundPort(*rx));
    // The second datagram shows that the first failure did not stop reception.
    for (int i = 0; i < 2; ++i) waitFor(sendTo(tx, to, bytes("boom")));
    Moment until = fromNow(seconds(1));
    while (capturedLines().size() < 2 && now() < until) waitFor(sleepAsync(milliseconds(1)));
    ASSERT_EQ(capturedLines().size(), 2u) << "both datagrams reached the callback";
    EXPECT_NE(capturedLines()[0].find("Datagram receive callback failed"), std::string::npos);
    EXPECT_NE(capturedLines()[0].find("msg=\"handler broke\""), std::string::npos)
        << capturedLines()[0];
    EXPECT_NE(capturedLines()[0].find("error=ValueError"), std::string::npos) << capturedLines()[0];
    EXPECT_NE(capturedLines()[0].find("sender=127.0.0.1:" + std::to_string(boundPort(*tx))),
              std::string::npos)
        << capturedLines()[0];
    waitFor(closeWait(tx));
    waitFor(closeWait(rx));
  }
}

TEST_F(DatagramTest, CloseCancelsRunningCallbacks) {
  auto started = makeRc<Inbox>();
  auto slow = [started](Rc<DatagramTransport>, TransportAddress) -> Future<void> {
    started->messages.push_back("started");
    // Far longer than the test runs, so the callback is certain to be unfinished when the
    // transport closes.
    return sleepAsync(seconds(30));
  };
  CaptureLog log;
  auto rx = newDatagramTransport(slow, TransportAddress{}, initTAddress("127.0.0.1", 0));
  auto tx = newDatagramTransport(collect(makeRc<Inbox>()), TransportAddress{},
                                 initTAddress("127.0.0.1", 0));
  waitFor(sendTo(tx, initTAddress("127.0.0.1", boundPort(*rx)), bytes("x")));
  Moment until = fromNow(seconds(1));
  while (started->messages.empty() && now() < until) waitFor(sleepAsync(milliseconds(1)));
  ASSERT_EQ(started->messages.size(), 1u);
  waitFor(closeWait(rx));
  // A few more turns of the loop give a wrongly written log line the chance to appear before the
  // check.
  steps(3);
  EXPECT_TRUE(capturedLines().empty()) << "a callback cancelled by close is no fault";
  waitFor(closeWait(tx));
}

TEST_F(DatagramTest, CreationFlagsSetSocketOptions) {
  // The two trailing numbers are the buffer size, 4096, and the multicast TTL, 7; both are read
  // back below.
  auto t = newDatagramTransport(
      collect(makeRc<Inbox>()), TransportAddress{}, initTAddress("127.0.0.1", 0), -1,
      {ServerFlags::ReuseAddr, ServerFlags::ReusePort, ServerFlags::Broadcast}, nullptr, nullptr,
      4096, 7);
  EXPECT_EQ(intOption(t->fd, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(intOption(t->fd, SOL_SOCKET, SO_REUSEPORT), 1);
  EXPECT_EQ(intOption(t->fd, SOL_SOCKET, SO_BROADCAST), 1);
  EXPECT_EQ(intOption(t->fd, IPPROTO_IP, IP_MULTICAST_TTL), 7);
  EXPECT_EQ(t->buffer.size(), 4096u);
  EXPECT_FALSE(t->flags.contains(ServerFlags::V4Mapped));
  waitFor(closeWait(t));

  // A caller's socket is adopted: made non-blocking and close-on-exec.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto adopted = newDatagramTransport(collect(makeRc<Inbox>()), TransportAddress{},
                                      initTAddress("127.0.0.1", 0), fd);
  EXPECT_EQ(adopted->fd, fd);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  waitFor(closeWait(adopted));
}

TEST(DatagramDeathTest, ArgumentRules) {
  EXPECT_DEATH((void)newDatagramTransport(DatagramCallback{}),
               "the receive callback must be present");
  EXPECT_DEATH(
      (void)newDatagramTransport(collect(makeRc<Inbox>()), TransportAddress{},
                                 initTAddress("127.0.0.1", 0), -1, {}, nullptr, nullptr, -1),
      "bufferSize must not be negative");
  // An address with no family cannot be bound, so the local address may not be left empty in this
  // form.
  EXPECT_DEATH(
      (void)newDatagramTransport(collect(makeRc<Inbox>()), TransportAddress{}, TransportAddress{}),
      "needs an IPv4, IPv6 or Unix");
}

}  // namespace
}  // namespace ravo

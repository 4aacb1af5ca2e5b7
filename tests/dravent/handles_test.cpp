#include "dravent/handles.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "dravent/fault_injection.h"
#include "test_support.h"

namespace ravo {
namespace {

using testing::exhaustDescriptors;
using testing::expectInChild;
using testing::failSyscall;

int sockOpt(int fd, int level, int option) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(getsockopt(fd, level, option, &v, &len), 0);
  return v;
}

// A descriptor number that is not open (the next one the kernel would hand out).
int closedFd() {
  int fd = dup(0);
  close(fd);
  return fd;
}

TEST(AsyncSocket, IsNonBlockingRegisteredAndCloseOnExecUnlessInheritable) {
  struct Case {
    const char* name;
    Domain domain;
    SockType type;
    Protocol protocol;
    bool inheritable;
    int family, sockType, proto;
  } cases[] = {
      {"TCP over IPv4", Domain::IPv4, SockType::Stream, Protocol::Tcp, false, AF_INET, SOCK_STREAM,
       IPPROTO_TCP},
      {"inheritable UDP over IPv4", Domain::IPv4, SockType::Datagram, Protocol::Udp, true, AF_INET,
       SOCK_DGRAM, IPPROTO_UDP},
      {"TCP over IPv6", Domain::IPv6, SockType::Stream, Protocol::Tcp, false, AF_INET6, SOCK_STREAM,
       IPPROTO_TCP},
      {"inheritable Unix stream", Domain::Unix, SockType::Stream, Protocol::Default, true, AF_UNIX,
       SOCK_STREAM, 0},
      {"Unix datagram", Domain::Unix, SockType::Datagram, Protocol::Default, false, AF_UNIX,
       SOCK_DGRAM, 0},
  };
  ravo::testing::MissingRows missing{"a socket family missing here"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (missing.leaveOut(!isAvailable(c.domain), c.name)) continue;
    auto r = createAsyncSocket2(c.domain, c.type, c.protocol, c.inheritable);
    ASSERT_TRUE(r.isOk()) << osErrorMsg(r.error());
    AsyncFD fd = r.value();
    EXPECT_TRUE(contains(getThreadDispatcher(), fd));
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, !c.inheritable);
    EXPECT_EQ(sockOpt(fd, SOL_SOCKET, SO_DOMAIN), c.family);
    EXPECT_EQ(sockOpt(fd, SOL_SOCKET, SO_TYPE), c.sockType);
    EXPECT_EQ(sockOpt(fd, SOL_SOCKET, SO_PROTOCOL), c.proto);
    EXPECT_TRUE(unregisterAndCloseFd(fd).isOk());
  }
  RAVO_MISSING_ROWS(missing);
}

TEST(AsyncSocket, RefusedSocketIsNotRegistered) {
  int next = closedFd();
  auto r = createAsyncSocket2(Domain::Unix, SockType::Stream, Protocol::Tcp);
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error().value, EPROTONOSUPPORT);
  EXPECT_FALSE(contains(getThreadDispatcher(), next));
}

TEST(AsyncSocketDeathTest, OutOfDescriptors) {
  expectInChild([] {
    exhaustDescriptors();
    auto r = createAsyncSocket2(Domain::IPv4, SockType::Stream, Protocol::Tcp);
    return r.isErr() && r.error().value == EMFILE;
  });
}

class SocketOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = createAsyncSocket2(Domain::IPv4, SockType::Stream, Protocol::Tcp).value();
  }
  void TearDown() override { (void)unregisterAndCloseFd(fd_); }
  AsyncFD fd_ = -1;
};

TEST_F(SocketOptions, SetThenGet) {
  struct Case {
    const char* name;
    int level, option, value;
  } cases[] = {
      {"SO_REUSEADDR on", SOL_SOCKET, SO_REUSEADDR, 1},
      {"SO_REUSEADDR off", SOL_SOCKET, SO_REUSEADDR, 0},
      {"SO_KEEPALIVE on", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"TCP_NODELAY on", IPPROTO_TCP, TCP_NODELAY, 1},
      {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(setSockOpt2(fd_, c.level, c.option, c.value).isOk());
    auto got = getSockOpt2(fd_, c.level, c.option);
    ASSERT_TRUE(got.isOk());
    EXPECT_EQ(got.value(), c.value);
    EXPECT_EQ(sockOpt(fd_, c.level, c.option), c.value);
  }
}

TEST_F(SocketOptions, Errors) {
  int closed = closedFd();
  struct Case {
    const char* name;
    OsResult set;
    Result<int32_t, OSErrorCode> get;
    int wantErr;
  } cases[] = {
      {"closed descriptor", setSockOpt2(closed, SOL_SOCKET, SO_REUSEADDR, 1),
       getSockOpt2(closed, SOL_SOCKET, SO_REUSEADDR), EBADF},
      {"unknown option", setSockOpt2(fd_, SOL_SOCKET, 9999, 1), getSockOpt2(fd_, SOL_SOCKET, 9999),
       ENOPROTOOPT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.set.isErr());
    EXPECT_EQ(c.set.error().value, c.wantErr);
    ASSERT_TRUE(c.get.isErr());
    EXPECT_EQ(c.get.error().value, c.wantErr);
  }
}

TEST(SocketOptionsDeathTest, ArgumentsOutsideThirtyTwoBits) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_DEATH((void)setSockOpt2(fd, SOL_SOCKET, SO_RCVBUF, int64_t(1) << 32),
               "Socket option argument 4294967296 does not fit in 32 bits");
  EXPECT_DEATH((void)setSockOpt2(fd, -(int64_t(1) << 31) - 1, SO_RCVBUF, 1),
               "Socket option argument -2147483649 does not fit in 32 bits");
  EXPECT_DEATH((void)getSockOpt2(fd, SOL_SOCKET, int64_t(1) << 40),
               "Socket option argument 1099511627776 does not fit in 32 bits");
  close(fd);
}

// How a non-blocking connect ended, read once the socket is writable.
int32_t connectOutcome(const sockaddr_in& to) {
  AsyncFD fd = createAsyncSocket2(Domain::IPv4, SockType::Stream, Protocol::Tcp).value();
  int r = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  EXPECT_TRUE(r == 0 || errno == EINPROGRESS);
  pollfd p{fd, POLLOUT, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  auto e = getSocketError2(fd);
  EXPECT_TRUE(e.isOk());
  (void)unregisterAndCloseFd(fd);
  return e.isOk() ? e.value() : -1;
}

TEST(SocketError, ReportsHowConnectEnded) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);

  // Bound but not listening: the port refuses connections.
  EXPECT_EQ(connectOutcome(a), ECONNREFUSED);
  ASSERT_EQ(listen(listener, 4), 0);
  EXPECT_EQ(connectOutcome(a), 0);
  close(listener);
}

TEST(Dualstack, EnabledClearsV6Only) {
  RAVO_REQUIRE(isAvailable(Domain::IPv6), "no IPv6 on this host");
  AsyncFD fd = createAsyncSocket2(Domain::IPv6, SockType::Stream, Protocol::Tcp).value();
  for (bool enabled : {true, false, true}) {
    SCOPED_TRACE(enabled);
    ASSERT_TRUE(setDualstack(fd, enabled).isOk());
    EXPECT_EQ(sockOpt(fd, IPPROTO_IPV6, IPV6_V6ONLY), enabled ? 0 : 1);
  }
  (void)unregisterAndCloseFd(fd);

  AsyncFD v4 = createAsyncSocket2(Domain::IPv4, SockType::Stream, Protocol::Tcp).value();
  EXPECT_TRUE(setDualstack(v4, true).isErr());
  (void)unregisterAndCloseFd(v4);
}

TEST(IsAvailable, LocalFamilies) {
  EXPECT_TRUE(isAvailable(Domain::IPv4));
  EXPECT_TRUE(isAvailable(Domain::Unix));
}

// Only the kernel refusing the family itself makes a domain unavailable.
TEST(IsAvailableDeathTest, OnlyAnUnsupportedFamilyCounts) {
  struct Case {
    const char* name;
    int failErr;
    bool want;
  } cases[] = {
      {"family not supported", EAFNOSUPPORT, false},
      {"out of descriptors", EMFILE, true},
      {"not permitted", EACCES, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectInChild([&] {
      failSyscall(SYS_socket, c.failErr, 0, AF_INET6);
      return isAvailable(Domain::IPv6) == c.want && isAvailable(Domain::IPv4);
    });
  }
  expectInChild([] {
    exhaustDescriptors();
    return isAvailable(Domain::IPv4);
  });
}

}  // namespace
}  // namespace ravo

#include "dravent/osutils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

#include "dravent/fault_injection.h"

namespace ravo {
namespace {

using testing::exhaustDescriptors;
using testing::expectInChild;
using testing::failSyscall;

constexpr DescriptorFlags kNone{};
constexpr DescriptorFlags kCloexec{DescriptorFlag::CloseOnExec};
constexpr DescriptorFlags kNonblock{DescriptorFlag::NonBlock};
constexpr DescriptorFlags kBoth{DescriptorFlag::CloseOnExec, DescriptorFlag::NonBlock};

struct FdState {
  bool nonblock;
  bool cloexec;
  friend bool operator==(FdState, FdState) = default;
  friend std::ostream& operator<<(std::ostream& o, FdState s) {
    return o << "{nonblock " << s.nonblock << ", cloexec " << s.cloexec << "}";
  }
};

FdState stateOf(int fd) {
  return {(fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0};
}

// A pipe made directly by the kernel, both ends in `s`.
PipeEnds rawPipe(FdState s) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, (s.nonblock ? O_NONBLOCK : 0) | (s.cloexec ? O_CLOEXEC : 0)), 0);
  return {fds[0], fds[1]};
}

void closeBoth(PipeEnds p) {
  close(p.read);
  close(p.write);
}

// The lowest free descriptor number: what a leaked descriptor would move up.
int lowestFreeFd() {
  int fd = dup(0);
  close(fd);
  return fd;
}

TEST(DescriptorFlags, SetFlagsReachesEveryCombination) {
  for (FdState start : {FdState{false, false}, FdState{true, true}}) {
    for (FdState want :
         {FdState{false, false}, FdState{false, true}, FdState{true, false}, FdState{true, true}}) {
      SCOPED_TRACE(::testing::Message() << "from " << start << " to " << want);
      PipeEnds p = rawPipe(start);
      EXPECT_TRUE(setDescriptorFlags(p.read, want.nonblock, want.cloexec).isOk());
      EXPECT_EQ(stateOf(p.read), want);
      EXPECT_EQ(stateOf(p.write), start);
      closeBoth(p);
    }
  }
}

TEST(DescriptorFlags, ClosedDescriptorGivesEbadf) {
  int fd = lowestFreeFd();
  struct Case {
    const char* name;
    OsResult r;
  } cases[] = {
      {"setDescriptorBlocking", setDescriptorBlocking(fd, true)},
      {"setDescriptorInheritance", setDescriptorInheritance(fd, false)},
      {"setDescriptorFlags", setDescriptorFlags(fd, true, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.r.isErr());
    EXPECT_EQ(c.r.error().value, EBADF);
  }
}

// A flag that already has the wanted value is not written: with the writing
// fcntl command made to fail, asking for the current value still succeeds.
TEST(DescriptorFlagsDeathTest, WritesOnlyWhatChanges) {
  struct Case {
    const char* name;
    int failingCmd;
    FdState start, want;
    int wantErr;  // 0: success
    FdState end;
  } cases[] = {
      {"blocking mode already right", F_SETFL, {true, true}, {true, true}, 0, {true, true}},
      {"blocking mode changes: its error comes first, close-on-exec untouched",
       F_SETFL,
       {false, false},
       {true, true},
       EPERM,
       {false, false}},
      {"close-on-exec already right", F_SETFD, {true, true}, {false, true}, 0, {false, true}},
      {"close-on-exec changes after the blocking mode did",
       F_SETFD,
       {false, false},
       {true, true},
       EPERM,
       {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectInChild([&] {
      PipeEnds p = rawPipe(c.start);
      failSyscall(SYS_fcntl, EPERM, 1, static_cast<uint32_t>(c.failingCmd));
      auto r = setDescriptorFlags(p.read, c.want.nonblock, c.want.cloexec);
      int got = r.isOk() ? 0 : r.error().value;
      return got == c.wantErr && stateOf(p.read) == c.end;
    });
  }
}

TEST(OsPipe, EndsCarryTheirFlags) {
  struct Case {
    const char* name;
    DescriptorFlags readFlags, writeFlags;
    FdState readEnd, writeEnd;
  } cases[] = {
      {"no flags", kNone, kNone, {false, false}, {false, false}},
      {"both flags on both ends", kBoth, kBoth, {true, true}, {true, true}},
      {"blocking write end", kBoth, kCloexec, {true, true}, {false, true}},
      {"only the write end close-on-exec", kNonblock, kCloexec, {true, false}, {false, true}},
      {"only the read end close-on-exec", kCloexec, kNone, {false, true}, {false, false}},
      {"only the write end non-blocking", kNone, kNonblock, {false, false}, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = createOsPipe(c.readFlags, c.writeFlags);
    ASSERT_TRUE(r.isOk());
    PipeEnds p = r.value();
    EXPECT_EQ(stateOf(p.read), c.readEnd);
    EXPECT_EQ(stateOf(p.write), c.writeEnd);
    char out = 'x', in = 0;
    EXPECT_EQ(write(p.write, &out, 1), 1);
    EXPECT_EQ(read(p.read, &in, 1), 1);
    EXPECT_EQ(in, 'x');
    closeBoth(p);
  }
}

TEST(OsPipe, AsyncPipeIsCloseOnExecNonBlockingAndUnregistered) {
  PipeEnds p = createAsyncPipe();
  ASSERT_NE(p.read, -1);
  ASSERT_NE(p.write, -1);
  for (int fd : {p.read, p.write}) {
    EXPECT_EQ(stateOf(fd), (FdState{true, true}));
    EXPECT_FALSE(contains(getThreadDispatcher(), fd));
  }
  closeBoth(p);
}

TEST(OsPipeDeathTest, FailuresLeakNothing) {
  expectInChild([] {
    int before = lowestFreeFd();
    failSyscall(SYS_fcntl, EPERM, 1, F_SETFL);
    auto r = createOsPipe(kBoth, kCloexec);
    return r.isErr() && r.error().value == EPERM && lowestFreeFd() == before;
  });
  expectInChild([] {
    exhaustDescriptors();
    auto r = createOsPipe(kBoth, kBoth);
    return r.isErr() && r.error().value == EMFILE && createAsyncPipe() == PipeEnds{};
  });
}

// A loopback listener; `connectClient` makes a connection wait to be accepted.
class AcceptConn : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_), 0);
    ASSERT_EQ(listen(listener_, 4), 0);
    socklen_t len = sizeof addr_;
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&addr_), &len), 0);
  }
  void TearDown() override { close(listener_); }

  // A connected client; `local` receives its address.
  int connectClient(sockaddr_in* local) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_), 0);
    socklen_t len = sizeof *local;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(local), &len), 0);
    return fd;
  }

  int listener_ = -1;
  sockaddr_in addr_{};
};

TEST_F(AcceptConn, NewDescriptorCarriesTheFlags) {
  struct Case {
    const char* name;
    DescriptorFlags flags;
    FdState want;
  } cases[] = {
      {"no flags", kNone, {false, false}},
      {"close-on-exec", kCloexec, {false, true}},
      {"non-blocking", kNonblock, {true, false}},
      {"both", kBoth, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sockaddr_in local{}, peer{};
    int client = connectClient(&local);
    socklen_t len = sizeof peer;
    auto r = acceptConn(listener_, reinterpret_cast<sockaddr*>(&peer), &len, c.flags);
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(stateOf(r.value()), c.want);
    EXPECT_EQ(peer.sin_port, local.sin_port);
    close(r.value());
    close(client);
  }
}

TEST_F(AcceptConn, Errors) {
  int idle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_EQ(fcntl(listener_, F_SETFL, O_NONBLOCK), 0);
  struct Case {
    const char* name;
    int sock;
    int wantErr;
  } cases[] = {
      {"nothing pending on a non-blocking listener", listener_, EAGAIN},
      {"not listening", idle, EINVAL},
      {"closed descriptor", lowestFreeFd(), EBADF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = acceptConn(c.sock, nullptr, nullptr, kBoth);
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error().value, c.wantErr);
  }
  close(idle);
}

}  // namespace
}  // namespace ravo

// Helpers of the transport tests: a fixture that checks the open/close tracker
// counters balance after every test, loop stepping, error texts, and an
// independent peer (a python3 socket script run as a child process).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dravent/dravent.h"
#include "dravent/loop_support.h"
#include "dravent/transports/common.h"

extern char** environ;

namespace ravo::testing {

// The message of the error a finished future holds; empty when it has none.
template <class F>
std::string errorText(const F& fut) {
  if (!fut.error()) return "";
  return errorMsg(fut.error());
}

template <class F>
std::string errorName(const F& fut) {
  return fut.error() ? ravo::errorName(fut.error()) : "";
}

// Waits (driving the loop) and returns the message of the error the future ends
// with; empty when it completes.
template <class F>
std::string failureOf(const F& fut) {
  pollFor(baseOf(fut));
  return errorText(fut);
}

// An integer socket option as the kernel holds it.
inline int intOption(int fd, int level, int option) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(getsockopt(fd, level, option, &v, &len), 0);
  return v;
}

// The open counts of some named trackers of this thread's loop when made;
// `expectBalanced` checks that each is back there.
class TrackerCounts {
 public:
  explicit TrackerCounts(std::vector<const char*> names) : names_(std::move(names)) {
    for (const char* name : names_) open_.push_back(stillOpen(name));
  }
  void expectBalanced() const {
    for (size_t i = 0; i < names_.size(); ++i)
      EXPECT_EQ(stillOpen(names_[i]), open_[i]) << names_[i] << " left open";
  }
  static int64_t stillOpen(const char* name) {
    const auto& c = getThreadDispatcher().counters[name];
    return static_cast<int64_t>(c.opened - c.closed);
  }

 private:
  std::vector<const char*> names_;
  std::vector<int64_t> open_;
};

// Every transport and server a test opens must be closed by its end.
class TransportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    steps(3);
    transports_.expectBalanced();
  }

 private:
  TrackerCounts transports_{{"stream.transport", "stream.server", "datagram.transport"}};
};

// The python3 side of the scenario tests: a small socket program speaking to
// ours over real sockets. Modes (argv[1]), family "4", "6" or "unix" (argv[2]),
// host or path (argv[3]):
//   echo      serve one connection: echo until end of stream, then half-close;
//             prints the port, then the byte count echoed
//   reset     serve one connection: after 0.3 s read one byte, then reset it;
//             prints the port
//   flood     serve one connection: send argv[4] bytes, then close; prints the
//             port, then "sent"
//   client    connect to port argv[4], send argv[5] bytes, half-close, read the
//             echo to its end; prints "ok <count>" when it matches
inline const char* kPeerScript = R"PY(
import socket, struct, sys, time
mode, fam, host = sys.argv[1], sys.argv[2], sys.argv[3]
family = {'4': socket.AF_INET, '6': socket.AF_INET6, 'unix': socket.AF_UNIX}[fam]
def out(*a): print(*a, flush=True)
def pattern(n): return bytes(i % 251 for i in range(n))
def where(port): return host if family == socket.AF_UNIX else (host, port)
if mode == 'client':
    c = socket.socket(family, socket.SOCK_STREAM)
    c.connect(where(int(sys.argv[4])))
    data = pattern(int(sys.argv[5]))
    c.sendall(data)
    c.shutdown(socket.SHUT_WR)
    got = bytearray()
    while True:
        d = c.recv(65536)
        if not d: break
        got += d
    out('ok %d' % len(got) if bytes(got) == data else 'mismatch %d' % len(got))
    sys.exit(0)
s = socket.socket(family, socket.SOCK_STREAM)
s.bind(where(0))
s.listen(1)
out(s.getsockname()[1] if family != socket.AF_UNIX else 0)
c, _ = s.accept()
if mode == 'echo':
    total = 0
    while True:
        d = c.recv(65536)
        if not d: break
        c.sendall(d)
        total += len(d)
    c.shutdown(socket.SHUT_WR)
    out(total)
elif mode == 'reset':
    time.sleep(0.3)  # lets the other side fill its queue first
    c.recv(1)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
elif mode == 'flood':
    c.sendall(pattern(int(sys.argv[4])))
    out('sent')
c.close()
)PY";

class PyPeer {
 public:
  explicit PyPeer(std::vector<std::string> args) : PyPeer(kPeerScript, std::move(args)) {}
  // Another python3 program, given as its source text.
  PyPeer(const char* script, std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> all = {"python3", "-c", script};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~PyPeer() {
    if (out_) fclose(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  PyPeer(const PyPeer&) = delete;
  PyPeer& operator=(const PyPeer&) = delete;

  // The next line the peer prints (blocks until it does); empty at its end.
  std::string line() {
    char buf[256];
    if (!fgets(buf, sizeof buf, out_)) return "";
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  // Ends a peer that would not end on its own.
  void stop() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  // Waits for the peer to end; its exit status.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// The pattern the peer sends and expects: byte i is i % 251.
inline std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

}  // namespace ravo::testing

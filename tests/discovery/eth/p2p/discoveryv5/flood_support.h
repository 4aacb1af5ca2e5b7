// Helpers of the discovery flood tests, where threads stand for other hosts on
// 127.0.0.N over real sockets: a blocking UDP socket, a link that delays what
// crosses it, a flooder that sends a set of packets round and round from one
// address, and the sizing knobs and CPU measure those tests print.
//
// A flood's rate is set from what the node's thread was measured to take on
// this machine and build (`threadSecondsPerDatagram`), never fixed: a fixed
// rate that an unbounded node cannot take on a fast build may saturate a
// bounded one on a slow build, and then the kernel drops honest datagrams
// whatever the node bounds. The node's socket is given room for a second of
// flood (`roomForFlood`), so that its thread waiting for a core on a busy
// machine loses no datagram either; a thread that cannot keep up fills any
// room, and the kernel's drop count (`socketFigures`) says so. When the kernel
// dropped datagrams while the thread waited for a core for most of as long as
// that room lasts (`starvedByTheMachine`), the flood says nothing of the
// bounds, and the test runs it again.
#pragma once

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "discovery/eth/net/utils.h"
#include "discovery/eth/p2p/discoveryv5/node.h"
#include "discovery/eth/p2p/discoveryv5/protocol.h"
#include "protocol_support.h"
#include "test_support.h"

namespace ravo::testing {

inline sockaddr_in sockaddrOf(const Address& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  std::memcpy(&sa.sin_addr, a.ip.address_v4.data(), 4);
  return sa;
}

// A blocking IPv4 UDP socket, for the threads below that stand for other hosts.
class RawSocket {
 public:
  explicit RawSocket(const Address& bindTo) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in sa = sockaddrOf(bindTo);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  }
  ~RawSocket() { ::close(fd_); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  void sendTo(const Address& to, ByteView bytes) const {
    sockaddr_in sa = sockaddrOf(to);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // A datagram and its sender within `timeoutMs`, or nothing.
  std::optional<std::pair<Bytes, Address>> receive(int timeoutMs) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    Bytes buf(2048);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    Address sender{ipv4({}), ntohs(from.sin_port)};
    std::memcpy(sender.ip.address_v4.data(), &from.sin_addr, 4);
    return std::pair(std::move(buf), sender);
  }

 private:
  int fd_;
};

// A link `delay` long each way between two endpoints, through one address of
// its own that both sides see as the other's.
class DelayLine {
 public:
  DelayLine(Address at, Address a, Address b, std::chrono::milliseconds delay)
      : address(at), a_(a), b_(b), delay_(delay), socket_(at), thread_([this] { run(); }) {}
  ~DelayLine() {
    stop_ = true;
    thread_.join();
  }

  const Address address;

 private:
  using Clock = std::chrono::steady_clock;
  void run() {
    std::deque<std::tuple<Clock::time_point, Address, Bytes>> queue;
    while (!stop_) {
      while (!queue.empty() && std::get<0>(queue.front()) <= Clock::now()) {
        socket_.sendTo(std::get<1>(queue.front()), std::get<2>(queue.front()));
        queue.pop_front();
      }
      int wait = 5;
      if (!queue.empty()) {
        auto due =
            std::chrono::ceil<std::chrono::milliseconds>(std::get<0>(queue.front()) - Clock::now());
        wait = std::clamp(static_cast<int>(due.count()), 0, 5);
      }
      auto got = socket_.receive(wait);
      if (!got) continue;
      const Address& from = got->second;
      if (from != a_ && from != b_) continue;
      queue.emplace_back(Clock::now() + delay_, from == a_ ? b_ : a_, std::move(got->first));
    }
  }

  Address a_, b_;
  std::chrono::milliseconds delay_;
  RawSocket socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends `packets` round and round from one address, `rate` a second (0: as
// fast as the thread can).
class Flooder {
 public:
  Flooder(const Address& from, const Address& to, const std::vector<Bytes>& packets, double rate)
      : socket_(from), to_(to), packets_(packets), rate_(rate), thread_([this] { run(); }) {}
  ~Flooder() { stop(); }
  // The datagrams sent so far.
  uint64_t sent() const { return sent_; }
  // Stops the thread; the datagrams it sent.
  uint64_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return sent_;
  }

 private:
  void run() {
    const auto start = std::chrono::steady_clock::now();
    while (!stop_) {
      if (rate_ > 0) {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (static_cast<double>(sent_) >= elapsed.count() * rate_) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
          continue;
        }
      }
      socket_.sendTo(to_, packets_[sent_ % packets_.size()]);
      ++sent_;
    }
  }

  RawSocket socket_;
  Address to_;
  const std::vector<Bytes>& packets_;
  double rate_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline double envOr(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atof(v) : fallback;
}

inline double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What the kernel holds for a socket: the bytes of the datagrams waiting to
// be read, and how many it dropped so far for want of room.
struct SocketFigures {
  uint32_t queuedBytes = 0;
  uint32_t drops = 0;
};
inline SocketFigures socketFigures(int fd) {
  uint32_t mem[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof mem;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &len) != 0) std::abort();
  return {mem[SK_MEMINFO_RMEM_ALLOC], mem[SK_MEMINFO_DROPS]};
}

// Watches how long a thread, the one that makes the watch, waits for a core
// (from the kernel's scheduler statistics, sampled every 10 ms): the most it
// waited within any `window` seconds while the watch ran. 0 where the kernel
// keeps no such statistics.
class CoreWaitWatch {
 public:
  explicit CoreWaitWatch(double window)
      : path_("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/schedstat"),
        window_(window),
        thread_([this] { run(); }) {}
  ~CoreWaitWatch() { stop(); }
  CoreWaitWatch(const CoreWaitWatch&) = delete;
  CoreWaitWatch& operator=(const CoreWaitWatch&) = delete;

  // Stops the watch; the most waited within a window, in seconds.
  double stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return most_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  double waited() const { return coreWaitedSeconds(path_); }
  void run() {
    std::deque<std::pair<Clock::time_point, double>> samples;
    while (!stop_) {
      const auto at = Clock::now();
      const double wait = waited();
      samples.emplace_back(at, wait);
      while (std::chrono::duration<double>(at - samples.front().first).count() > window_)
        samples.pop_front();
      most_ = std::max(most_, wait - samples.front().second);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string path_;
  double window_;
  double most_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Whether the machine, rather than the flood, kept the node from reading:
// the kernel dropped datagrams, and within some stretch as long as the
// node's socket room lasts the node's thread waited for a core for more than
// half of it (`CoreWaitWatch` over `roomSeconds`). A test then runs its flood
// again rather than judge the bounds by it.
inline bool starvedByTheMachine(uint32_t drops, double mostWaited, double roomSeconds) {
  return drops > 0 && mostWaited > roomSeconds / 2;
}

// What one small datagram takes of a socket's receive room at most: the
// kernel charges its buffer as well as its bytes.
inline constexpr int ReceiveRoomPerDatagram = 2048;

// Gives the socket room to receive a second of a flood of `rate` datagrams a
// second, past net.core.rmem_max where the process may (as root); never less
// than it had. The room it has, in datagrams.
inline double roomForFlood(int fd, double rate) {
  const double wanted = std::min(rate * ReceiveRoomPerDatagram, 64.0 * (1 << 20));
  int room = 0;
  socklen_t len = sizeof room;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, &len);
  // The kernel doubles what it is asked for, for its own overhead.
  const int ask = static_cast<int>(wanted / 2);
  if (room < wanted && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &ask, sizeof ask) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &ask, sizeof ask);
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, &len);
  return static_cast<double>(room) / ReceiveRoomPerDatagram;
}

// The CPU time `node`'s thread, the calling one, spends on a datagram of
// `packets` (sent round and round from `from`, `count` in all): sent in
// bursts that its socket holds whole, each read and answered in full (nothing
// left waiting to be sent) before the next, so that none is lost and the
// figure is what the thread takes, whatever else the machine runs. The median
// of the bursts, so that a burst during which the kernel charged the thread
// for reclaiming memory does not count. 0, with a failure added, when the
// node did not settle or lost datagrams.
inline double threadSecondsPerDatagram(Protocol& node, const Address& from,
                                       const std::vector<Bytes>& packets, size_t count) {
  constexpr size_t Burst = 32;
  RawSocket socket(from);
  const Address to = *node.localNode->address;
  const int fd = node.transp->fd;
  const uint32_t drops = socketFigures(fd).drops;
  std::vector<double> perBurst;
  for (size_t sent = 0; sent < count;) {
    size_t burst = 0;
    for (; burst < Burst && sent < count; ++burst, ++sent)
      socket.sendTo(to, packets[sent % packets.size()]);
    const double cpu0 = threadCpuSeconds();
    const bool settled = spinUntil(
        [&] {
          return socketFigures(fd).queuedBytes == 0 && node.sendLimits.datagrams() == 0 &&
                 node.transp->queue.empty();
        },
        seconds(60));
    perBurst.push_back((threadCpuSeconds() - cpu0) / static_cast<double>(burst));
    if (!settled) {
      ADD_FAILURE() << "the node did not take a burst of " << burst << " datagrams in a minute";
      return 0;
    }
  }
  // A datagram lost would make the figure too small.
  if (const uint32_t lost = socketFigures(fd).drops - drops; lost != 0) {
    ADD_FAILURE() << lost << " datagrams of " << count << " lost while measuring";
    return 0;
  }
  std::nth_element(perBurst.begin(), perBurst.begin() + perBurst.size() / 2, perBurst.end());
  return perBurst[perBurst.size() / 2];
}

}  // namespace ravo::testing

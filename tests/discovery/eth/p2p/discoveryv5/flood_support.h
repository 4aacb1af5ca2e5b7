// Helpers of the discovery flood tests, where threads stand for other hosts on
// 127.0.0.N over real sockets: a blocking UDP socket, a link that delays what
// crosses it, a flooder that sends a set of packets round and round from one
// address, and the sizing knobs and CPU measure those tests print.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "discovery/eth/net/utils.h"
#include "discovery/eth/p2p/discoveryv5/node.h"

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

}  // namespace ravo::testing

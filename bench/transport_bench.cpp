// TCP loopback throughput of a stream transport read with 16 KiB `readOnce`
// calls (written in 64 KiB writes), beside a raw loop of non-blocking
// read(2)/write(2) with epoll over the same kind of connected pair. Both move
// 8 MiB per iteration on one thread. The transport runs with the default read
// buffer (16 KiB, one receive per readiness event, so one loop step per read)
// and with a 64 KiB one (one receive serves four reads). The ratios are
// printed after the run; the goal is at least 80 % of the raw throughput.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "dravent/dravent.h"
#include "dravent/transports/stream.h"
#include "ratio_reporter.h"

namespace ravo {
namespace {

constexpr size_t kTotal = 8 << 20;
constexpr size_t kWriteSize = 64 << 10;
constexpr size_t kReadSize = 16 << 10;

Future<void> writeAll(Rc<StreamTransport> t, const uint8_t* data) {
  for (size_t sent = 0; sent < kTotal; sent += kWriteSize) co_await write(t, data, kWriteSize);
}

Future<void> readAll(Rc<StreamTransport> t, uint8_t* buf) {
  size_t got = 0;
  while (got < kTotal) {
    int64_t n = co_await readOnce(t, buf, kReadSize);
    if (n == 0) throw ValueError("early end of stream");
    got += static_cast<size_t>(n);
  }
}

void BM_TransportTcpThroughput(benchmark::State& state) {
  int bufferSize = static_cast<int>(state.range(0));
  auto server = createStreamServer(initTAddress("127.0.0.1", 0), {}, -1, 2147483647, bufferSize);
  auto accepted = accept(server);
  auto client = waitFor(connect(localAddress(*server)));
  auto peer = waitFor(accepted);
  std::vector<uint8_t> data(kWriteSize, 0x5a), buf(kReadSize);
  for (auto _ : state) {
    auto w = writeAll(client, data.data());
    auto r = readAll(peer, buf.data());
    waitFor(allFutures(w, r));
    if (!w.completed() || !r.completed()) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  waitFor(closeWait(client));
  waitFor(closeWait(peer));
  waitFor(closeWait(server));
}
BENCHMARK(BM_TransportTcpThroughput)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond);

// A connected non-blocking TCP pair on 127.0.0.1, without the runtime.
struct RawPair {
  int writer = -1, reader = -1;
  RawPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    writer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(writer, reinterpret_cast<sockaddr*>(&a), sizeof a);
    reader = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ::close(listener);
    setNonBlocking(writer);
  }
  ~RawPair() {
    ::close(writer);
    ::close(reader);
  }
  static void setNonBlocking(int fd) { (void)setDescriptorBlocking(fd, false); }
};

void BM_RawTcpThroughput(benchmark::State& state) {
  RawPair p;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = p.reader;
  epoll_ctl(ep, EPOLL_CTL_ADD, p.reader, &ev);
  ev.events = EPOLLOUT;
  ev.data.fd = p.writer;
  epoll_ctl(ep, EPOLL_CTL_ADD, p.writer, &ev);
  std::vector<uint8_t> data(kWriteSize, 0x5a), buf(kReadSize);
  for (auto _ : state) {
    size_t sent = 0, got = 0, offset = 0;
    while (got < kTotal) {
      bool progress = false;
      while (sent < kTotal) {
        ssize_t n = ::write(p.writer, data.data() + offset, kWriteSize - offset);
        if (n <= 0) break;
        progress = true;
        sent += static_cast<size_t>(n);
        offset = (offset + static_cast<size_t>(n)) % kWriteSize;
      }
      for (;;) {
        ssize_t n = ::read(p.reader, buf.data(), kReadSize);
        if (n <= 0) break;
        progress = true;
        got += static_cast<size_t>(n);
      }
      if (!progress) {
        epoll_event ready[2];
        (void)epoll_wait(ep, ready, 2, -1);
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  ::close(ep);
}
BENCHMARK(BM_RawTcpThroughput)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndReport(argc, argv, [](const bench::RatioReporter& reporter) {
    for (const char* buffer : {"16384", "65536"}) {
      double r =
          reporter.ratio("BM_RawTcpThroughput", std::string("BM_TransportTcpThroughput/") + buffer);
      if (r > 0)
        std::printf("stream transport, %s-byte buffer: %.0f %% of the raw loop\n", buffer,
                    100.0 * r);
    }
  });
}

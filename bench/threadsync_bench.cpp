// The cross-thread signal's round trip against the bare kernel mechanism under it.
//
// Both benchmarks have the same shape: the host thread fires, the other thread
// wakes, fires back, and the host waits for that. The reference does it with two
// eventfds and poll/read on both sides; the signal's version runs a coroutine on
// the other thread's loop that waits with `ThreadSignalPtr::wait`, while the host
// uses `fireSync` and `waitSync`. The second benchmark reports `vs_eventfd`, its
// time per round trip divided by the reference's (run the two together).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "dravent/asyncfutures.h"
#include "dravent/threadsync.h"

namespace ravo {
namespace {

double gReferenceNs = 0;  // per round trip, from the reference run

double nsPerIteration(std::chrono::steady_clock::time_point start, int64_t iterations) {
  auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start);
  return iterations > 0 ? ns.count() / static_cast<double>(iterations) : 0;
}

void waitAndTake(int fd) {
  pollfd p{fd, POLLIN, 0};
  uint64_t v;
  while (::poll(&p, 1, -1) != 1 || ::read(fd, &v, sizeof v) != sizeof v) {
  }
}

void fire(int fd) {
  const uint64_t one = 1;
  if (::write(fd, &one, sizeof one) != sizeof one) std::abort();
}

void BM_EventfdPingPong(benchmark::State& state) {
  int ping = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int pong = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    for (;;) {
      waitAndTake(ping);
      if (stop.load(std::memory_order_relaxed)) return;
      fire(pong);
    }
  });
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    fire(ping);
    waitAndTake(pong);
  }
  gReferenceNs = nsPerIteration(start, state.iterations());
  stop = true;
  fire(ping);
  echo.join();
  close(ping);
  close(pong);
}
BENCHMARK(BM_EventfdPingPong)->UseRealTime();

Future<void> echoOnLoop(ThreadSignalPtr request, ThreadSignalPtr reply, std::atomic<bool>* stop) {
  for (;;) {
    co_await request.wait();
    if (stop->load(std::memory_order_relaxed)) break;
    (void)reply.fireSync();
  }
}

void BM_ThreadSignalRoundTrip(benchmark::State& state) {
  auto request = ThreadSignalPtr::create().value();
  auto reply = ThreadSignalPtr::create().value();
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    waitFor(echoOnLoop(request, reply, &stop));
    (void)request.close();
  });
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    (void)request.fireSync();
    (void)reply.waitSync();
  }
  double ns = nsPerIteration(start, state.iterations());
  if (gReferenceNs > 0) state.counters["vs_eventfd"] = ns / gReferenceNs;
  stop = true;
  (void)request.fireSync();
  loop.join();
  (void)reply.close();
}
BENCHMARK(BM_ThreadSignalRoundTrip)->UseRealTime();

}  // namespace
}  // namespace ravo

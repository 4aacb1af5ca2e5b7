// The runtime core's hot paths, each beside a bare reference of the same shape:
// an idle loop step beside one epoll_wait, a complete -> resume hop beside a raw
// coroutine resume, and arming plus clearing a timer among 100,000 live ones
// beside a std::multimap. Allocations per operation are counted by replacing the
// global operator new. The ratios are printed after the run.
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <coroutine>
#include <cstdio>
#include <map>

#include "alloc_counter.h"
#include "dravent/dravent.h"
#include "ratio_reporter.h"

namespace ravo {
namespace {

void noop(RcObject*, void*) {}

void BM_IdlePollStep(benchmark::State& state) {
  for (auto _ : state) {
    callSoon(CallbackFunc(&noop));
    poll();
  }
}
BENCHMARK(BM_IdlePollStep);

void BM_RefEpollWait(benchmark::State& state) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev[64];
  for (auto _ : state) benchmark::DoNotOptimize(epoll_wait(ep, ev, 64, 0));
  close(ep);
}
BENCHMARK(BM_RefEpollWait);

Future<void> awaitOne(Future<void> f) {
  co_await f;
}

// Where a hop benchmark procedure parks the future it awaits next.
struct Slot : RcObject {
  Future<void> next;
  bool stop = false;
};

Future<void> hopLoop(Rc<Slot> slot) {
  while (!slot->stop) {
    slot->next = Future<void>::init();
    co_await slot->next;
  }
}

constexpr int kHopsPerStep = 256;

// Hops: complete the future that a suspended procedure awaits, and let the loop
// resume it (it then makes and awaits its next future). 256 procedures hop per
// loop step, so the step's own epoll_wait is spread over them.
void BM_CompleteResumeHop(benchmark::State& state) {
  constexpr int kProcs = kHopsPerStep;
  std::vector<Rc<Slot>> slots;
  std::vector<Future<void>> procs;
  for (int i = 0; i < kProcs; ++i) {
    slots.push_back(makeRc<Slot>());
    procs.push_back(hopLoop(slots.back()));
  }
  uint64_t a0 = bench::allocations();
  for (auto _ : state) {
    for (auto& s : slots) s->next.complete();
    poll();
  }
  double hops = static_cast<double>(state.iterations()) * kProcs;
  state.counters["allocs/hop"] =
      benchmark::Counter(static_cast<double>(bench::allocations() - a0) / hops);
  for (auto& s : slots) {
    s->stop = true;
    s->next.complete();
  }
  poll();
}
BENCHMARK(BM_CompleteResumeHop);

struct RawTask {
  struct promise_type {
    RawTask get_return_object() {
      return {std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::abort(); }
  };
  std::coroutine_handle<promise_type> h;
};
std::coroutine_handle<> gSuspended;
struct Park {
  bool await_ready() { return false; }
  void await_suspend(std::coroutine_handle<> h) { gSuspended = h; }
  void await_resume() {}
};
RawTask rawLoop() {
  for (;;) co_await Park{};
}

void BM_RefRawResume(benchmark::State& state) {
  auto t = rawLoop();
  for (auto _ : state) gSuspended.resume();
  t.h.destroy();
}
BENCHMARK(BM_RefRawResume);

// A call whose body awaits an already finished future: no suspension, and the
// only allocations are the frame and the future.
void BM_AsyncCallAwaitingFinished(benchmark::State& state) {
  auto done = Future<void>::completedVoid();
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t a0 = bench::allocations();
    auto f = awaitOne(done);
    allocs += bench::allocations() - a0;
    benchmark::DoNotOptimize(f);
  }
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(allocs) / state.iterations());
}
BENCHMARK(BM_AsyncCallAwaitingFinished);

// New timers are due after the live ones, as timeouts of one length armed in
// turn are.
void BM_TimerArmClear100k(benchmark::State& state) {
  std::vector<Rc<TimerCallback>> live;
  for (int i = 0; i < 100000; ++i)
    live.push_back(setTimer(fromNow(hours(1) + nanoseconds(i)), CallbackFunc(&noop)));
  Moment at = fromNow(hours(2));
  for (auto _ : state) {
    auto t = setTimer(at, CallbackFunc(&noop));
    clearTimer(t);
  }
  for (auto& t : live) clearTimer(t);
}
BENCHMARK(BM_TimerArmClear100k);

void BM_RefMultimapArmClear100k(benchmark::State& state) {
  std::multimap<int64_t, int> timers;
  for (int i = 0; i < 100000; ++i) timers.emplace(3600000000000 + i, i);
  for (auto _ : state) {
    auto it = timers.emplace(7200000000000, 0);
    timers.erase(it);
  }
}
BENCHMARK(BM_RefMultimapArmClear100k);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndReport(argc, argv, [](const bench::RatioReporter& reporter) {
    auto ratio = [&](const char* a, const char* b) {
      if (double r = reporter.ratio(a, b); r > 0) std::printf("%-28s %6.2fx %s\n", a, r, b);
    };
    ratio("BM_IdlePollStep", "BM_RefEpollWait");
    if (double r = reporter.ratio("BM_CompleteResumeHop", "BM_RefRawResume"); r > 0)
      std::printf("%-28s %6.2fx BM_RefRawResume (%.1f ns per hop)\n", "complete -> resume hop",
                  r / ravo::kHopsPerStep,
                  reporter.time("BM_CompleteResumeHop") / ravo::kHopsPerStep);
    ratio("BM_TimerArmClear100k", "BM_RefMultimapArmClear100k");
  });
}

// The C interface's costs as a host sees them:
// - a request's round trip through the single hand-off slot
//   (`ravo_get_my_peerid`, answered before the call returns) from 1, 4 and 8
//   host threads, beside a bare two-thread eventfd ping-pong, the floor of any
//   cross-thread hand-off;
// - writing a "message" event with a 1 KiB payload, beside nlohmann's `dump`
//   of the same object already built;
// - `ravo_new` to its creation callback (printed, no goal).
#include <benchmark/benchmark.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bench/ratio_reporter.h"
#include "library/events/json_events.h"
#include "library/libravo.h"
#include "ravo/common/base64.h"
#include "ravo/ravo_core/message/digest.h"

namespace {

constexpr char kConfig[] =
    R"({"listenAddress":"127.0.0.1","tcpPort":60917,"nat":"none","dnsAddrsNameServers":)"
    R"(["127.0.0.1"],"relay":true,"rendezvous":false,"peerExchange":false,"logLevel":"Error"})";

// One answer, waited for by the calling thread.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int code = -1;

  static void callback(int code, const char*, size_t, void* ud) {
    auto* w = static_cast<Waiter*>(ud);
    std::lock_guard l(w->m);
    w->code = code;
    w->done = true;
    w->cv.notify_all();
  }
  int wait() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return done; });
    return code;
  }
};

void* newContext() {
  Waiter w;
  void* ctx = ravo_new(kConfig, &Waiter::callback, &w);
  if (ctx == nullptr || w.wait() != RESULT_OK) {
    std::fprintf(stderr, "node creation failed\n");
    std::exit(1);
  }
  return ctx;
}

void destroyContext(void* ctx) {
  Waiter w;
  (void)ravo_destroy(ctx, &Waiter::callback, &w);
}

void* gContext = nullptr;

void BM_EventfdPingPong(benchmark::State& state) {
  int ping = eventfd(0, 0), pong = eventfd(0, 0);
  std::thread partner([&] {
    uint64_t v;
    for (;;) {
      if (read(ping, &v, sizeof v) != sizeof v || v == 2) return;
      v = 1;
      (void)!write(pong, &v, sizeof v);
    }
  });
  uint64_t v = 1;
  for (auto _ : state) {
    v = 1;
    (void)!write(ping, &v, sizeof v);
    (void)!read(pong, &v, sizeof v);
  }
  v = 2;
  (void)!write(ping, &v, sizeof v);
  partner.join();
  close(ping);
  close(pong);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventfdPingPong)->UseRealTime();

// No wait on the worker: the answer comes before the call returns.
void BM_PeerIdRoundTrip(benchmark::State& state) {
  int answers = 0;
  auto count = [](int code, const char*, size_t, void* ud) {
    if (code == RESULT_OK) ++*static_cast<int*>(ud);
  };
  for (auto _ : state) (void)ravo_get_my_peerid(gContext, count, &answers);
  if (answers != state.iterations()) state.SkipWithError("a request was not answered in its call");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerIdRoundTrip)->UseRealTime()->Threads(1)->Threads(4)->Threads(8);

ravo::RavoMessage kiloByteMessage() {
  ravo::RavoMessage msg;
  msg.payload.resize(1024);
  for (size_t i = 0; i < msg.payload.size(); ++i) msg.payload[i] = static_cast<uint8_t>(i * 7);
  msg.contentTopic = "/toy-chat/2/huilong/proto";
  msg.meta = {1, 2, 3, 4};
  msg.version = 1;
  msg.timestamp = 1734800000123456789;
  return msg;
}

void BM_MessageEvent1KiB(benchmark::State& state) {
  const auto msg = kiloByteMessage();
  for (auto _ : state)
    benchmark::DoNotOptimize(ravo::library::messageEventJson("/ravo/2/rs/0/0", msg));
}
BENCHMARK(BM_MessageEvent1KiB);

void BM_NlohmannDump1KiB(benchmark::State& state) {
  const auto msg = kiloByteMessage();
  const std::string topic = "/ravo/2/rs/0/0";
  nlohmann::ordered_json j;
  j["pubsubTopic"] = topic;
  j["messageHash"] = ravo::to0xHex(ravo::computeMessageHash(topic, msg));
  auto& m = j["ravoMessage"];
  m["payload"] = ravo::base64::encode(msg.payload);
  m["contentTopic"] = msg.contentTopic;
  m["version"] = msg.version;
  m["timestamp"] = msg.timestamp;
  m["ephemeral"] = msg.ephemeral;
  m["meta"] = ravo::base64::encode(msg.meta);
  m["proof"] = ravo::base64::encode(msg.proof);
  j["eventType"] = "message";
  if (j.dump() != ravo::library::messageEventJson(topic, msg))
    state.SkipWithError("the two texts differ");
  for (auto _ : state) benchmark::DoNotOptimize(j.dump());
}
BENCHMARK(BM_NlohmannDump1KiB);

void BM_RavoNewToCallback(benchmark::State& state) {
  for (auto _ : state) {
    Waiter w;
    void* ctx = ravo_new(kConfig, &Waiter::callback, &w);
    if (ctx == nullptr || w.wait() != RESULT_OK) state.SkipWithError("node creation failed");
    state.PauseTiming();
    if (ctx) destroyContext(ctx);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RavoNewToCallback)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gContext = newContext();
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  destroyContext(gContext);
  // With N threads the iterations of all threads count, so the 1-thread time
  // over the N-thread time is the N-thread rate over the 1-thread rate.
  bench::printRatios(reporter, {{"BM_PeerIdRoundTrip/real_time/threads:1",
                                 "BM_EventfdPingPong/real_time", "at most 3x"},
                                {"BM_PeerIdRoundTrip/real_time/threads:1",
                                 "BM_PeerIdRoundTrip/real_time/threads:4", "at least 1x"},
                                {"BM_PeerIdRoundTrip/real_time/threads:1",
                                 "BM_PeerIdRoundTrip/real_time/threads:8", "at least 1x"},
                                {"BM_MessageEvent1KiB", "BM_NlohmannDump1KiB", "at most 1x"}});
  benchmark::Shutdown();
  return 0;
}

// A routed trivial GET through the REST server's whole chain (Host check,
// origin filter, the framework's lookup and answer), driven by wrk on
// loopback with every connection closed after its answer, beside the bare
// HTTP server answering the same 20 bytes the same way (goal: at least 0.8x
// its requests per second). Each server runs on a thread of its own; wrk is a
// child process. Measurements only; nothing is asserted.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/ratio_reporter.h"
#include "bench/server_thread.h"
#include "bench/wrk.h"
#include "ravo/ravo_api/rest/responses.h"
#include "ravo/ravo_api/rest/server.h"

namespace ravo {
namespace {

bench::WrkRun routed, bare;

bench::ServerThread restServer() {
  return bench::ServerThread([] {
    auto made = newRestHttpServer(parseIpAddress("127.0.0.1"), 0, none());
    if (made.isErr()) return std::pair<uint16_t, std::function<void()>>(0, {});
    RavoRestServerRef s = made.value();
    addRoute(*s->router, HttpMethod::MethodGet, "/bench/trivial", {}, {},
             [](HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody>) {
               return Future<RestApiResponse>::completedWith(
                   rest::textResponse(bench::kBody, HttpCode::Http200));
             });
    start(s);
    return std::pair<uint16_t, std::function<void()>>(localAddress(*s).port,
                                                      [s] { waitFor(stop(s)); });
  });
}

void BM_RestRoutedGetWrk(benchmark::State& state) {
  bench::ServerThread server = restServer();
  for (auto _ : state) {
    routed = bench::drive(server.port(), "/bench/trivial");
    bench::reportWrk(state, routed);
  }
}
BENCHMARK(BM_RestRoutedGetWrk)->Iterations(1)->UseManualTime();

void BM_BareServerGetWrk(benchmark::State& state) {
  bench::ServerThread server = bench::bareServer();
  for (auto _ : state) {
    bare = bench::drive(server.port());
    bench::reportWrk(state, bare);
  }
}
BENCHMARK(BM_BareServerGetWrk)->Iterations(1)->UseManualTime();

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndReport(argc, argv, [](const bench::RatioReporter&) {
    using ravo::bare;
    using ravo::routed;
    if (routed.ok && bare.ok)
      std::printf("%-30s %6.2fx %-22s (goal: >= 0.8)\n", "requests/s, routed:bare",
                  routed.requestsPerSecond / bare.requestsPerSecond, "BM_BareServerGetWrk");
  });
}

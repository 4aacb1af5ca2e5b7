// A REST route lookup among the node's 41 routes, beside a linear first-match
// scan of the same keys (the ratio is printed after the run). The request is
// one of the last routes in key order, so both walk most of the table.
// Measurements only; nothing is asserted.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "ravo/ravo_api/rest/server.h"

namespace ravo {
namespace {

// Registers a fixed list of method and path pairs on a router, then times two ways of finding one
// request among them. Both benchmarks build their own NodeRoutes before the timed loop, so filling
// the table costs neither of them anything. One asks the router through `getRoute`; the other
// walks `keys`, a copy of the router's keys, with `cmp`. Both look for the same `request` and
// change nothing in the table, so every iteration repeats the same work.
struct NodeRoutes {
  Rc<RestRouter> router = getRouter();
  std::vector<SegmentedPath> keys;
  SegmentedPath request;

  NodeRoutes() {
    // The method is part of the key: "/relay/v1/messages/{pubsubTopic}" stands here three times,
    // for OPTIONS, GET and POST, and gives three routes.
    const std::vector<std::pair<HttpMethod, const char*>> routes = {
        {HttpMethod::MethodGet, "/health"},
        {HttpMethod::MethodGet, "/admin/v1/peers"},
        {HttpMethod::MethodGet, "/admin/v1/peer/{peerId}"},
        {HttpMethod::MethodGet, "/admin/v1/peers/service"},
        {HttpMethod::MethodGet, "/admin/v1/peers/connected"},
        {HttpMethod::MethodGet, "/admin/v1/peers/connected/on/{shardId}"},
        {HttpMethod::MethodGet, "/admin/v1/peers/relay"},
        {HttpMethod::MethodGet, "/admin/v1/peers/relay/on/{shardId}"},
        {HttpMethod::MethodGet, "/admin/v1/peers/mesh"},
        {HttpMethod::MethodGet, "/admin/v1/peers/mesh/on/{shardId}"},
        {HttpMethod::MethodGet, "/admin/v1/peers/stats"},
        {HttpMethod::MethodPost, "/admin/v1/peers"},
        {HttpMethod::MethodGet, "/admin/v1/filter/subscriptions"},
        {HttpMethod::MethodPost, "/admin/v1/log-level/{logLevel}"},
        {HttpMethod::MethodGet, "/debug/v1/info"},
        {HttpMethod::MethodGet, "/info"},
        {HttpMethod::MethodGet, "/debug/v1/version"},
        {HttpMethod::MethodGet, "/version"},
        {HttpMethod::MethodOptions, "/relay/v1/subscriptions"},
        {HttpMethod::MethodPost, "/relay/v1/subscriptions"},
        {HttpMethod::MethodDelete, "/relay/v1/subscriptions"},
        {HttpMethod::MethodOptions, "/relay/v1/messages/{pubsubTopic}"},
        {HttpMethod::MethodGet, "/relay/v1/messages/{pubsubTopic}"},
        {HttpMethod::MethodPost, "/relay/v1/messages/{pubsubTopic}"},
        {HttpMethod::MethodOptions, "/relay/v1/auto/subscriptions"},
        {HttpMethod::MethodPost, "/relay/v1/auto/subscriptions"},
        {HttpMethod::MethodDelete, "/relay/v1/auto/subscriptions"},
        {HttpMethod::MethodOptions, "/relay/v1/auto/messages/{contentTopic}"},
        {HttpMethod::MethodGet, "/relay/v1/auto/messages/{contentTopic}"},
        {HttpMethod::MethodOptions, "/relay/v1/auto/messages"},
        {HttpMethod::MethodPost, "/relay/v1/auto/messages"},
        {HttpMethod::MethodGet, "/filter/v2/subscriptions/{requestId}"},
        {HttpMethod::MethodPost, "/filter/v2/subscriptions"},
        {HttpMethod::MethodPut, "/filter/v2/subscriptions"},
        {HttpMethod::MethodDelete, "/filter/v2/subscriptions"},
        {HttpMethod::MethodDelete, "/filter/v2/subscriptions/all"},
        {HttpMethod::MethodGet, "/filter/v2/messages/{contentTopic}"},
        {HttpMethod::MethodGet, "/store/v3/messages"},
        {HttpMethod::MethodGet, "/store/v1/messages"},
        {HttpMethod::MethodPost, "/lightpush/v1/message"},
        {HttpMethod::MethodPost, "/lightpush/v3/message"},
    };
    // Neither benchmark sends a request, so one handler with an empty answer serves all the
    // routes.
    auto none = [](HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody>) {
      return Future<RestApiResponse>::completedWith(RestApiResponse{});
    };
    for (const auto& [m, p] : routes) {
      addRoute(*router, m, p, {}, {}, none);
      keys.push_back(SegmentedPath::init(m, p, &validate));
    }
    // The scan takes its keys from the router's table, in that table's order and not in the order
    // of the list above.
    keys = keysInOrder(router->routes);
    // The slashes of the topic "/ravo/2/rs/0/1" are written as %2F, which keeps it a single
    // segment: the path has four, like "/relay/v1/messages/{pubsubTopic}". Plain slashes would
    // split the topic into segments of its own.
    request = SegmentedPath::init(HttpMethod::MethodGet,
                                  "/relay/v1/messages/%2Fravo%2F2%2Frs%2F0%2F1")
                  .value();
  }
};

void BM_RouteLookup(benchmark::State& state) {
  NodeRoutes n;
  for (auto _ : state) {
    auto route = getRoute(*n.router, n.request);
    // Using the outcome keeps the compiler from dropping the lookup as dead code.
    benchmark::DoNotOptimize(route.isOk());
  }
}
BENCHMARK(BM_RouteLookup);

void BM_LinearScan(benchmark::State& state) {
  NodeRoutes n;
  for (auto _ : state) {
    // Stays null when no key matches; otherwise it points into `n.keys`, which does not change
    // during the run.
    const SegmentedPath* found = nullptr;
    for (const auto& k : n.keys)
      if (cmp(n.request, k) == 0) {
        found = &k;
        // The first match ends the walk, so the time depends on how many keys stand before it.
        break;
      }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_LinearScan);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  // The names must equal the registered ones. Neither benchmark calls UseRealTime, so they carry
  // no "/real_time" suffix.
  return bench::runAndPrintRatios(argc, argv, {{"BM_RouteLookup", "BM_LinearScan", "printed"}});
}

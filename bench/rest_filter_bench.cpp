// The REST filter family beside what it wraps, on 127.0.0.1 (the ratios are
// printed after the run):
// - one subscribe round trip through POST "/filter/v2/subscriptions", beside
//   the node's own `filterSubscribe` of the same request to the same service
//   peer (goal: within 1.3x), and beside a route answering at once on the
//   same server, the HTTP round trip that the REST subscribe adds;
// - the push handler filing 50 pushed messages and one GET
//   "/filter/v2/messages/{contentTopic}" collecting them, beside the relay
//   cache path: the relay cache's topic handler and GET
//   "/relay/v1/auto/messages/{contentTopic}" (goal: within 1.1x).
// The HTTP client keeps its connection; everything runs on one loop, logging
// off. Measurements only; nothing is asserted.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_node.h"
#include "bench/ratio_reporter.h"
#include "bench/keepalive_client.h"
#include "ravo/node/api/filter_api.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/ravo_api/handlers.h"
#include "ravo/ravo_api/rest/filter/handlers.h"
#include "ravo/ravo_api/rest/relay/handlers.h"
#include "ravo/ravo_api/rest/responses.h"
#include "ravo/ravo_filter_v2/client.h"

namespace ravo {
namespace {

const std::string Topic = "/ravo/2/rs/1/0";
const std::string Content = "/bench/1/chat/proto";

RavoRestServerRef restServer() {
  auto made = newRestHttpServer(parseIpAddress("127.0.0.1"), 0, none(), RestServerLimits::init());
  if (made.isErr()) std::abort();
  start(made.value());
  return made.value();
}

using Client = bench::KeepAliveClient;

// A filter service node and a light node with REST, the service pinned.
struct FilterPair {
  Rc<RavoNode> service = bench::newNetworkBenchNode();
  Rc<RavoNode> light = bench::newNetworkBenchNode();
  Rc<RemotePeerInfo> peer;
  RavoRestServerRef rest = restServer();
  FilterPair() {
    addFilterFactories(service->factories);
    waitFor(mountFilter(service, seconds(300), 10, 100, seconds(120), {}));
    waitFor(start(service));
    addFilterFactories(light->factories);
    waitFor(mountFilterClient(light));
    waitFor(start(light));
    peer = RemotePeerInfo::init(peerId(*service), service->sw->peerInfo->listenAddrs);
    light->peerManager->addServicePeer(peer, std::string(RavoFilterSubscribeCodec));
    installFilterRestApiHandlers(*rest->router, light, makeRc<MessageCache>(FilterCacheCapacity),
                                 std::nullopt);
  }
  ~FilterPair() {
    waitFor(stop(rest));
    bench::closeBenchNode(light);
    bench::closeBenchNode(service);
  }
};

void BM_RestFilterSubscribe(benchmark::State& state) {
  FilterPair pair;
  Client client(localAddress(*pair.rest).port);
  const std::string body = R"({"requestId":"1","pubsubTopic":")" + Topic +
                           R"(","contentFilters":[")" + Content + R"("]})";
  for (auto _ : state)
    if (client.call(HttpMethod::MethodPost, "/filter/v2/subscriptions", body) != 200)
      return state.SkipWithError("subscribe refused");
}
BENCHMARK(BM_RestFilterSubscribe)->UseRealTime();

void BM_DirectFilterSubscribe(benchmark::State& state) {
  FilterPair pair;
  for (auto _ : state)
    if (waitFor(filterSubscribe(pair.light, some(Topic), {Content}, pair.peer)).isErr())
      return state.SkipWithError("subscribe refused");
}
BENCHMARK(BM_DirectFilterSubscribe)->UseRealTime();

// The HTTP floor under the REST subscribe: a route answering "OK" at once on
// the same server, through the same client.
void BM_RestTrivialRoundTrip(benchmark::State& state) {
  FilterPair pair;
  addRoute(*pair.rest->router, HttpMethod::MethodPost, "/bench/trivial", {}, {},
           [](HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody>) {
             return Future<RestApiResponse>::completedWith(rest::ok());
           });
  Client client(localAddress(*pair.rest).port);
  const std::string body = R"({"requestId":"1"})";
  for (auto _ : state)
    if (client.call(HttpMethod::MethodPost, "/bench/trivial", body) != 200)
      return state.SkipWithError("refused");
}
BENCHMARK(BM_RestTrivialRoundTrip)->UseRealTime();

std::vector<RavoMessage> fifty() {
  std::vector<RavoMessage> out(50);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].contentTopic = Content;
    out[i].payload = Bytes(100, static_cast<uint8_t>(i));
    out[i].timestamp = static_cast<int64_t>(i + 1);
  }
  return out;
}

// Files the messages through `handler`, then collects them with one GET.
void pushAndPoll(benchmark::State& state, const RavoRelayHandler& handler, Client& client,
                 const std::string& path) {
  const auto messages = fifty();
  for (auto _ : state) {
    for (const auto& m : messages) (void)handler(Topic, m);
    if (client.call(HttpMethod::MethodGet, path) != 200) return state.SkipWithError("poll failed");
  }
}

void BM_FilterPushAndPoll(benchmark::State& state) {
  auto node = bench::newBenchNode();
  addFilterFactories(node->factories);
  waitFor(mountFilterClient(node));
  auto rest = restServer();
  auto cache = makeRc<MessageCache>(FilterCacheCapacity);
  cache->contentSubscribe(Content);
  installFilterRestApiHandlers(*rest->router, node, cache, std::nullopt);
  {
    Client client(localAddress(*rest).port);
    auto& handlers = dynamic_cast<RavoFilterClient&>(*node->ravoFilterClient).pushHandlers;
    pushAndPoll(state, handlers.at(0), client, "/filter/v2/messages/%2Fbench%2F1%2Fchat%2Fproto");
  }
  waitFor(stop(rest));
  bench::closeBenchNode(node);
}
BENCHMARK(BM_FilterPushAndPoll)->UseRealTime();

void BM_RelayCacheAndPoll(benchmark::State& state) {
  auto node = bench::newBenchNode();
  (void)waitFor(mountRelay(node, std::nullopt, 150 * 1024));
  (void)mountAutoSharding(*node, 1, 8);
  auto rest = restServer();
  auto cache = makeRc<MessageCache>(FilterCacheCapacity);
  cache->contentSubscribe(Content);
  installRelayApiHandlers(*rest->router, node, cache);
  {
    Client client(localAddress(*rest).port);
    pushAndPoll(state, messageCacheHandler(cache), client,
                "/relay/v1/auto/messages/%2Fbench%2F1%2Fchat%2Fproto");
  }
  waitFor(stop(rest));
  bench::closeBenchNode(node);
}
BENCHMARK(BM_RelayCacheAndPoll)->UseRealTime();

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(
      argc, argv,
      {{"BM_RestFilterSubscribe/real_time", "BM_DirectFilterSubscribe/real_time", "within 1.3x"},
       {"BM_RestFilterSubscribe/real_time", "BM_RestTrivialRoundTrip/real_time",
        "none: the HTTP floor"},
       {"BM_FilterPushAndPoll/real_time", "BM_RelayCacheAndPoll/real_time", "within 1.1x"}});
}

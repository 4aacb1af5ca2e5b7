// The REST publishing routes beside what they wrap, on a node whose relay has
// one peer in the topic's mesh, on 127.0.0.1 (the ratios are printed after the
// run):
// - POST "/relay/v1/messages/{topic}" of 1 KiB payloads, one request at a
//   time, beside the node's own `publish` of the same messages (printed), and
//   beside a route answering the same body at once (goal: within 1.5x). The
//   server serves one request per connection, so every request pays a
//   connection and its HTTP exchange, some 30 times a node publish: that
//   round trip is the floor, and the goal is set against it;
// - POST "/lightpush/v3/message" served by the node's own lightpush service,
//   beside POST "/relay/v1/messages/{topic}" on the same server, both driven
//   by wrk with every connection closed after its answer (goal: at least 0.8x
//   its requests per second).
// Every message differs from the others, as the relay refuses one it has
// already seen. Measurements only; nothing is asserted.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/server_thread.h"
#include "bench/wrk.h"
#include "bench/bench_node.h"
#include "bench/keepalive_client.h"
#include "ravo/common/base64.h"
#include "ravo/node/api/lightpush_api.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/ravo_api/message_cache.h"
#include "ravo/ravo_api/rest/lightpush/handlers.h"
#include "ravo/ravo_api/rest/relay/handlers.h"
#include "ravo/ravo_api/rest/responses.h"
#include "ravo/ravo_api/rest/server.h"
#include "ravo/ravo_lightpush/factories.h"

namespace ravo {
namespace {

const std::string Topic = "/ravo/2/rs/1/0";
const std::string TopicPath = "/relay/v1/messages/%2Fravo%2F2%2Frs%2F1%2F0";
const std::string Content = "/bench/1/chat/proto";
constexpr int64_t MaxMessageSize = 150 * 1024;
constexpr size_t PayloadBytes = 1024;

Future<void> dropMessage(PubsubTopic, RavoMessage) { return Future<void>::completedVoid(); }

// Node `a` runs relay, the lightpush service and client and the REST server
// with the relay and lightpush routes; node `b` follows the same topic, so
// that a's publishes reach a peer. Both on the loop of the thread that makes
// them; `ready` is false when the mesh did not form.
struct PublishingNodes {
  Rc<RavoNode> a = bench::newNetworkBenchNode();
  Rc<RavoNode> b = bench::newNetworkBenchNode();
  RavoRestServerRef rest;
  bool ready = false;

  PublishingNodes() {
    for (auto& n : {a, b}) {
      if (waitFor(mountRelay(n, std::nullopt, MaxMessageSize)).isErr()) return;
      if (subscribe(*n, {SubscriptionKind::PubsubSub, Topic}, &dropMessage).isErr()) return;
    }
    addLightPushFactories(a->factories, MaxMessageSize);
    waitFor(mountLightPush(a, {}));
    if (mountLightPushClient(*a).isErr()) return;
    waitFor(start(a));
    waitFor(start(b));
    waitFor(b->sw->connect(a->sw->peerInfo->peerId, a->sw->peerInfo->listenAddrs, false));
    for (int i = 0; i < 1500 && !inMesh(); ++i) waitFor(sleepAsync(milliseconds(20)));
    auto made = newRestHttpServer(parseIpAddress("127.0.0.1"), 0, none(), RestServerLimits::init());
    if (made.isErr()) return;
    rest = made.value();
    installRelayApiHandlers(*rest->router, a, makeRc<MessageCache>(50));
    rest::installLightPushRequestHandler(*rest->router, a, std::nullopt);
    ravo::start(rest);
    ready = inMesh();
  }
  ~PublishingNodes() {
    if (rest) waitFor(ravo::stop(rest));
    bench::closeBenchNode(b);
    bench::closeBenchNode(a);
  }
  bool inMesh() const {
    return a->ravoRelay->getNumPeersInMesh(Topic).value() == 1 &&
           b->ravoRelay->getNumPeersInMesh(Topic).value() == 1;
  }
  uint16_t port() const { return localAddress(*rest).port; }
};

// A 1 KiB payload told apart by `n`.
Bytes payload(uint64_t n) {
  Bytes out(PayloadBytes, 0);
  for (size_t i = 0; i < sizeof n; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
  return out;
}

std::string relayBody(uint64_t n) {
  return R"({"payload":")" + base64::encode(payload(n)) + R"(","contentTopic":")" + Content +
         R"("})";
}

using Client = bench::KeepAliveClient;

uint64_t sequence = 0;

void BM_RestRelayPublish(benchmark::State& state) {
  PublishingNodes nodes;
  if (!nodes.ready) return state.SkipWithError("no mesh");
  Client client(nodes.port());
  for (auto _ : state)
    if (client.call(HttpMethod::MethodPost, TopicPath, relayBody(++sequence)) != 200)
      return state.SkipWithError("publish refused");
}
BENCHMARK(BM_RestRelayPublish)->UseRealTime();

void BM_NodePublish(benchmark::State& state) {
  PublishingNodes nodes;
  if (!nodes.ready) return state.SkipWithError("no mesh");
  RavoMessage m;
  m.contentTopic = Content;
  for (auto _ : state) {
    m.payload = payload(++sequence);
    if (waitFor(publish(nodes.a, some(Topic), m)).isErr())
      return state.SkipWithError("publish refused");
  }
}
BENCHMARK(BM_NodePublish)->UseRealTime();

// The HTTP floor under the REST publish: a route answering "OK" at once to the
// same body on the same server, through the same client.
void BM_RestTrivialPost(benchmark::State& state) {
  PublishingNodes nodes;
  if (!nodes.ready) return state.SkipWithError("no mesh");
  addRoute(*nodes.rest->router, HttpMethod::MethodPost, "/bench/trivial", {}, {},
           [](HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody>) {
             return Future<RestApiResponse>::completedWith(rest::ok());
           });
  Client client(nodes.port());
  for (auto _ : state)
    if (client.call(HttpMethod::MethodPost, "/bench/trivial", relayBody(++sequence)) != 200)
      return state.SkipWithError("refused");
}
BENCHMARK(BM_RestTrivialPost)->UseRealTime();

// A wrk script posting `prefix`, a base64 tag of the thread and request
// numbers, and `suffix`: the tag keeps every message apart across wrk's
// threads. The file is removed with the object.
struct PostScript {
  std::string path;
  PostScript(const std::string& prefix, const std::string& suffix) {
    char name[] = "/tmp/rest_publish_bench_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return;
    path = name;
    const std::string lua =
        "local threads = 0\n"
        "function setup(thread) threads = threads + 1; thread:set('tid', threads) end\n"
        "local n = 0\n"
        "function request()\n"
        "  n = n + 1\n"
        "  local tag = string.format('%04d%012d', tid, n)\n"
        "  return wrk.format('POST', nil, {['Content-Type'] = 'application/json'}, '" +
        prefix + "' .. tag .. '" + suffix +
        "')\n"
        "end\n";
    if (::write(fd, lua.data(), lua.size()) != static_cast<ssize_t>(lua.size())) path.clear();
    ::close(fd);
  }
  ~PostScript() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// The base64 text of a 1 KiB payload with 16 digits left for the tag: 1364
// characters give 1023 bytes, and "AA==" the last one.
const std::string PayloadHead(1364 - 16, 'A');
const std::string PayloadTail = "AA==";

bench::WrkRun lightpushRun, relayRun;

bench::WrkRun driveFromOwnThread(const std::string& path, const PostScript& script) {
  auto nodes = std::make_shared<std::unique_ptr<PublishingNodes>>();
  bench::ServerThread server([nodes] {
    *nodes = std::make_unique<PublishingNodes>();
    const uint16_t port = (*nodes)->ready ? (*nodes)->port() : 0;
    return std::pair<uint16_t, std::function<void()>>(port, [nodes] { nodes->reset(); });
  });
  if (script.path.empty()) return {};
  return bench::drive(server.port(), path, script.path);
}

void BM_RestLightpushWrk(benchmark::State& state) {
  PostScript script(R"({"pubsubTopic":")" + Topic + R"(","message":{"payload":")" + PayloadHead,
                    PayloadTail + R"(","contentTopic":")" + Content + R"("}})");
  for (auto _ : state) {
    lightpushRun = driveFromOwnThread(rest::RouteLightpush, script);
    bench::reportWrk(state, lightpushRun);
  }
}
BENCHMARK(BM_RestLightpushWrk)->Iterations(1)->UseManualTime();

void BM_RestRelayPublishWrk(benchmark::State& state) {
  PostScript script(R"({"payload":")" + PayloadHead,
                    PayloadTail + R"(","contentTopic":")" + Content + R"("})");
  for (auto _ : state) {
    relayRun = driveFromOwnThread(TopicPath, script);
    bench::reportWrk(state, relayRun);
  }
}
BENCHMARK(BM_RestRelayPublishWrk)->Iterations(1)->UseManualTime();

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndReport(argc, argv, [](const bench::RatioReporter& r) {
    bench::printRatios(
        r, {{"BM_RestRelayPublish/real_time", "BM_NodePublish/real_time",
             "none: the HTTP round trip alone is ~30x"},
            {"BM_RestRelayPublish/real_time", "BM_RestTrivialPost/real_time", "within 1.5x"}});
    using ravo::lightpushRun;
    using ravo::relayRun;
    if (lightpushRun.ok && relayRun.ok)
      std::printf("%-30s %6.2fx %-22s (goal: >= 0.8)\n", "requests/s, lightpush:relay",
                  lightpushRun.requestsPerSecond / relayRun.requestsPerSecond,
                  "BM_RestRelayPublishWrk");
  });
}

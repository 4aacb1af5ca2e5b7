// JSON-RPC calls beside the bare exchanges under them, each in one run (goal:
// at least 0.8 times the bare rate):
// - over HTTP to a local responder, beside a bare POST loop of the same HTTP
//   client to it. The responder is the runtime's HTTP server on a thread of
//   its own, answering every POST with one fixed reply for id 1; each call
//   opens and closes a connection, as the client does with the flags the node
//   passes;
// - over WebSocket, beside a bare text-message round trip on a session of the
//   library, both against the library's server session on the same loop
//   answering every message with the same fixed reply.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include "bench/ratio_reporter.h"
#include "dravent/apps/http/httpserver.h"
#include "jsonrpc/http_client.h"
#include "jsonrpc/ws_client.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/transports/wstransport.h"
#include "websocket/http/httpserver.h"

namespace ravo {
namespace {

const std::string kReply = R"({"jsonrpc":"2.0","id":1,"result":"0x539"})";

Future<HttpResponseRef, CancelOnly> answer(RequestFence fence) {
  if (fence.isErr()) co_return defaultResponse(fence.error().exc);
  auto sent = respond(fence.value(), HttpCode::Http200, kReply);
  co_await awaitFinished(sent);
  if (sent.cancelled()) throw CancelledError();
  co_return sent.completed() ? sent.value() : defaultResponse(sent.error());
}

class Responder {
 public:
  Responder() {
    thread_ = std::thread([this] {
      HttpServerOptions o;
      o.maxConnections = 64;
      auto made = HttpServer::create(initTAddress("127.0.0.1", 0), &answer, o);
      if (made.isErr()) {
        port_ = 1;
        return;
      }
      HttpServerRef s = made.value();
      start(s);
      port_ = s->address.port;
      while (!stop_) waitFor(sleepAsync(milliseconds(20)));
      waitFor(closeWait(s));
    });
    while (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::atomic<uint16_t> port_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Responder& responder() {
  static Responder r;
  return r;
}

void BM_RpcHttpCall(benchmark::State& state) {
  auto c = newRpcHttpClient();
  waitFor(c->connect(responder().url()));
  for (auto _ : state) {
    c->lastId = 0;  // the responder always answers id 1
    benchmark::DoNotOptimize(waitFor(c->call("eth_chainId", {})));
  }
  waitFor(c->close());
}
BENCHMARK(BM_RpcHttpCall)->UseRealTime();

void BM_BarePost(benchmark::State& state) {
  auto session = HttpSession::create();
  HttpAddress address = getAddress(*session, responder().url()).value();
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId","params":[]})";
  for (auto _ : state) {
    auto request = HttpClientRequest::post(session, address, HttpVersion::HttpVersion11, {}, 8192,
                                           {{"Content-Type", "application/json"}},
                                           std::vector<uint8_t>(body.begin(), body.end()));
    auto response = waitFor(send(request));
    benchmark::DoNotOptimize(waitFor(getBodyBytes(response, kRpcMaxBodySize)));
    waitFor(closeWait(response));
    waitFor(closeWait(request));
  }
  waitFor(closeWait(session));
}
BENCHMARK(BM_BarePost)->UseRealTime();

// One WebSocket server session answering every message with the reply; the
// bench owns the task and cancels it.
Future<void> answerMessages(WSSessionRef s) {
  for (;;) {
    std::vector<uint8_t> m = co_await s->recvMsg(1 << 20);
    if (m.empty()) co_return;
    co_await s->send(kReply);
  }
}

struct WsResponder {
  WsHttpServerRef server = createWsHttpServer(initTAddress("127.0.0.1", 0), {});
  Rc<WSServer> ws = makeRc<WSServer>();
  WSSessionRef session;
  Future<void> task;

  // Accepts one session while `connecting` runs, and starts answering on it.
  template <class F>
  void serve(F connecting) {
    ws->protocols = {""};
    auto accepted = server->accept();
    connecting();
    session = waitFor(handleRequest(ws, waitFor(accepted)));
    task = answerMessages(session);
  }
  ~WsResponder() {
    waitFor(cancelAndWait(task));
    waitFor(session->close());
    waitFor(server->closeWait());
  }
  std::string url() const { return "ws://" + toString(server->localAddress()) + "/"; }
};

void BM_RpcWsCall(benchmark::State& state) {
  WsResponder r;
  auto c = newRpcWebSocketClient();
  Future<void> connected;
  r.serve([&] { connected = c->connect(r.url()); });
  waitFor(connected);
  for (auto _ : state) {
    c->lastId = 0;  // the responder always answers id 1
    benchmark::DoNotOptimize(waitFor(c->call("eth_chainId", {})));
  }
  waitFor(c->close());
}
BENCHMARK(BM_RpcWsCall)->UseRealTime();

void BM_BareWsRoundTrip(benchmark::State& state) {
  WsResponder r;
  WsClientOptions options;
  options.rng = makeRc<DrbgRandom>(newRng().value());
  Future<WSSessionRef> connecting;
  r.serve([&] { connecting = connect(r.server->localAddress(), options); });
  WSSessionRef s = waitFor(connecting);
  const std::string text = R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId","params":[]})"
                           "\r\n";
  for (auto _ : state) {
    waitFor(s->send(text));
    benchmark::DoNotOptimize(waitFor(s->recvMsg(1 << 20)));
  }
  waitFor(s->close());
}
BENCHMARK(BM_BareWsRoundTrip)->UseRealTime();

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndReport(argc, argv, [](const bench::RatioReporter& r) {
    if (double x = r.ratio("BM_BarePost/real_time", "BM_RpcHttpCall/real_time"); x > 0)
      std::printf("%-30s %6.2fx %-22s (goal: >= 0.8)\n", "call rate, rpc:bare POST", x,
                  "BM_BarePost");
    if (double x = r.ratio("BM_BareWsRoundTrip/real_time", "BM_RpcWsCall/real_time"); x > 0)
      std::printf("%-30s %6.2fx %-22s (goal: >= 0.8)\n", "call rate, rpc:bare message", x,
                  "BM_BareWsRoundTrip");
  });
}
